/*
 * Maps pixel data types to Vulkan formats and back by fixed tables without state. toVkFormat and
 * toVkStorageFormat answer an unsupported request with VK_FORMAT_UNDEFINED, which the caller has
 * to test for, while toDataType throws. The way back drops the channel count and the difference
 * between normalised and integer formats.
 */
#include "gpu/tvk/formats.h"

#include <stdexcept>
#include <string>

namespace tvk {

VkFormat toVkFormat(DataType type) {
    switch (type) {
    case DT_INT8: return VK_FORMAT_R8_SNORM;
    case DT_UINT8: return VK_FORMAT_R8_UNORM;
    case DT_INT16: return VK_FORMAT_R16_SNORM;
    case DT_UINT16: return VK_FORMAT_R16_UNORM;
    case DT_FLOAT16: return VK_FORMAT_R16_SFLOAT;
    case DT_UINT32: return VK_FORMAT_R32_UINT;
    case DT_FLOAT32: return VK_FORMAT_R32_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
    }
}

VkFormat toVkStorageFormat(DataType type, uint32_t channels) {
    // The column indexes the tables below: 1, 2 and 4 channels give 0, 1 and 2, and any other
    // count, 3 included, gives -1 and leaves before a table is read. DT_UINT16 with 2 channels
    // takes column 1, VK_FORMAT_R16G16_UINT.
    const int column = channels == 1 ? 0 : channels == 2 ? 1 : channels == 4 ? 2 : -1;
    if (column < 0) return VK_FORMAT_UNDEFINED;
    static const VkFormat kUint8[] = {VK_FORMAT_R8_UINT, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8B8A8_UINT};
    static const VkFormat kUint16[] = {VK_FORMAT_R16_UINT, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16B16A16_UINT};
    static const VkFormat kFloat16[] = {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT};
    static const VkFormat kUint32[] = {VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32B32A32_UINT};
    static const VkFormat kFloat32[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    switch (type) {
    case DT_UINT8: return kUint8[column];
    case DT_UINT16: return kUint16[column];
    case DT_FLOAT16: return kFloat16[column];
    case DT_UINT32: return kUint32[column];
    case DT_FLOAT32: return kFloat32[column];
    default: return VK_FORMAT_UNDEFINED;
    }
}

std::string formatName(VkFormat format) { return vk::to_string(vk::Format(format)); }

// Many formats share one type: R8_UNORM and R8G8B8A8_UINT both give DT_UINT8. VK_FORMAT_UNDEFINED
// has no case, so an unsupported result of the other two functions throws here.
DataType toDataType(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
        return DT_UINT8;
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
        return DT_UINT16;
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        return DT_FLOAT16;
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
        return DT_UINT32;
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return DT_FLOAT32;
    default:
        throw std::runtime_error("Unsupported format: " + formatName(format));
    }
}

}  // namespace tvk
