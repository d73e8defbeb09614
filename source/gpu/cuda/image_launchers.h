#pragma once

// The CUDA host side of the GPU image operations: one launcher per kernel instance. Each works out its
// launch shape from the image size, launches on the given stream through the installed runtime, and returns
// only after the kernel has finished and its status has been checked ("Kernel failed: ... at line N").
// Pitches are in elements; device addresses already include any buffer view's offset.

#include <cstdint>

#include "gpu/cuda_interface.h"

namespace gpu {
class shared_device_buffer;

template <class T>
void launchConvertSingle2Gray(const T* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                              uint64_t width, uint64_t height, int32_t channels, int32_t channel, cuda::Stream stream);
template <class T>
void launchConvertRgb2Gray(const T* source, int32_t sourcePitch, float* destination, int32_t destinationPitch,
                           uint64_t width, uint64_t height, int32_t channels, int32_t red, int32_t green, int32_t blue,
                           cuda::Stream stream);
// Width and height are the destination's.
template <class T>
void launchImageDownscale(const T* source, int32_t sourcePitch, T* destination, int32_t destinationPitch,
                          uint64_t width, uint64_t height, int32_t channels, int32_t factor, cuda::Stream stream);
// Width and height are the source's; the kernel writes ceil(width / factor) x ceil(height / factor).
void launchDownsampleC1(const float* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                        uint64_t width, uint64_t height, int32_t factor, cuda::Stream stream);
void launchUpsampleC1(const float* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                      uint64_t width, uint64_t height, cuda::Stream stream);

// One pass of the separable filter with K taps; `capability` (10 major + minor) shapes the launch only.
template <int K>
void launchLinearRowFilter(const float* source, int32_t sourcePitch, float* destination, int32_t destinationPitch,
                           int32_t width, int32_t height, float* taps, int32_t anchor, int32_t capability,
                           cuda::Stream stream);
template <int K>
void launchLinearColumnFilter(const float* source, int32_t sourcePitch, float* destination, int32_t destinationPitch,
                              int32_t width, int32_t height, float* taps, int32_t anchor, int32_t capability,
                              cuda::Stream stream);

using LinearFilterLauncher = void (*)(const float*, int32_t, float*, int32_t, int32_t, int32_t, float*, int32_t,
                                      int32_t, cuda::Stream);
// Indexed by tap count; entry 0 is empty.
extern const LinearFilterLauncher linearRowFilterLaunchers[33];
extern const LinearFilterLauncher linearColumnFilterLaunchers[33];

// Rows into `temporary` (grown to width x height floats with 10 % headroom), then columns into the
// destination; the device's compute capability is read on every call. Tap counts outside 1 to 32 are refused
// with std::invalid_argument before anything is launched or allocated.
void separableFilterCuda(const float* source, int64_t sourcePitch, float* destination, int64_t destinationPitch,
                         uint64_t width, uint64_t height, float* rowTaps, int32_t rowTapCount, float* columnTaps,
                         int32_t columnTapCount, shared_device_buffer& temporary, cuda::Stream stream);

}  // namespace gpu
