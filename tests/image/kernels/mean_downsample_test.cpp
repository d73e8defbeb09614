/*
 * Checks the 2 x 2 mean in two steps: first the rounding and the number range on single blocks,
 * then the handling of odd sizes, channels and empty input on whole images.
 */
#include "image/kernels/mean_downsample.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

// The arguments follow reading order: top left, top right, bottom left, bottom right.
template <class T> typed_image<T> block(T tl, T tr, T bl, T br) {
    typed_image<T> image(2, 2, 1);
    image.at(0, 0, 0) = tl;
    image.at(1, 0, 0) = tr;
    image.at(0, 1, 0) = bl;
    image.at(1, 1, 0) = br;
    return image;
}

// A 2 x 2 image shrinks to one pixel, so the result is exactly one block mean.
template <class T> T meanOf(T tl, T tr, T bl, T br) {
    return mean2x2::downsampleHalf(block(tl, tr, bl, br)).at(0, 0, 0);
}

}  // namespace

TEST(MeanDownsample, RoundsHalvesUpWithFloorDivision) {
    // Integers use (sum + 2) / 4: 7 + 2 = 9 gives 2, while the next line's 5 + 2 = 7 gives 1.
    EXPECT_EQ(meanOf<uint8_t>(1, 2, 2, 2), 2);
    EXPECT_EQ(meanOf<uint8_t>(1, 1, 1, 2), 1);
    EXPECT_EQ(meanOf<uint8_t>(255, 255, 255, 255), 255);
    // Negative sums show the floor: (-5 + 2) / 4 = -0.75 becomes -1, where truncation would give
    // 0.
    EXPECT_EQ(meanOf<int8_t>(-1, -1, -1, -2), -1);
    EXPECT_EQ(meanOf<int8_t>(-2, -2, -2, -2), -2);
    EXPECT_EQ(meanOf<int8_t>(-128, -128, -128, -127), -128);
    EXPECT_EQ(meanOf<int16_t>(-3, -4, -4, -4), -4);
    EXPECT_EQ(meanOf<float>(1, 2, 3, 4), 2.5f);
    // 65504 is the largest finite half, so adding four of them in half precision would overflow to
    // infinity.
    EXPECT_EQ(float(meanOf<half>(half(65504.0f), half(65504.0f), half(65504.0f), half(65504.0f))), 65504.0f);
    EXPECT_EQ(meanOf<double>(1, 2, 3, 5), 2.75);
    // Four samples at the limits of the wide integer types still give their mean, not a wrapped sum.
    const int32_t i32 = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(meanOf<int32_t>(i32, i32, i32, i32), i32);
    const uint64_t u64 = std::numeric_limits<uint64_t>::max();
    // The mean is u64 - 0.75, which rounds to u64 - 1.
    EXPECT_EQ(meanOf<uint64_t>(u64, u64, u64, u64 - 3), u64 - 1);
    const int64_t i64 = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(meanOf<int64_t>(i64, i64, i64, i64), i64);
}

TEST(MeanDownsample, OddSizesRepeatTheLastColumnAndRow) {
    typed_image<uint16_t> image(5, 3, 4);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 5; ++x)
            for (uint64_t k = 0; k < 4; ++k)
                image.at(x, y, k) = uint16_t(100 * y + 10 * x + k);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    const any_image result = mean2x2::downsampleHalf(any_image(image));
    ASSERT_EQ(result.type, DT_UINT16);
    const typed_image<uint16_t> r(result);
    EXPECT_EQ(r.width, 3u);
    EXPECT_EQ(r.height, 2u);
    // The stride counts samples, not bytes: 3 pixels times 4 channels.
    EXPECT_EQ(r.stride, 12u);
    EXPECT_EQ(r.role(ChannelRole::A), 3);
    // The last output pixel covers (4, 2) four times, since both the column and the row are
    // repeated.
    EXPECT_EQ(r.at(2, 1, 3), image.at(4, 2, 3));
    // The 4 is the channel index 1 taken four times and the 2 is the rounding term: 226 / 4 = 56.
    EXPECT_EQ(r.at(0, 0, 1), (0 + 10 + 100 + 110 + 4 + 2) / 4);
    EXPECT_EQ(r.at(2, 0, 0), (40 + 40 + 140 + 140 + 2) / 4);

    EXPECT_TRUE(mean2x2::downsampleHalf(any_image()).empty());
    const typed_image<float> none = mean2x2::downsampleHalf(typed_image<float>(0, 4, 1));
    EXPECT_TRUE(none.empty());
    // An empty result still keeps the element type of its source.
    EXPECT_EQ(none.type, DT_FLOAT32);
    typed_image<int8_t> one(1, 1, 1);
    one.at(0, 0, 0) = -2;
    EXPECT_EQ(mean2x2::downsampleHalf(one).at(0, 0, 0), -2);
}
