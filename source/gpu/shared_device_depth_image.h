#pragma once

#include "gpu/shared_device_image.h"

namespace gpu {

// A single-channel float32 image whose Vulkan image has the 32-bit float depth format. On CUDA and OpenCL it
// is an ordinary float image. Callers allocate it with one channel and float32.
class shared_device_depth_image : public shared_device_image_typed<float> {
public:
    shared_device_depth_image() = default;

protected:
    std::shared_ptr<tvk2::raii::ImageData> createVulkanImage(uint64_t width, uint64_t height, uint64_t channels,
                                                             DataType type) override;
};

}  // namespace gpu
