/*
 * Checks the colour array against worked values: conversion to and from 8-bit RGB, access by
 * variant, pointer or double, appending, filtering and exchange with images. Elements lie one
 * after another in a byte vector, with type, channel count and roles held beside it, so the
 * helpers read and write samples as plain memory. Packed colours carry red in the low byte, then
 * green, then blue.
 */
#include "image/colour/color_array.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.h"

namespace {

ColorArray rgbArray(DataType type, uint64_t n) {
    ColorArray a;
    a.create(n, ChannelLayout::fromFormat(ChannelLayout::RGB), type);
    return a;
}

// T must match the array's element type, as nothing here checks it. Copying with memcpy avoids
// reading a T from an address that may not be aligned for it.
template <class T> T sampleOf(const ColorArray& a, uint64_t i, uint64_t c) {
    T v;
    std::memcpy(&v, a.at(i) + c * sizeof(T), sizeof v);
    return v;
}

// Hands over three values as raw memory, so the array must have three channels of type T.
template <class T> void setSamples(ColorArray& a, uint64_t i, T r, T g, T b) {
    const T v[3] = {r, g, b};
    a.set(i, v);
}

}  // namespace

TEST(ColorArray, DefaultIsEmptyRgb8) {
    const ColorArray a;
    EXPECT_EQ(a.type, DT_UINT8);
    EXPECT_EQ(a.channels, 3u);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.layout(), ChannelLayout::fromFormat(ChannelLayout::RGB));
    // Without elements the view has neither type nor data, although the array itself is DT_UINT8.
    const any_image view = a.toImage();
    EXPECT_EQ(view.type, DT_UNDEFINED);
    EXPECT_TRUE(view.empty());
    EXPECT_EQ(view.data, nullptr);
}

// Every 8-bit value written into every element type reads back unchanged, except for int8, whose odd
// values come back one higher (255 as 254).
TEST(ColorArray, EveryTypeRoundTripsThroughRgb8) {
    const DataType types[] = {DT_INT8,  DT_UINT8,   DT_INT16, DT_UINT16, DT_FLOAT16, DT_INT32,
                              DT_UINT32, DT_FLOAT32, DT_INT64, DT_UINT64, DT_FLOAT64};
    for (DataType type : types) {
        ColorArray a = rgbArray(type, 256);
        for (uint32_t u = 0; u < 256; ++u) {
            // The three channels follow different patterns, so swapped channels would show.
            const uint8_t rgb[3] = {uint8_t(u), uint8_t(255 - u), uint8_t(u / 2)};
            a.setRgb8(u, rgb);
        }
        for (uint32_t u = 0; u < 256; ++u) {
            // For int8 the value is in effect halved with rounding up and doubled on reading: 5
            // comes back as 6, and 255, stored as 127, as 254.
            auto expected = [&](uint32_t v) { return type == DT_INT8 ? std::min<uint32_t>(254, (v + 1) & ~1u) : v; };
            const uint32_t packed = a.rgb8(u);
            ASSERT_EQ(packed & 0xFF, expected(u)) << DataTypeInfo(type).name << " " << u;
            ASSERT_EQ((packed >> 8) & 0xFF, expected(255 - u)) << DataTypeInfo(type).name << " " << u;
            // There is no mask here, so the top byte must be zero as well.
            ASSERT_EQ(packed >> 16, expected(u / 2)) << DataTypeInfo(type).name << " " << u;
        }
    }
}

TEST(ColorArray, Rgb8ReadAndWriteRules) {
    ColorArray i8 = rgbArray(DT_INT8, 1);
    setSamples<int8_t>(i8, 0, 127, -5, 0);
    EXPECT_EQ(i8.rgb8(0), 254u);
    const uint8_t white[3] = {255, 255, 255};
    i8.setRgb8(0, white);
    EXPECT_EQ(sampleOf<int8_t>(i8, 0, 0), 127);

    ColorArray u16 = rgbArray(DT_UINT16, 1);
    u16.setRgb8(0, white);
    EXPECT_EQ(sampleOf<uint16_t>(u16, 0, 0), 65280);
    EXPECT_EQ(u16.rgb8(0), 0xFFFFFFu);
    // One step is 256 and reading rounds to the nearest: 65151 / 256 = 254.496 gives 254, 65407 /
    // 256 = 255.496 gives 255, and 127 / 256 = 0.496 gives 0.
    setSamples<uint16_t>(u16, 0, 65151, 65407, 127);
    EXPECT_EQ(u16.rgb8(0), 254u | (255u << 8) | (0u << 16));

    ColorArray f = rgbArray(DT_FLOAT32, 1);
    // 0.5 * 255 = 127.5 rounds up to 128. Values outside 0 to 1 are clamped, and NaN reads as 0.
    setSamples<float>(f, 0, 0.5f, 1.5f, -0.25f);
    EXPECT_EQ(f.rgb8(0), 128u | (255u << 8));
    setSamples<float>(f, 0, std::nanf(""), 1.0f, 0.0f);
    EXPECT_EQ(f.rgb8(0), 255u << 8);

    ColorArray i16 = rgbArray(DT_INT16, 1);
    // Negative samples read as 0 and the positive half has steps of 128: 32702 / 128 = 255.48.
    // 32703 is the largest sample to which half a step, 64, can be added within 16 bits.
    setSamples<int16_t>(i16, 0, 32702, 32703, -1);
    EXPECT_EQ(i16.rgb8(0), 255u | (255u << 8));
    ColorArray i64 = rgbArray(DT_INT64, 1);
    // A step is 2^55 here, so 2^54 is exactly half of one and rounds up to 1. For uint64 the step
    // is 2^56 and the half is 2^55.
    setSamples<int64_t>(i64, 0, std::numeric_limits<int64_t>::max(), int64_t(1) << 54, -7);
    EXPECT_EQ(i64.rgb8(0), 255u | (1u << 8));
    ColorArray u64 = rgbArray(DT_UINT64, 1);
    setSamples<uint64_t>(u64, 0, std::numeric_limits<uint64_t>::max(), uint64_t(1) << 55, 0);
    EXPECT_EQ(u64.rgb8(0), 255u | (1u << 8));

    // A single channel in the intensity role has no colour.
    ColorArray gray;
    gray.create(2, ChannelLayout::fromFormat(ChannelLayout::Gray), DT_UINT8);
    gray.bytes[0] = 99;
    EXPECT_EQ(gray.rgb8(0), 0u);
    gray.setRgb8(0, white);
    EXPECT_EQ(gray.bytes[0], 99);

    ColorArray undefined;
    undefined.type = DT_UNDEFINED;
    EXPECT_THROW(undefined.rgb8(0), std::runtime_error);
}

TEST(ColorArray, ElementsAsVariantsAndRawValues) {
    ColorArray a = rgbArray(DT_INT16, 2);
    // The ints are narrowed to int16 on the way in, and element returns them in the array's own
    // type.
    const Variant e = Variant(std::vector<int>{-1, 2, 300});
    a.setElement(1, e);
    const Variant back = a.element(1);
    EXPECT_EQ(back.type(), Variant::Int16Array);
    EXPECT_EQ(back.toVector<int16_t>(), (std::vector<int16_t>{-1, 2, 300}));
    try {
        a.setElement(0, Variant(std::vector<int>{1, 2}));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid channel count");
    }
    try {
        a.setElement(0, Variant());
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid color type");
    }
    EXPECT_THROW(a.set(0, nullptr), std::runtime_error);
    EXPECT_THROW(a.append(nullptr, 1), std::runtime_error);

    ColorArray u8 = rgbArray(DT_UINT8, 1);
    // The fraction is dropped and the rest wraps: 300.7 becomes 300, then 300 - 256 = 44, and -1
    // becomes 255.
    u8.setChannelValue(0, 0, 300.7);
    u8.setChannelValue(0, 1, -1);
    u8.setChannelValue(0, 2, 1e30);  // beyond every integer: the stored bits are those of the saturated value
    EXPECT_EQ(u8.bytes[0], 44);
    EXPECT_EQ(u8.bytes[1], 255);
    EXPECT_EQ(u8.channelValue(0, 0), 44.0);
    ColorArray u64 = rgbArray(DT_UINT64, 1);
    // This is 2^64 - 2048, the largest double below 2^64. It lies beyond int64, so a detour
    // through a signed type would lose it, while -2 must still wrap to 2^64 - 2.
    u64.setChannelValue(0, 0, 18446744073709549568.0);
    u64.setChannelValue(0, 1, -2);
    EXPECT_EQ(sampleOf<uint64_t>(u64, 0, 0), 18446744073709549568ull);
    EXPECT_EQ(sampleOf<uint64_t>(u64, 0, 1), std::numeric_limits<uint64_t>::max() - 1);
    ColorArray h = rgbArray(DT_FLOAT16, 1);
    // The largest finite half is 65504, so 70000 turns into infinity.
    h.setChannelValue(0, 0, 70000.0);
    h.setChannelValue(0, 1, 0.1);
    EXPECT_TRUE(std::isinf(h.channelValue(0, 0)));
    EXPECT_EQ(h.channelValue(0, 1), double(float(half(0.1f))));
}

TEST(ColorArray, AppendConvertsOnlyWhenTypeOrChannelsDiffer) {
    ColorArray rgb = rgbArray(DT_UINT8, 1);
    setSamples<uint8_t>(rgb, 0, 1, 2, 3);
    ColorArray bgr;
    bgr.create(2, ChannelLayout::fromFormat(ChannelLayout::BGR), DT_UINT8);
    setSamples<uint8_t>(bgr, 0, 10, 20, 30);
    setSamples<uint8_t>(bgr, 1, 40, 50, 60);
    // Type and channel count agree, so the bytes are copied as they are: the BGR roles have no
    // effect and 10, 20, 30 keep their order.
    rgb.append(bgr);
    EXPECT_EQ(rgb.bytes, (std::vector<uint8_t>{1, 2, 3, 10, 20, 30, 40, 50, 60}));

    ColorArray u16 = rgbArray(DT_UINT16, 2);
    setSamples<uint16_t>(u16, 0, 0, 65535, 100 * 256);
    setSamples<uint16_t>(u16, 1, 65535, 0, 0);
    // Takes one element, starting at index 0. The types differ, so samples are converted: 65535
    // becomes 255 and 100 * 256 becomes 100.
    rgb.append(u16, 0, 1);
    ASSERT_EQ(rgb.count(), 4u);
    EXPECT_EQ(rgb.rgb8(3), 0u | (255u << 8) | (100u << 16));

    // An empty array takes the source's header; appending to itself doubles it.
    ColorArray empty;
    empty.append(u16);
    EXPECT_EQ(empty.type, DT_UINT16);
    EXPECT_EQ(empty.count(), 2u);
    // The source is the array being grown, whose bytes may move meanwhile; element 2 must still
    // equal element 0.
    empty.append(empty);
    EXPECT_EQ(empty.count(), 4u);
    EXPECT_EQ(sampleOf<uint16_t>(empty, 2, 1), 65535);

    // An explicit range of zero elements throws, whereas appending an empty array changes nothing.
    EXPECT_THROW(rgb.append(u16, 0, 0), empty_image);
    ColorArray nothing;
    rgb.append(nothing);
    EXPECT_EQ(rgb.count(), 4u);

    // A nonzero mask byte of whatever value selects its element, here only element 1, whose red
    // 65535 reads as 255.
    const uint8_t mask[2] = {0, 9};
    ColorArray masked = rgbArray(DT_UINT8, 0);
    masked.appendMasked(u16, mask);
    ASSERT_EQ(masked.count(), 1u);
    EXPECT_EQ(masked.rgb8(0), 255u);
}

TEST(ColorArray, FilterCreateAndImages) {
    ColorArray a = rgbArray(DT_UINT8, 4);
    for (uint64_t i = 0; i < 4; ++i)
        setSamples<uint8_t>(a, i, uint8_t(i), uint8_t(i), uint8_t(i));
    // filter works in place, so the opposite polarity needs its own copy.
    ColorArray b = a;
    const uint8_t mask[4] = {1, 0, 0, 3};
    a.filter(mask, true);
    EXPECT_EQ(a.bytes, (std::vector<uint8_t>{0, 0, 0, 3, 3, 3}));
    b.filter(mask, false);
    EXPECT_EQ(b.bytes, (std::vector<uint8_t>{1, 1, 1, 2, 2, 2}));

    // create keeps the existing bytes and zeroes the added ones; roles beyond the count are dropped.
    ChannelLayout layout = ChannelLayout::fromFormat(ChannelLayout::GrayAlpha);
    layout.roles[int(ChannelRole::N)] = 5;
    // The six old bytes are reread as three elements of two channels, and a fourth is added. Role
    // N pointed at channel 5 and becomes -1.
    b.create(4, layout, DT_UINT8);
    EXPECT_EQ(b.channels, 2u);
    EXPECT_EQ(b.roles[int(ChannelRole::N)], -1);
    EXPECT_EQ(b.bytes, (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 0, 0}));
    EXPECT_THROW(b.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB)), std::runtime_error);

    // The view of elements 1 and 2 points into b.bytes, past the first two-byte element, without a
    // copy. Its stride is that of the whole array, 4 * 2 = 8 bytes, not the 4 bytes it shows.
    const any_image view = b.toImage(1, 2);
    EXPECT_EQ(view.width, 2u);
    EXPECT_EQ(view.height, 1u);
    EXPECT_EQ(view.stride, 8u);
    EXPECT_FALSE(view.typed);
    EXPECT_EQ(view.data, b.bytes.data() + 2);
    EXPECT_EQ(view.role(ChannelRole::A), 1);

    any_image twoRows(3, 2, 1, DT_FLOAT32);
    for (int i = 0; i < 6; ++i)
        static_cast<float*>(twoRows.data)[i] = float(i);
    ColorArray fromImage;
    // Only the first row is taken, three of the six values.
    fromImage.fromImage(twoRows);
    EXPECT_EQ(fromImage.type, DT_FLOAT32);
    EXPECT_EQ(fromImage.count(), 3u);
    EXPECT_EQ(fromImage.channelValue(2, 0), 2.0);
    // An empty image removes the elements and leaves the type as it was.
    fromImage.fromImage(any_image());
    EXPECT_EQ(fromImage.count(), 0u);
    EXPECT_EQ(fromImage.type, DT_FLOAT32);

    const ColorArray fromList = ColorArray::fromRgb8({{1, 2, 3}, {250, 251, 252}});
    EXPECT_EQ(fromList.rgb8(1), 250u | (251u << 8) | (252u << 16));
    ColorArray gray;
    gray.create(2, ChannelLayout::fromFormat(ChannelLayout::BGR), DT_UINT16);
    // In BGR order this is blue 0, green 65535 and red 65535, so x, the red, comes out as 255 and
    // z, the blue, as 0.
    setSamples<uint16_t>(gray, 1, 0, 65535, 65535);
    const std::vector<vector3<unsigned char>> list = gray.toRgb8();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].x, 255);
    EXPECT_EQ(list[1].y, 255);
    EXPECT_EQ(list[1].z, 0);
    EXPECT_TRUE(ColorArray().toRgb8().empty());

    ColorArray other = ColorArray::fromRgb8({{9, 9, 9}});
    other.swap(gray);
    EXPECT_EQ(other.type, DT_UINT16);
    EXPECT_EQ(gray.type, DT_UINT8);
}
