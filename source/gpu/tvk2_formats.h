#pragma once

// Which Vulkan format holds each pixel data type, the texel sizes of those formats and the device memory an
// image is expected to take.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "core/data_type.h"

namespace tvk2 {

// The data types with a Vulkan format: uint8, uint16, uint32, int32, float16, float32.
const std::vector<DataType>& supportedImageTypes();
// (type, channels) pairs a multichannel image may hold.
const std::vector<std::pair<DataType, uint32_t>>& supportedMultichannelTypes();

VkFormat imageFormat(DataType type);
VkFormat multichannelImageFormat(DataType type, uint32_t channels);
VkFormat depthStencilFormat(DataType type);
// The integer (or float32) format of `channels` elements of the type, not checked against the multichannel
// pairs.
VkFormat channelFormat(DataType type, uint32_t channels);
// Bytes per texel; three-channel formats count as their four-channel siblings.
uint64_t texelSize(VkFormat format);
// The Vulkan-Hpp name of a format ("R32Sfloat").
std::string formatName(VkFormat format);

uint64_t estimateImageMemory(uint64_t width, uint64_t height, VkFormat format, uint64_t layers, uint32_t levels);
uint64_t estimateImageMemory(uint64_t width, uint64_t height, DataType type, uint64_t channels, uint64_t layers,
                             uint32_t levels);
template <class T>
uint64_t estimateImageMemory(uint64_t width, uint64_t height, uint64_t channels, uint64_t layers, uint32_t levels) {
    return estimateImageMemory(width, height, data_type_of_v<T>, channels, layers, levels);
}

}  // namespace tvk2
