// The gray conversion kernels of the GPU image operations: weighted RGB and single channel to float.

#include <cuda_runtime.h>

#include "gpu/cuda/image_kernels.h"
#include "gpu/cuda/module_entries.h"

namespace gpu {

template <class T, class U>
__global__ void convert_rgb2gray(const T* source, int sourcePitch, U* destination, int destinationPitch, int width,
                                 int height, int channels, int red, int green, int blue) {
    kernels::rgbToGrayPixel<T>(source, sourcePitch, destination, destinationPitch, width, height, channels, red, green,
                               blue, int(blockIdx.x * blockDim.x + threadIdx.x),
                               int(blockIdx.y * blockDim.y + threadIdx.y));
}

template <class T, class U>
__global__ void convert_single2gray(const T* source, long sourcePitch, U* destination, long destinationPitch,
                                    unsigned long width, unsigned long height, int channels, int channel) {
    kernels::singleToGrayPixel<T>(source, sourcePitch, destination, destinationPitch, width, height, channels,
                                  channel, int(blockIdx.x * blockDim.x + threadIdx.x),
                                  int(blockIdx.y * blockDim.y + threadIdx.y));
}

}  // namespace gpu

namespace cuda::modules {

const void* const* grayConversionEntries(int32_t* count) {
    static const void* const table[] = {
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<float, float>),
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<unsigned int, float>),
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<unsigned short, float>),
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<unsigned char, float>),
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<int, float>),
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<short, float>),
        reinterpret_cast<const void*>(&gpu::convert_rgb2gray<signed char, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<float, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<unsigned int, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<unsigned short, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<unsigned char, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<int, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<short, float>),
        reinterpret_cast<const void*>(&gpu::convert_single2gray<signed char, float>),
    };
    *count = int32_t(sizeof(table) / sizeof(table[0]));
    return table;
}

}  // namespace cuda::modules
