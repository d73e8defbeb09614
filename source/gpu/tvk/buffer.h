#pragma once

// The base of the engine's Vulkan buffers: what descriptor writes and transfers need of every buffer kind.
// The host, device, index, vertex, storage and uniform buffers derive from it.

#include <cstddef>
#include <cstdint>

#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Buffer2 {
public:
    // Kinds, as kind() reports them.
    static constexpr uint32_t kIndex = 0;
    static constexpr uint32_t kVertex = 1;
    static constexpr uint32_t kStorage = 2;  // host and storage buffers
    static constexpr uint32_t kUniform = 3;

    virtual ~Buffer2() = default;
    // Bytes, or 32-bit indices, or 20-byte vertices.
    virtual size_t nelements() const = 0;
    virtual uint32_t kind() const = 0;
    VkBuffer handle() const { return buffer_; }

protected:
    VkBuffer buffer_ = VK_NULL_HANDLE;
};

}  // namespace tvk
