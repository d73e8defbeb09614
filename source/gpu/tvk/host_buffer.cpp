/*
 * Gives the host access to a buffer's memory by mapping its VMA allocation. The buffer's fill,
 * write and read each map it for one call, whereas HostBufferMapping maps on the first request for
 * the address and holds it until destroyed. In both, writes are flushed before unmapping and
 * device data is invalidated before it is read, as memory that isn't host-coherent needs.
 */
#include "gpu/tvk/host_buffer.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/tvk/context.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

namespace {

// Maps the allocation for one access and unmaps it on every path.
class ScopedMap {
public:
    ScopedMap(VmaAllocator allocator, VmaAllocation allocation) : allocator_(allocator), allocation_(allocation) {
        // If this check throws, the destructor doesn't run, so a mapping that failed is not
        // unmapped.
        VK_CHECK(vmaMapMemory(allocator_, allocation_, &ptr_));
    }
    ~ScopedMap() { VK_TRACE(vmaUnmapMemory(allocator_, allocation_)); }
    uint8_t* bytes() const { return static_cast<uint8_t*>(ptr_); }

private:
    VmaAllocator allocator_;
    VmaAllocation allocation_;
    void* ptr_ = nullptr;
};

}  // namespace

HostBuffer::HostBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size, VkBufferUsageFlags usage)
    : Buffer2(context, size, usage, VMA_MEMORY_USAGE_GPU_TO_CPU) {}

// Repeats the 4-byte value from the start of the buffer: size 12 writes it at offsets 0, 4 and 8.
// Both size checks come before mapping, so a rejected call changes nothing.
void HostBuffer::fill(uint32_t data, uint64_t size) {
    if (size > size_) throw std::runtime_error("Host buffer write out of bounds");
    if (size % 4 != 0) throw std::runtime_error("Size " + std::to_string(size) + " should be a multiple of 4");
    const VmaAllocator allocator = context_->device().allocator();
    ScopedMap map(allocator, allocation_);
    for (uint64_t i = 0; i < size / 4; ++i) std::memcpy(map.bytes() + i * 4, &data, 4);
    VK_CHECK(vmaFlushAllocation(allocator, allocation_, 0, size));
}

void HostBuffer::write(const void* data, uint64_t size) {
    if (size > size_) throw std::runtime_error("Host buffer write out of bounds");
    const VmaAllocator allocator = context_->device().allocator();
    ScopedMap map(allocator, allocation_);
    // With size 0 the copy is skipped, so data may then be null.
    if (size > 0) std::memcpy(map.bytes(), data, size);
    VK_CHECK(vmaFlushAllocation(allocator, allocation_, 0, size));
}

void HostBuffer::read(void* data, uint64_t size) {
    if (size > size_) throw std::runtime_error("Host buffer read out of bounds");
    const VmaAllocator allocator = context_->device().allocator();
    ScopedMap map(allocator, allocation_);
    // Must precede the copy, or stale cached bytes could be returned. There is no wait here: the
    // device has to be done writing before the call.
    VK_CHECK(vmaInvalidateAllocation(allocator, allocation_, 0, size));
    if (size > 0) std::memcpy(data, map.bytes(), size);
}

void* HostBufferMapping::ptr() {
    if (ptr_ != nullptr) return ptr_;
    const VmaAllocator allocator = buffer_.context_->device().allocator();
    // ptr_ is set before the invalidate below, so the destructor still unmaps if that step fails.
    // Later calls return the same address without another invalidate.
    VK_CHECK(vmaMapMemory(allocator, buffer_.allocation_, &ptr_));
    // What the device wrote becomes visible to the host.
    VK_CHECK(vmaInvalidateAllocation(allocator, buffer_.allocation_, 0, VK_WHOLE_SIZE));
    return ptr_;
}

HostBufferMapping::~HostBufferMapping() {
    // Nothing was mapped when the address was never asked for.
    if (ptr_ == nullptr) return;
    const VmaAllocator allocator = buffer_.context_->device().allocator();
    // What the host wrote becomes visible to the device; a destructor cannot report a failure.
    VK_TRACE(vmaFlushAllocation(allocator, buffer_.allocation_, 0, VK_WHOLE_SIZE));
    VK_TRACE(vmaUnmapMemory(allocator, buffer_.allocation_));
}

}  // namespace tvk
