/*
 * Maps a pixel data type and channel count to a Vulkan format, and a format to the bytes it takes
 * in memory. Two mappings exist side by side: imageFormat gives normalized formats for the 8-bit
 * and 16-bit unsigned types, while channelFormat gives plain integer ones. The multichannel and
 * type-based memory functions go through channelFormat, and both memory estimates end in
 * texelSize. The lists of supported types act as gates in front of some of these mappings, and an
 * unsupported request ends in an assertion error.
 */
#include "gpu/tvk2_formats.h"

#include <algorithm>

#include "core/exceptions.h"
#include "geom/number_format.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk2 {

namespace {

const char* typeName(DataType type) {
    return DataTypeInfo(type).name;
}

}  // namespace

const std::vector<DataType>& supportedImageTypes() {
    // Built on the first call and kept for the life of the program, so callers may hold on to the
    // reference.
    static const std::vector<DataType> types = {DT_UINT8, DT_UINT16, DT_UINT32, DT_INT32, DT_FLOAT16, DT_FLOAT32};
    return types;
}

const std::vector<std::pair<DataType, uint32_t>>& supportedMultichannelTypes() {
    // Four channels exist for float32 alone; the image transfer code expects the same, taking four
    // channels with R32G32B32A32_SFLOAT and one with any other format.
    static const std::vector<std::pair<DataType, uint32_t>> pairs = {{DT_UINT8, 1},  {DT_UINT16, 1},  {DT_UINT32, 1},
                                                                     {DT_INT32, 1},  {DT_FLOAT16, 1}, {DT_FLOAT32, 1},
                                                                     {DT_FLOAT32, 4}};
    return pairs;
}

VkFormat imageFormat(DataType type) {
    switch (type) {
        case DT_UINT8:
            return VK_FORMAT_R8_UNORM;
        case DT_UINT16:
            return VK_FORMAT_R16_UNORM;
        case DT_UINT32:
            return VK_FORMAT_R32_UINT;
        case DT_INT32:
            return VK_FORMAT_R32_SINT;
        case DT_FLOAT16:
            return VK_FORMAT_R16_SFLOAT;
        case DT_FLOAT32:
            return VK_FORMAT_R32_SFLOAT;
        default:
            break;
    }
    // Relies on throwAssertionError not returning, since there is no format to give back past this
    // point.
    throwAssertionError(5381124512LL, 306, "Unsupported image type", typeName(type));
}

VkFormat multichannelImageFormat(DataType type, uint32_t channels) {
    const auto& pairs = supportedMultichannelTypes();
    // The pair has to match as a whole: (float32, 4) passes, while (uint8, 4) is refused although
    // channelFormat has a format for it. One uint8 channel yields R8_UINT here but R8_UNORM from
    // imageFormat, so the two are not interchangeable.
    if (std::find(pairs.begin(), pairs.end(), std::make_pair(type, channels)) == pairs.end())
        throwAssertionError(34521431421LL, 327, "Unsupported multichannel image type", typeName(type), channels);
    return channelFormat(type, channels);
}

VkFormat depthStencilFormat(DataType type) {
    const auto& types = supportedImageTypes();
    if (std::find(types.begin(), types.end(), type) == types.end())
        throwAssertionError(451234123412LL, 360, "Unsupported depth stencil image type", typeName(type));
    // The first check rejects types without any image format; this one rejects the rest of the
    // list, such as uint16, leaving float32 as the one type that gets through.
    if (type != DT_FLOAT32) throwAssertionError(736774389, 365);
    return VK_FORMAT_D32_SFLOAT;
}

VkFormat channelFormat(DataType type, uint32_t channels) {
    // Has to come before the subtraction: 0 channels would wrap the index to 4294967295 and read
    // far outside the tables.
    if (channels < 1 || channels > 4) throwAssertionError(782282537, 333, int32_t(type), channels);
    // Each table is ordered by channel count, so (uint16, 3) reads index 2 and gives
    // R16G16B16_UINT.
    const uint32_t i = channels - 1;
    switch (type) {
        case DT_UINT8: {
            static const VkFormat f[] = {VK_FORMAT_R8_UINT, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8B8_UINT,
                                         VK_FORMAT_R8G8B8A8_UINT};
            return f[i];
        }
        case DT_UINT16: {
            static const VkFormat f[] = {VK_FORMAT_R16_UINT, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16B16_UINT,
                                         VK_FORMAT_R16G16B16A16_UINT};
            return f[i];
        }
        case DT_FLOAT16: {
            static const VkFormat f[] = {VK_FORMAT_R16_SINT, VK_FORMAT_R16G16_SINT, VK_FORMAT_R16G16B16_SINT,
                                         VK_FORMAT_R16G16B16A16_SINT};
            return f[i];
        }
        case DT_INT32: {
            static const VkFormat f[] = {VK_FORMAT_R32_SINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32B32_SINT,
                                         VK_FORMAT_R32G32B32A32_SINT};
            return f[i];
        }
        case DT_UINT32: {
            static const VkFormat f[] = {VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32B32_UINT,
                                         VK_FORMAT_R32G32B32A32_UINT};
            return f[i];
        }
        case DT_FLOAT32: {
            static const VkFormat f[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                                         VK_FORMAT_R32G32B32A32_SFLOAT};
            return f[i];
        }
        default:
            break;
    }
    throwAssertionError(313609583, 353, int32_t(type), channels);
}

// Covers every format the functions above can return; a format added there needs a case here too,
// or its memory estimate throws. R8G8B8 counts 4 bytes instead of 3, and R32G32B32 16 instead of
// 12.
uint64_t texelSize(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM:
        case VK_FORMAT_R8_UINT:
            return 1;
        case VK_FORMAT_R8G8_UINT:
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R16_UINT:
        case VK_FORMAT_R16_SINT:
        case VK_FORMAT_R16_SFLOAT:
            return 2;
        case VK_FORMAT_R8G8B8_UINT:
        case VK_FORMAT_R8G8B8A8_UINT:
        case VK_FORMAT_R16G16_UINT:
        case VK_FORMAT_R16G16_SINT:
        case VK_FORMAT_R32_UINT:
        case VK_FORMAT_R32_SINT:
        case VK_FORMAT_R32_SFLOAT:
        case VK_FORMAT_D32_SFLOAT:
            return 4;
        case VK_FORMAT_R16G16B16_UINT:
        case VK_FORMAT_R16G16B16_SINT:
        case VK_FORMAT_R16G16B16A16_UINT:
        case VK_FORMAT_R16G16B16A16_SINT:
        case VK_FORMAT_R32G32_UINT:
        case VK_FORMAT_R32G32_SINT:
        case VK_FORMAT_R32G32_SFLOAT:
            return 8;
        case VK_FORMAT_R32G32B32_UINT:
        case VK_FORMAT_R32G32B32_SINT:
        case VK_FORMAT_R32G32B32_SFLOAT:
        case VK_FORMAT_R32G32B32A32_UINT:
        case VK_FORMAT_R32G32B32A32_SINT:
        case VK_FORMAT_R32G32B32A32_SFLOAT:
            return 16;
        default:
            break;
    }
    throwAssertionError(412317118, 411, formatName(format));
}

std::string formatName(VkFormat format) {
    return vk::to_string(vk::Format(format));
}

uint64_t estimateImageMemory(uint64_t width, uint64_t height, VkFormat format, uint64_t layers, uint32_t levels) {
    const uint64_t b = texelSize(format);
    // A single level is rounded up to whole tiles of 128 by 128 texels, 16384 each. A 200 by 100
    // R32_SFLOAT image with one layer takes 2 * 1 tiles, so 2 * 16384 * 4 = 131072 bytes, against
    // 80000 for the bare texels.
    if (levels <= 1) return geom::divCeilChecked(width, 128) * geom::divCeilChecked(height, 128) * 16384 * layers * b;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        // Shifting by 64 or more is undefined; such levels hold nothing.
        const uint64_t w = i < 64 ? width >> i : 0;
        const uint64_t h = i < 64 ? height >> i : 0;
        sum += w * h * layers * b;
    }
    // Mip chains add up bare texels without tile rounding and get half as much again on top. For
    // 256 by 256 R32_SFLOAT with two levels that is (65536 + 16384) * 4 = 327680, raised to
    // 491520.
    return uint64_t(double(sum) * 1.5);
}

uint64_t estimateImageMemory(uint64_t width, uint64_t height, DataType type, uint64_t channels, uint64_t layers,
                             uint32_t levels) {
    // Goes past the multichannel list on purpose of size alone, so (uint8, 3) is accepted and
    // counted at 4 bytes per texel.
    return estimateImageMemory(width, height, channelFormat(type, uint32_t(channels)), layers, levels);
}

}  // namespace tvk2
