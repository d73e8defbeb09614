/*
 * Moves bytes in and out of device memory by recording one command and submitting it to the
 * transfer queue. fill, write and read check their arguments before recording, then block in
 * submitAndWait, while copyFrom submits straight to the queue with a semaphore. write and copyFrom
 * record into the same command buffer, so one must have finished on the device before the other
 * starts. The constructor's failure path and the destructor share release, which gives back
 * whatever handles are set. The classes at the end only choose a size and usage flags.
 */
#include "gpu/tvk/device_buffer.h"

#include <stdexcept>
#include <string>

#include "gpu/tvk/context.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

namespace {

VkCommandBufferBeginInfo beginInfo() {
    VkCommandBufferBeginInfo cmdBufferBeginInfo{};
    cmdBufferBeginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    return cmdBufferBeginInfo;
}

}  // namespace

DeviceBuffer::DeviceBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size, VkBufferUsageFlags usage)
    : Buffer2(context, size, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, VMA_MEMORY_USAGE_GPU_ONLY),
      usage_(usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT) {
    // The destructor does not run for an object whose constructor throws, so the handles made so
    // far are given back here. They start out null, which lets release skip those never made.
    try {
        VkCommandBufferAllocateInfo cb_alloc_info{};
        cb_alloc_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cb_alloc_info.commandPool = context_->device().queue(Queue::Type::Transfer).commandPool();
        cb_alloc_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cb_alloc_info.commandBufferCount = 1;
        VK_CHECK(VKF.vkAllocateCommandBuffers(context_->device(), &cb_alloc_info, &com_buffer_copy_to_host_));
        VK_CHECK(VKF.vkAllocateCommandBuffers(context_->device(), &cb_alloc_info, &com_buffer_copy_to_device_));
        VK_CHECK(VKF.vkAllocateCommandBuffers(context_->device(), &cb_alloc_info, &com_buffer_fill_));
        VkSemaphoreCreateInfo sema_ci{};
        sema_ci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VK_CHECK(VKF.vkCreateSemaphore(context_->device(), &sema_ci, 0, &copied_to_device_));
    } catch (...) {
        release();
        throw;
    }
}

// Moving the base part leaves the derived members of `other` readable, so they can still be copied
// after it. They are then nulled, or both destructors would free the same handles.
DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : Buffer2(std::move(other)), usage_(other.usage_), com_buffer_copy_to_host_(other.com_buffer_copy_to_host_),
      com_buffer_copy_to_device_(other.com_buffer_copy_to_device_), com_buffer_fill_(other.com_buffer_fill_),
      copied_to_device_(other.copied_to_device_) {
    other.com_buffer_copy_to_host_ = VK_NULL_HANDLE;
    other.com_buffer_copy_to_device_ = VK_NULL_HANDLE;
    other.com_buffer_fill_ = VK_NULL_HANDLE;
    other.copied_to_device_ = VK_NULL_HANDLE;
}

DeviceBuffer::~DeviceBuffer() { release(); }

// Runs before the base part is destroyed, so context_ can still lead to the device. Each handle is
// nulled once given back, so a second call frees nothing.
void DeviceBuffer::release() noexcept {
    if (!context_) return;
    try {
        const Device& device = context_->device();
        // Command buffers must go back to the pool they were allocated from, so this has to name
        // the same queue kind as the constructor.
        const VkCommandPool pool = device.queue(Queue::Type::Transfer).commandPool();
        for (VkCommandBuffer* com_buffer : {&com_buffer_copy_to_host_, &com_buffer_copy_to_device_, &com_buffer_fill_}) {
            if (*com_buffer != VK_NULL_HANDLE) VK_TRACE(VKF.vkFreeCommandBuffers(device, pool, 1, com_buffer));
            *com_buffer = VK_NULL_HANDLE;
        }
        if (copied_to_device_ != VK_NULL_HANDLE) VK_TRACE(VKF.vkDestroySemaphore(device, copied_to_device_, 0));
        copied_to_device_ = VK_NULL_HANDLE;
    } catch (...) {
        // Without a device set there is nothing left to give back to.
    }
}

// Beginning a command buffer that was recorded before resets it implicitly. Vulkan allows that
// only when its pool was created with the reset flag and the earlier submission is no longer
// pending. Both offsets stay 0, so copies run from the start of each buffer.
void DeviceBuffer::recordBufferCopy(VkCommandBuffer com_buffer, VkBuffer src, VkBuffer dst, uint64_t size) {
    const VkCommandBufferBeginInfo cmdBufferBeginInfo = beginInfo();
    VK_CHECK(VKF.vkBeginCommandBuffer(com_buffer, &cmdBufferBeginInfo));
    VkBufferCopy copyRegion{};
    copyRegion.size = size;
    VK_CHECK(VKF.vkCmdCopyBuffer(com_buffer, src, dst, 1, &copyRegion));
    VK_CHECK(VKF.vkEndCommandBuffer(com_buffer));
}

void DeviceBuffer::submitAndWait(VkCommandBuffer com_buffer) {
    context_->device().queue(Queue::Type::Transfer).submitAndWait(SubmitBatch(com_buffer, WaitList(), VK_NULL_HANDLE));
}

void DeviceBuffer::fill(uint32_t data, uint64_t size) {
    if (size > size_) throw std::runtime_error("Device buffer write out of bounds");
    // vkCmdFillBuffer writes whole 32-bit words: fill(7, 8) stores the word 7 twice, while a size
    // of 6 is refused here.
    if (size % 4 != 0) throw std::runtime_error("Size " + std::to_string(size) + " should be a multiple of 4");
    // Vulkan has no empty fill.
    if (size == 0) return;
    const VkCommandBufferBeginInfo cmdBufferBeginInfo = beginInfo();
    VK_CHECK(VKF.vkBeginCommandBuffer(com_buffer_fill_, &cmdBufferBeginInfo));
    VK_CHECK(VKF.vkCmdFillBuffer(com_buffer_fill_, handle_, 0, size, data));
    VK_CHECK(VKF.vkEndCommandBuffer(com_buffer_fill_));
    submitAndWait(com_buffer_fill_);
}

void DeviceBuffer::write(const void* data, uint64_t size) {
    if (size > size_) throw std::runtime_error("Device buffer write out of bounds");
    // A Vulkan copy region must not be empty, so a zero size ends here without touching the queue.
    if (size == 0) return;
    // The staging buffer has the capacity of the whole device buffer, not of this transfer:
    // writing 16 bytes to a 64-byte buffer stages through 64.
    HostBuffer staging(context_, size_, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    staging.write(data, size);
    recordBufferCopy(com_buffer_copy_to_device_, staging.handle(), handle_, size);
    // The wait must come before the return, because `staging` is destroyed at the end of this
    // scope and the device reads from it until the copy has run.
    submitAndWait(com_buffer_copy_to_device_);
}

void DeviceBuffer::read(void* data, uint64_t size) {
    if (size > size_) throw std::runtime_error("Device buffer read out of bounds");
    // Tested before the empty case, so even a zero-byte read throws on a buffer made without the
    // source flag.
    if ((usage_ & VK_BUFFER_USAGE_TRANSFER_SRC_BIT) == 0)
        throw std::runtime_error("Device buffer cannot be read back");
    if (size == 0) return;
    HostBuffer staging(context_, size_, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    recordBufferCopy(com_buffer_copy_to_host_, handle_, staging.handle(), size);
    // The staging memory holds the result only after this wait, so it is read afterwards.
    submitAndWait(com_buffer_copy_to_host_);
    staging.read(data, size);
}

void DeviceBuffer::copyFrom(const HostBuffer& source, uint64_t size, VkSemaphore& signal) {
    // Unlike write, an empty copy is an error: returning quietly would leave `signal` unsignalled
    // for whoever waits on it.
    if (size == 0) throw std::runtime_error("Empty memory transaction");
    // The whole source has to fit, not just the part copied: with a 100-byte buffer and a 200-byte
    // source, a copy of 50 bytes still throws.
    if (size_ < source.size() || size > size_)
        throw std::runtime_error("Device buffer is too small to hold host buffer " + std::to_string(source.size()) +
                                 " vs " + std::to_string(size_) + " vs " + std::to_string(size));
    // Copying past the end of the source would read memory the source does not own.
    if (size > source.size()) throw std::runtime_error("Host buffer read out of bounds");
    recordBufferCopy(com_buffer_copy_to_device_, source.handle(), handle_, size);
    context_->device().queue(Queue::Type::Transfer).submit({SubmitBatch(com_buffer_copy_to_device_, WaitList(), signal)});
}

void DeviceBuffer::copyFrom(const HostBuffer& source, VkSemaphore& signal) { copyFrom(source, source.size(), signal); }

// The count is widened before multiplying; in 32 bits, 2^30 indices times 4 would wrap to 0.
IndexBuffer::IndexBuffer(const std::shared_ptr<Context>& context, uint32_t count)
    : DeviceBuffer(context, uint64_t(count) * 4,
                   VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT) {}

VertexBuffer::VertexBuffer(const std::shared_ptr<Context>& context, uint32_t count)
    : DeviceBuffer(context, uint64_t(count) * 20,
                   VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                       VK_BUFFER_USAGE_TRANSFER_DST_BIT) {}

// The source flag is what lets read accept this buffer; the other three kinds leave it out, and
// read throws for them.
StorageBuffer::StorageBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size)
    : DeviceBuffer(context, size,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                       VK_BUFFER_USAGE_TRANSFER_DST_BIT) {}

UniformBuffer::UniformBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size)
    : DeviceBuffer(context, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT) {}

}  // namespace tvk
