#pragma once

// The base of the engine's Vulkan buffers: what descriptor writes, draws and transfers need of every buffer
// kind. Host buffers (host_buffer.h) and the device-local kinds (device_buffer.h) derive from it. A buffer
// owns its handle and memory and keeps its context (and so its device) alive; buffers move but never copy.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu/tvk2_allocator.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Context;

// Numeric values are what the descriptor update binds by: Index, Vertex and Storage as storage buffers,
// Uniform as a uniform buffer.
enum class BufferType : uint32_t { Index = 0, Vertex = 1, Storage = 2, Uniform = 3 };
enum class BufferLocation : uint32_t { Host = 0, Device = 1 };

class Buffer2 {
public:
    // Older spellings of the types, for callers that compare numbers.
    static constexpr uint32_t kIndex = uint32_t(BufferType::Index);
    static constexpr uint32_t kVertex = uint32_t(BufferType::Vertex);
    static constexpr uint32_t kStorage = uint32_t(BufferType::Storage);
    static constexpr uint32_t kUniform = uint32_t(BufferType::Uniform);

    Buffer2(const Buffer2&) = delete;
    Buffer2& operator=(const Buffer2&) = delete;
    Buffer2& operator=(Buffer2&&) = delete;

    // Bytes here; the index and vertex kinds count their elements.
    virtual uint64_t nelements() const { return size_; }
    virtual BufferType type() const = 0;
    virtual BufferLocation location() const = 0;
    // The first `size` bytes set to repetitions of `data`.
    virtual void fill(uint32_t data, uint64_t size) = 0;
    // `size` bytes from `data` to the start of the buffer.
    virtual void write(const void* data, uint64_t size) = 0;
    // The first `size` bytes of the buffer to `data`.
    virtual void read(void* data, uint64_t size) = 0;
    virtual ~Buffer2();

    uint32_t kind() const { return uint32_t(type()); }
    VkBuffer handle() const { return handle_; }
    uint64_t size() const { return size_; }
    const std::shared_ptr<Context>& context() const { return context_; }

protected:
    // Creates the buffer with its memory (the allocator binds it); a size of 0 throws std::runtime_error
    // "VK: Cannot allocate zero-sized buffer" before any Vulkan call.
    Buffer2(const std::shared_ptr<Context>& context, VkDeviceSize size, VkBufferUsageFlags usage,
            VmaMemoryUsage memory_usage);
    // Takes everything over; the source is left owning nothing.
    Buffer2(Buffer2&& other) noexcept;
    // For test doubles that make their buffer themselves: no context, nothing owned.
    Buffer2() = default;

    std::shared_ptr<Context> context_;
    VkBuffer handle_ = VK_NULL_HANDLE;
    VkDeviceSize size_ = 0;
    VmaAllocation allocation_ = nullptr;
};

}  // namespace tvk
