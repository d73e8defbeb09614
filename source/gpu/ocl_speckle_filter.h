#pragma once

// Removal of small connected regions from a two-valued 8-bit mask on a Vulkan device: the 8-connected
// components of equal pixels are labelled by a disjoint-set forest built on the GPU by merging ever larger
// blocks, then only target-valued pixels of large enough components are kept.

#include <cstdint>

#include "gpu/shared_device_buffer.h"
#include "gpu/shared_device_image.h"
#include "gpu/tvk2_launch.h"

class SpeckleFilter {
public:
    // Buffers for images up to maxWidth x maxHeight, on the current (Vulkan) context.
    SpeckleFilter(uint64_t maxWidth, uint64_t maxHeight);

    // Device bytes of the forest for a width x height image.
    static uint64_t requiredMemory(uint64_t width, uint64_t height);

    // keptValue where the input equals targetValue and its component has at least minSize pixels, else 0,
    // over the width x height top-left area. Input and output may be one image; the mask holds 0 and 255.
    void filter(const gpu::shared_device_image& input, gpu::shared_device_image& output, int width, int height,
                int minSize, int targetValue, int keptValue);
    // White specks of fewer than minSize pixels become 0.
    void filterInPlace(gpu::shared_device_image& image, int width, int height, int minSize);

private:
    const uint64_t maxWidth;
    const uint64_t maxHeight;
    gpu::shared_device_buffer parents;
    gpu::shared_device_buffer ranks;
    gpu::shared_device_buffer sizes;
    tvk2::KernelSource unionsKernel;
    tvk2::KernelSource sizeKernel;
};
