#pragma once

// The host entries of the CUDA modules built into this program, in each module's registration order (the
// order of its row in the kernel catalogue). Defined by the device modules themselves.

#include <cstdint>

namespace cuda::modules {

// Null with count 0 when the module is not part of the build.
const void* const* entries(int32_t module, int32_t* count);

const void* const* grayConversionEntries(int32_t* count);
const void* const* imageFilterEntries(int32_t* count);
const void* const* fillMemoryEntries(int32_t* count);

}  // namespace cuda::modules
