/*
 * Creates the Vulkan image behind a depth image when the base class's allocate() calls the virtual
 * createVulkanImage().
 */
#include "gpu/shared_device_depth_image.h"

#include "core/exceptions.h"
#include "gpu/vulkan_interface.h"

namespace gpu {

namespace {

constexpr int64_t kDepthOutsideVulkan = 524001524;
constexpr int64_t kDepthChannels = 524001525;
constexpr int64_t kDepthType = 524001526;

}  // namespace

std::shared_ptr<tvk2::raii::ImageData> shared_device_depth_image::createVulkanImage(uint64_t width, uint64_t height,
                                                                                  uint64_t channels, DataType type) {
    const auto engine = currentVulkanEngine(kDepthOutsideVulkan, 524);
    // Channel count and type are fixed by the depth format, so others are refused before an image
    // exists; the extent check then protects the casts to 32 bits.
    if (channels != 1) throwAssertionError(kDepthChannels, 525, channels);
    if (type != DT_FLOAT32) throwAssertionError(kDepthType, 526, int32_t(type));
    checkVulkanExtent(width, height, 1);
    return engine->createDepthImage(uint32_t(width), uint32_t(height));
}

}  // namespace gpu
