#pragma once

#include <cstdint>

namespace gpu {

// The programming interface behind a context, a buffer or an image. The numbers are compared throughout the
// GPU layer and appear in assertion messages.
enum class Backend : int32_t {
    None = 0,
    OpenCL = 1,
    CUDA = 2,
    Vulkan = 3,
};

// "CUDA", "OpenCL", "Vulkan"; the empty text for no interface.
const char* backendName(Backend backend);

}  // namespace gpu
