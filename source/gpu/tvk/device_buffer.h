#pragma once

// Device-local buffers. Each one carries its own transfer command buffers (read back, write, fill), recorded
// again for every transfer on the device's transfer queue; fill, write and read block on a fence, copyFrom
// signals the caller's semaphore instead. The construction, transfers and destruction of the device buffers
// of one device come from one thread at a time (they share the transfer queue's command pool).

#include <cstdint>
#include <memory>

#include "gpu/tvk/buffer.h"

namespace tvk {

class HostBuffer;

class DeviceBuffer : public Buffer2 {
public:
    DeviceBuffer(DeviceBuffer&& other) noexcept;
    ~DeviceBuffer() override;

    BufferLocation location() const override { return BufferLocation::Device; }
    // "Device buffer write out of bounds" past the end; the size must be a multiple of 4.
    void fill(uint32_t data, uint64_t size) override;
    // Staged through a host buffer; "Device buffer write out of bounds" past the end.
    void write(const void* data, uint64_t size) override;
    // Staged through a host buffer; "Device buffer read out of bounds" past the end. Only buffers made
    // with VK_BUFFER_USAGE_TRANSFER_SRC_BIT (storage buffers) can be read back.
    void read(void* data, uint64_t size) override;

    // Submits a copy of the first `size` bytes of `source` and returns at once; `signal` is signalled when
    // the copy has executed. The caller keeps `source` and this buffer alive until then and starts no other
    // write or copyFrom on this buffer meanwhile.
    void copyFrom(const HostBuffer& source, uint64_t size, VkSemaphore& signal);
    void copyFrom(const HostBuffer& source, VkSemaphore& signal);

protected:
    // `usage` gains VK_BUFFER_USAGE_TRANSFER_DST_BIT.
    DeviceBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size, VkBufferUsageFlags usage);

private:
    void release() noexcept;
    void recordBufferCopy(VkCommandBuffer com_buffer, VkBuffer src, VkBuffer dst, uint64_t size);
    void submitAndWait(VkCommandBuffer com_buffer);

    VkBufferUsageFlags usage_ = 0;
    VkCommandBuffer com_buffer_copy_to_host_ = VK_NULL_HANDLE;
    VkCommandBuffer com_buffer_copy_to_device_ = VK_NULL_HANDLE;
    VkCommandBuffer com_buffer_fill_ = VK_NULL_HANDLE;
    VkSemaphore copied_to_device_ = VK_NULL_HANDLE;
};

// 32-bit indices.
class IndexBuffer : public DeviceBuffer {
public:
    IndexBuffer(const std::shared_ptr<Context>& context, uint32_t count);
    uint64_t nelements() const override { return size_ / 4; }
    BufferType type() const override { return BufferType::Index; }
};

// 20-byte vertices.
class VertexBuffer : public DeviceBuffer {
public:
    VertexBuffer(const std::shared_ptr<Context>& context, uint32_t count);
    uint64_t nelements() const override { return size_ / 20; }
    BufferType type() const override { return BufferType::Vertex; }
};

class StorageBuffer : public DeviceBuffer {
public:
    StorageBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size);
    BufferType type() const override { return BufferType::Storage; }
};

class UniformBuffer : public DeviceBuffer {
public:
    UniformBuffer(const std::shared_ptr<Context>& context, VkDeviceSize size);
    BufferType type() const override { return BufferType::Uniform; }
};

}  // namespace tvk
