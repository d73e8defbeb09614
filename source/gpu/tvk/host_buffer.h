#pragma once

// Host-visible buffers: the staging memory of every transfer, the photo pools and the mapped parameter
// blocks. Their memory is made for device-to-host traffic and may be non-coherent, so every host access is
// flushed after a write and invalidated before a read (no-ops on coherent memory).

#include <cstdint>
#include <memory>

#include "gpu/tvk/buffer.h"

namespace tvk {

class HostBuffer : public Buffer2 {
public:
    HostBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size, VkBufferUsageFlags usage);
    HostBuffer(HostBuffer&& other) noexcept = default;

    BufferType type() const override { return BufferType::Storage; }
    BufferLocation location() const override { return BufferLocation::Host; }
    // "Host buffer write out of bounds" past the end; "Size <n> should be a multiple of 4" otherwise.
    void fill(uint32_t data, uint64_t size) override;
    // "Host buffer write out of bounds" past the end, nothing touched.
    void write(const void* data, uint64_t size) override;
    // "Host buffer read out of bounds" past the end, nothing touched.
    void read(void* data, uint64_t size) override;

private:
    friend class HostBufferMapping;
};

// A scoped mapping of one host buffer for direct access (parallel loops write disjoint parts of it). The
// memory is mapped on the first ptr() and unmapped, after a flush, when the mapping ends.
class HostBufferMapping {
public:
    explicit HostBufferMapping(HostBuffer& buffer) : buffer_(buffer) {}
    ~HostBufferMapping();
    HostBufferMapping(const HostBufferMapping&) = delete;
    HostBufferMapping& operator=(const HostBufferMapping&) = delete;

    void* ptr();

private:
    HostBuffer& buffer_;
    void* ptr_ = nullptr;
};

}  // namespace tvk
