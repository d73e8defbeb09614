/*
 * Checks the mappings between DataType and VkFormat in both directions. Storage formats must
 * survive the round trip, while the single-channel mapping is wider than its inverse, so some of
 * its results are refused on the way back. Refusals are compared by message, which includes the
 * format's printed name.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "gpu/tvk/formats.h"

namespace {

// Returns the refusal text of toDataType, or an empty string if the format was accepted.
std::string errorOf(VkFormat format) {
    try {
        tvk::toDataType(format);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TvkFormats, StorageFormatsMapBackToTheirTypes) {
    const DataType mapped[] = {DT_UINT8, DT_UINT16, DT_FLOAT16, DT_UINT32, DT_FLOAT32};
    for (DataType type : mapped)
        for (uint32_t channels : {1u, 2u, 4u}) {
            const VkFormat format = tvk::toVkStorageFormat(type, channels);
            // An assertion, since converting an undefined format back would say nothing about the
            // mapping.
            ASSERT_NE(format, VK_FORMAT_UNDEFINED) << type << " " << channels;
            EXPECT_EQ(tvk::toDataType(format), type) << tvk::formatName(format);
        }
    EXPECT_EQ(tvk::toVkStorageFormat(DT_UINT8, 4), VK_FORMAT_R8G8B8A8_UINT);
    EXPECT_EQ(tvk::toVkStorageFormat(DT_FLOAT32, 2), VK_FORMAT_R32G32_SFLOAT);
    // Three channels and the signed or wide types have no storage format.
    for (uint32_t channels : {0u, 3u, 5u}) EXPECT_EQ(tvk::toVkStorageFormat(DT_UINT8, channels), VK_FORMAT_UNDEFINED);
    for (DataType type : {DT_INT8, DT_INT16, DT_INT32, DT_FLOAT64, DT_UNDEFINED})
        for (uint32_t channels : {1u, 2u, 4u}) EXPECT_EQ(tvk::toVkStorageFormat(type, channels), VK_FORMAT_UNDEFINED);
}

TEST(TvkFormats, SingleChannelFormatsAndRefusals) {
    struct Case {
        DataType type;
        VkFormat format;
    };
    // Unlike the storage mapping, 8 and 16 bit integers become normalized formats here, while
    // DT_UINT32 stays an integer format. DataType(42) stands for values outside the enumeration.
    const Case cases[] = {{DT_INT8, VK_FORMAT_R8_SNORM},      {DT_UINT8, VK_FORMAT_R8_UNORM},
                          {DT_INT16, VK_FORMAT_R16_SNORM},    {DT_UINT16, VK_FORMAT_R16_UNORM},
                          {DT_FLOAT16, VK_FORMAT_R16_SFLOAT}, {DT_INT32, VK_FORMAT_UNDEFINED},
                          {DT_UINT32, VK_FORMAT_R32_UINT},    {DT_FLOAT32, VK_FORMAT_R32_SFLOAT},
                          {DT_FLOAT64, VK_FORMAT_UNDEFINED},  {DataType(42), VK_FORMAT_UNDEFINED}};
    for (const auto& c : cases) EXPECT_EQ(tvk::toVkFormat(c.type), c.format) << c.type;
    EXPECT_EQ(tvk::toDataType(VK_FORMAT_R8_UNORM), DT_UINT8);
    EXPECT_EQ(tvk::toDataType(VK_FORMAT_R16_UNORM), DT_UINT16);
    // DT_INT8 maps to this format above, yet the way back is refused: the signed normalized
    // formats are one-way.
    EXPECT_EQ(errorOf(VK_FORMAT_R8_SNORM), "Unsupported format: R8Snorm");
    EXPECT_EQ(errorOf(VK_FORMAT_R16_SNORM), "Unsupported format: R16Snorm");
    EXPECT_EQ(errorOf(VK_FORMAT_D32_SFLOAT), "Unsupported format: D32Sfloat");
    EXPECT_EQ(errorOf(VK_FORMAT_R8G8B8_SRGB), "Unsupported format: R8G8B8Srgb");
    // A value without a name is printed in hexadecimal instead of failing inside the name lookup.
    EXPECT_EQ(errorOf(VkFormat(0x7FFF0001)), "Unsupported format: invalid ( 7fff0001 )");
}

}  // namespace
