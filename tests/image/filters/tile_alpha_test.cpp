/*
 * Checks the conversion between a tile's last channel, used as its alpha, and a separate 8-bit
 * mask. Both images carry an origin, and the mask's origin and size select the part of the tile
 * concerned.
 */
#include "image/filters/tile_alpha.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

}  // namespace

TEST(TileAlpha, AlphaToMaskInsideAndOutside) {
    typed_image<int16_t> tile = imageOf<int16_t>(3, 1, 2, {5, 1, 5, 0, 5, 32767});
    tile.origin_x = 4;
    typed_image<uint8_t> mask = imageOf<uint8_t>(3, 1, 1, {9, 9, 9});
    mask.origin_x = 4;
    // Alpha is the second of the two channels, here 1, 0 and 32767. Anything other than 0 becomes
    // 255, however small.
    alphaToMask<int16_t>(tile, mask);
    EXPECT_EQ(mask.at(0, 0, 0), 255);
    EXPECT_EQ(mask.at(1, 0, 0), 0);
    EXPECT_EQ(mask.at(2, 0, 0), 255);
    // One pixel larger than the tile: cleared.
    typed_image<uint8_t> larger = imageOf<uint8_t>(4, 1, 1, {9, 9, 9, 9});
    larger.origin_x = 3;
    // This mask spans columns 3 to 6 while the tile spans 4 to 6, and the whole mask is cleared,
    // not just the column outside.
    alphaToMask<int16_t>(tile, larger);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(larger.at(uint64_t(i), 0, 0), 0);

    typed_image<float> floats = imageOf<float>(2, 1, 1, {std::numeric_limits<float>::quiet_NaN(), -0.0f});
    typed_image<uint8_t> m2 = imageOf<uint8_t>(1, 1, 1, {0});
    m2.origin_x = 0;
    // The mask covers just the first pixel, and NaN counts as non-zero.
    alphaToMask<float>(floats, m2);
    EXPECT_EQ(m2.at(0, 0, 0), 255);
}

TEST(TileAlpha, MaskToAlphaWritesFullWeights) {
    typed_image<float> tile = imageOf<float>(2, 2, 2, {3, 0.5f, 3, 0.5f, 3, 0.5f, 3, 0.5f});
    typed_image<uint8_t> mask = imageOf<uint8_t>(1, 2, 1, {17, 0});
    mask.origin_x = 1;
    // The mask lies on column 1, so column 0 keeps its 0.5. The value 17 becomes the full weight
    // of the type, 1.0 for float, and not a fraction of it.
    maskToAlpha<float>(tile, mask);
    EXPECT_EQ(tile.at(0, 0, 1), 0.5f);
    EXPECT_EQ(tile.at(1, 0, 1), 1.0f);
    EXPECT_EQ(tile.at(1, 1, 1), 0.0f);
    EXPECT_EQ(tile.at(1, 0, 0), 3.0f);

    typed_image<int32_t> ints = imageOf<int32_t>(1, 1, 3, {1, 2, 3});
    maskToAlpha<int32_t>(ints, imageOf<uint8_t>(1, 1, 1, {1}));
    EXPECT_EQ(ints.at(0, 0, 2), INT32_MAX);
    typed_image<int16_t> shorts = imageOf<int16_t>(1, 1, 1, {1});
    maskToAlpha<int16_t>(shorts, imageOf<uint8_t>(1, 1, 1, {1}));
    EXPECT_EQ(shorts.at(0, 0, 0), 32767);
    typed_image<uint8_t> bytes = imageOf<uint8_t>(1, 1, 2, {1, 1});
    typed_image<uint8_t> outside = imageOf<uint8_t>(1, 1, 1, {0});
    outside.origin_y = 1;
    // The mask lies one row below the tile, so nothing is written and alpha stays 1.
    maskToAlpha<uint8_t>(bytes, outside);
    EXPECT_EQ(bytes.at(0, 0, 1), 1);
    maskToAlpha<uint8_t>(bytes, imageOf<uint8_t>(1, 1, 1, {4}));
    EXPECT_EQ(bytes.at(0, 0, 1), 255);
}
