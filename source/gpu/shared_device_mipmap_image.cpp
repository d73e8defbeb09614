/*
 * Works out how many mip levels an image needs and uses that count for memory estimates and Vulkan
 * image creation. The header's allocate stores the count before the base class allocation asks
 * createVulkanImage for the image, which reads it through levels().
 */
#include "gpu/shared_device_mipmap_image.h"

#include <cmath>

#include "core/exceptions.h"
#include "gpu/vulkan_interface.h"

namespace gpu {

namespace {

constexpr int64_t kMipmapOutsideVulkan = 524001540;
constexpr int64_t kMipmapEstimateBackend = 524001553;

}  // namespace

template <class T>
uint32_t shared_device_mipmap_image<T>::levelCount(uint64_t width, uint64_t height) {
    const uint64_t larger = width > height ? width : height;
    // Stops log2(0), minus infinity, from reaching the integer conversion. For 640 x 480,
    // log2(640) is about 9.3, so the result is 9 + 1 = 10 levels.
    if (larger <= 1) return 1;
    return uint32_t(std::floor(std::log2(double(larger)))) + 1;
}

template <class T>
uint64_t shared_device_mipmap_image<T>::estimateMemory(uint64_t width, uint64_t height, uint64_t channels,
                                                      Backend backend) {
    if (backend != Backend::Vulkan) throwAssertionError(kMipmapEstimateBackend, 553, int32_t(backend));
    return vulkanInterface()->estimateImageMemory(width, height, data_type_of_v<T>, 1, channels,
                                                  levelCount(width, height));
}

template <class T>
std::shared_ptr<tvk2::raii::ImageData> shared_device_mipmap_image<T>::createVulkanImage(uint64_t width,
                                                                                      uint64_t height,
                                                                                      uint64_t channels,
                                                                                      DataType type) {
    const auto engine = this->currentVulkanEngine(kMipmapOutsideVulkan, 540);
    // Must come before the casts below, which would turn a width of 2^32 + 1 into 1.
    this->checkVulkanExtent(width, height, channels);
    return engine->createImage(uint32_t(width), uint32_t(height), uint32_t(channels), type, levels());
}

// The member templates are defined in this source file, so a new element type needs its own
// instantiation here to link.
template class shared_device_mipmap_image<uint8_t>;
template class shared_device_mipmap_image<uint16_t>;
template class shared_device_mipmap_image<uint32_t>;
template class shared_device_mipmap_image<int8_t>;
template class shared_device_mipmap_image<int16_t>;
template class shared_device_mipmap_image<int32_t>;
template class shared_device_mipmap_image<half>;
template class shared_device_mipmap_image<float>;

}  // namespace gpu
