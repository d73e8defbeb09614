// The resampling and filter kernels of the GPU image operations: box downscale, separable filter passes of 1
// to 32 taps, point subsampling and doubling.

#include <cuda_runtime.h>

#include <utility>

#include "gpu/cuda/image_kernels.h"
#include "gpu/cuda/module_entries.h"

namespace gpu {

template <class T>
__global__ void d_image_downscale(const T* source, int sourcePitch, T* destination, int destinationPitch, int width,
                                  int height, int channels, int factor) {
    kernels::downscalePixel<T>(source, sourcePitch, destination, destinationPitch, width, height, channels, factor,
                               int(blockIdx.x * blockDim.x + threadIdx.x), int(blockIdx.y * blockDim.y + threadIdx.y));
}

template <class T, int K>
__global__ void linearRowFilter(const T* source, int sourcePitch, T* destination, int destinationPitch, int width,
                                int height, T* taps, int anchor) {
    __shared__ float tile[kernels::kRowBlockY][kernels::kRowTile];
    __shared__ float sharedTaps[K];
    kernels::rowFilterLoad<K>(source, sourcePitch, width, height, taps, tile, sharedTaps, int(blockIdx.x),
                              int(blockIdx.y), int(gridDim.x), int(threadIdx.x), int(threadIdx.y));
    __syncthreads();
    kernels::rowFilterStore<K>(tile, sharedTaps, destination, destinationPitch, width, height, anchor,
                               int(blockIdx.x), int(blockIdx.y), int(threadIdx.x), int(threadIdx.y));
}

template <class T, int K>
__global__ void linearColumnFilter(const T* source, int sourcePitch, T* destination, int destinationPitch, int width,
                                   int height, T* taps, int anchor) {
    __shared__ float tile[(4 + 2 * kernels::columnHalo<K>()) * 16][kernels::kColumnBlockX];
    __shared__ float sharedTaps[K];
    kernels::columnFilterLoad<K>(source, sourcePitch, width, height, taps, tile, sharedTaps, int(blockIdx.x),
                                 int(blockIdx.y), int(gridDim.y), int(threadIdx.x), int(threadIdx.y));
    __syncthreads();
    kernels::columnFilterStore<K>(tile, sharedTaps, destination, destinationPitch, width, height, anchor,
                                  int(blockIdx.x), int(blockIdx.y), int(threadIdx.x), int(threadIdx.y));
}

template <class T>
__global__ void upsample_c1(const T* source, long sourcePitch, T* destination, long destinationPitch,
                            unsigned long width, unsigned long height) {
    kernels::upsamplePixel(source, sourcePitch, destination, destinationPitch, width, height,
                           int(blockIdx.x * blockDim.x + threadIdx.x), int(blockIdx.y * blockDim.y + threadIdx.y));
}

template <class T>
__global__ void downsample_c1(const T* source, long sourcePitch, T* destination, long destinationPitch,
                              unsigned long width, unsigned long height, int factor) {
    kernels::downsamplePixel(source, sourcePitch, destination, destinationPitch, width, height, factor,
                             int(blockIdx.x * blockDim.x + threadIdx.x), int(blockIdx.y * blockDim.y + threadIdx.y));
}

}  // namespace gpu

namespace cuda::modules {

namespace {

template <int... N>
void filterEntries(const void** out, std::integer_sequence<int, N...>, bool rows) {
    // From 32 taps down to 1.
    const void* const entries[] = {
        rows ? reinterpret_cast<const void*>(&gpu::linearRowFilter<float, 32 - N>)
             : reinterpret_cast<const void*>(&gpu::linearColumnFilter<float, 32 - N>)...};
    for (size_t i = 0; i < sizeof...(N); ++i) out[i] = entries[i];
}

struct Table {
    const void* entries[73];
    Table() {
        const void* const downscale[] = {
            reinterpret_cast<const void*>(&gpu::d_image_downscale<float>),
            reinterpret_cast<const void*>(&gpu::d_image_downscale<unsigned int>),
            reinterpret_cast<const void*>(&gpu::d_image_downscale<unsigned short>),
            reinterpret_cast<const void*>(&gpu::d_image_downscale<unsigned char>),
            reinterpret_cast<const void*>(&gpu::d_image_downscale<int>),
            reinterpret_cast<const void*>(&gpu::d_image_downscale<short>),
            reinterpret_cast<const void*>(&gpu::d_image_downscale<signed char>)};
        for (int i = 0; i < 7; ++i) entries[i] = downscale[i];
        filterEntries(entries + 7, std::make_integer_sequence<int, 32>(), false);
        filterEntries(entries + 39, std::make_integer_sequence<int, 32>(), true);
        entries[71] = reinterpret_cast<const void*>(&gpu::upsample_c1<float>);
        entries[72] = reinterpret_cast<const void*>(&gpu::downsample_c1<float>);
    }
};

}  // namespace

const void* const* imageFilterEntries(int32_t* count) {
    static const Table table;
    *count = 73;
    return table.entries;
}

}  // namespace cuda::modules
