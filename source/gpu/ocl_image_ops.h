#pragma once

// GPU image operations on pixels held in device buffers of the thread's current context: conversion to
// one-channel float gray, box downscale, pyramid sub- and upsampling and the separable filter. On an OpenCL
// context they launch the kernels of "program_image", on a CUDA context the CUDA launchers (the single filter
// passes are OpenCL only); with no context or a Vulkan one they do nothing.
// Steps are in elements of the buffer's type; every argument is checked before anything is launched.

#include <array>
#include <cstdint>

#include "core/data_type.h"
#include "gpu/ocl_program.h"
#include "gpu/shared_device_buffer.h"

class any_image;
class ChannelLayout;

namespace gpu {

// Weighted gray 0.299 r + 0.587 g + 0.114 b, truncated to T, divided by the largest value of T (floats
// are not divided). T is one of int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float.
template <class T>
void rgbToGray(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
               int32_t destinationStep, int32_t width, int32_t height, int32_t channels, int32_t red, int32_t green,
               int32_t blue);
// One channel divided by the largest value of T.
template <class T>
void channelToGray(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                   int32_t destinationStep, int32_t width, int32_t height, int32_t channels, int32_t channel);
// Mean of factor x factor blocks into a width x height destination (the destination's size).
template <class T>
void downscaleImage(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                    int32_t destinationStep, int32_t width, int32_t height, int32_t channels, int32_t factor);

// The top-left sample of every factor x factor block: ceil(width / factor) x ceil(height / factor).
void downsampleImage(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                     int32_t destinationStep, int32_t width, int32_t height, int32_t factor);
// Doubling with averaged in-between samples: (2 width - 1) x (2 height - 1).
void upsampleImage(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                   int32_t destinationStep, int32_t width, int32_t height);

// Correlation with a centred anchor ((size - 1) / 2) and replicated borders, 1 to 32 taps per pass.
void filterRows(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                int32_t destinationStep, int32_t width, int32_t height, const shared_device_buffer& coefficients,
                int32_t size);
void filterColumns(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                   int32_t destinationStep, int32_t width, int32_t height, const shared_device_buffer& coefficients,
                   int32_t size);
// Rows into `temporary` (reserved for width x height floats, kept by the caller), then columns.
void filterSeparable(const shared_device_buffer& source, int32_t sourceStep, shared_device_buffer& destination,
                     int32_t destinationStep, int32_t width, int32_t height, const shared_device_buffer& rowCoefficients,
                     int32_t rowSize, const shared_device_buffer& columnCoefficients, int32_t columnSize,
                     shared_device_buffer& temporary);

}  // namespace gpu

namespace ocl::programs {
const Program& program_image();
}  // namespace ocl::programs
