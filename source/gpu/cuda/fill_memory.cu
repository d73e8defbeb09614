// The fill kernel of device buffers and of mesh refinement, for float and 1-, 2- and 4-byte unsigned elements.

#include <cstdint>

#include <cuda_runtime.h>

#include "gpu/cuda/image_kernels.h"
#include "gpu/cuda/module_entries.h"

namespace cuda {

template <class T>
__global__ void fill_memory(T* data, T value, int start, int count) {
    gpu::kernels::fillElement(data, value, start, count, int(blockIdx.x * blockDim.x + threadIdx.x));
}

}  // namespace cuda

namespace cuda::modules {

const void* const* fillMemoryEntries(int32_t* count) {
    static const void* const table[] = {
        reinterpret_cast<const void*>(&cuda::fill_memory<float>),
        reinterpret_cast<const void*>(&cuda::fill_memory<unsigned int>),
        reinterpret_cast<const void*>(&cuda::fill_memory<unsigned short>),
        reinterpret_cast<const void*>(&cuda::fill_memory<unsigned char>),
    };
    *count = 4;
    return table;
}

}  // namespace cuda::modules
