#pragma once

#include <cstdint>

#include "gpu/shared_device_image.h"

namespace gpu {

// An image with a full chain of mip levels on Vulkan: level k is the size shifted right by k (at least 1),
// down to 1 pixel on the larger side. Uploads regenerate the chain. On CUDA and OpenCL only level 0 exists.
template <class T>
class shared_device_mipmap_image : public shared_device_image_typed<T> {
public:
    shared_device_mipmap_image() = default;
    shared_device_mipmap_image(uint64_t width, uint64_t height, uint64_t channels = 1) {
        allocate(width, height, channels);
    }

    void allocate(uint64_t width, uint64_t height, uint64_t channels) {
        levels_ = int32_t(levelCount(width, height));
        shared_device_image::allocate(width, height, channels, data_type_of_v<T>);
    }
    using shared_device_image::allocate;

    uint32_t levels() const override { return uint32_t(levels_); }

    // floor(log2(max(width, height))) + 1; 1 for a size of 0 by 0.
    static uint32_t levelCount(uint64_t width, uint64_t height);
    // Bytes of the Vulkan image with its chain; `backend` must be Vulkan.
    static uint64_t estimateMemory(uint64_t width, uint64_t height, uint64_t channels, Backend backend);

protected:
    std::shared_ptr<tvk2::raii::ImageData> createVulkanImage(uint64_t width, uint64_t height, uint64_t channels,
                                                             DataType type) override;

private:
    int32_t levels_ = 1;
};

}  // namespace gpu
