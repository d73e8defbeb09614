/*
 * Creates a Vulkan buffer together with its memory through the allocator and destroys both as a
 * pair. Ownership rests on the context and the handle: the move constructor clears them in the
 * source, and the destructor frees only when both are set.
 */
#include "gpu/tvk/buffer.h"

#include <stdexcept>

#include "gpu/tvk/context.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

Buffer2::Buffer2(const std::shared_ptr<Context>& context, VkDeviceSize size, VkBufferUsageFlags usage,
                 VmaMemoryUsage memory_usage)
    : context_(context), size_(size) {
    if (size == 0) throw std::runtime_error("VK: Cannot allocate zero-sized buffer");
    const Device& device = context_->device();
    VkBufferCreateInfo bufferCreateInfo{};
    bufferCreateInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferCreateInfo.size = size;
    bufferCreateInfo.usage = usage;
    bufferCreateInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Vulkan ignores the family list under exclusive sharing; it would count only with concurrent
    // sharing.
    bufferCreateInfo.queueFamilyIndexCount = uint32_t(device.queueFamilyIndices().size());
    bufferCreateInfo.pQueueFamilyIndices = device.queueFamilyIndices().data();
    VmaAllocationCreateInfo alloc_ci{};
    // Beyond the budget the allocation fails rather than over-committing the device.
    alloc_ci.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    alloc_ci.usage = memory_usage;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(device.allocator(), &bufferCreateInfo, &alloc_ci, &handle_, &allocation_, &info));
}

Buffer2::Buffer2(Buffer2&& other) noexcept
    : context_(std::move(other.context_)), handle_(other.handle_), size_(other.size_),
      allocation_(other.allocation_) {
    other.context_.reset();
    // Without this, both objects would hold the same handle.
    other.handle_ = VK_NULL_HANDLE;
    other.size_ = 0;
    other.allocation_ = nullptr;
}

Buffer2::~Buffer2() {
    // The context is empty for moved-from buffers and for those built by the default constructor,
    // whose handle is not destroyed here.
    if (context_ && handle_ != VK_NULL_HANDLE)
        VK_TRACE(vmaDestroyBuffer(context_->device().allocator(), handle_, allocation_));
}

}  // namespace tvk
