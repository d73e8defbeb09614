// The fill kernels of device buffers, for 1-, 2- and 4-byte elements.

#include <cstdint>

#include <cuda_runtime.h>

namespace cuda_kernels {

template <class T>
__global__ void fill_memory(T* data, T value, int start, int count) {
    const int index = start + int(blockIdx.x * blockDim.x + threadIdx.x);
    if (index < count) data[index] = value;
}

template <class T>
void launch(dim3 grid, dim3 block, uint64_t address, T value, int start, int count, cudaStream_t stream) {
    fill_memory<T><<<grid, block, 0, stream>>>(reinterpret_cast<T*>(address), value, start, count);
}

void launchFillMemory(unsigned elementSize, const uint32_t grid[3], const uint32_t block[3], uint64_t address,
                      uint32_t value, int start, int count, cudaStream_t stream) {
    const dim3 g(grid[0], grid[1], grid[2]);
    const dim3 b(block[0], block[1], block[2]);
    if (elementSize == 1)
        launch<uint8_t>(g, b, address, uint8_t(value), start, count, stream);
    else if (elementSize == 2)
        launch<uint16_t>(g, b, address, uint16_t(value), start, count, stream);
    else
        launch<uint32_t>(g, b, address, value, start, count, stream);
}

}  // namespace cuda_kernels
