/*
 * Checks the expansion of a w x h image to (2w - 1) x (2h - 1) by averaging neighbouring source
 * pixels. The masked form reads the last channel as validity, divides each colour sum by the
 * number of valid neighbours and writes 255 or 0 as the new validity, while the plain form
 * averages every channel alike. Small sources are built from flat lists and their results
 * flattened again for comparison with literal values. A larger random image is compared with
 * bilinear interpolation written out in the test.
 */
#include "image/filters/pyramid_expand.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "image/array_reference.h"

namespace {

// Values run row by row, then by pixel, then by channel, and are written as one run without row
// padding. The list must hold no more than w * h * c values, since its length alone drives the
// loop.
template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// Reads through row(), so the returned list is compact: channel c of pixel (x, y) lands at (y *
// width + x) * channels + c.
template <class T> std::vector<T> samplesOf(const any_image& image) {
    typed_image<T> view(image);
    std::vector<T> out;
    for (uint64_t y = 0; y < view.height; ++y)
        for (uint64_t j = 0; j < view.width * view.channels; ++j) out.push_back(view.row(y)[j]);
    return out;
}

}  // namespace

TEST(ExpandLevel, SinglePixelsAndOrigin) {
    typed_image<int32_t> valid = imageOf<int32_t>(1, 1, 2, {-9, 4});
    valid.origin_x = 3;
    valid.origin_y = -2;
    valid.setLayout(ChannelLayout::fromFormat(ChannelLayout::GrayAlpha));
    const any_image r = expandLevel(valid);
    EXPECT_EQ(r.width, 1u);
    EXPECT_EQ(r.origin_x, 6);
    EXPECT_EQ(r.origin_y, -4);
    EXPECT_FALSE(r.typed);
    EXPECT_EQ(r.role(ChannelRole::I), -1);  // roles are not carried over
    EXPECT_EQ(samplesOf<int32_t>(r), (std::vector<int32_t>{-9, 255}));
    // A validity of 0 clears the colour too, so -9 comes out as 0.
    EXPECT_EQ(samplesOf<int32_t>(expandLevel(imageOf<int32_t>(1, 1, 2, {-9, 0}))), (std::vector<int32_t>{0, 0}));
}

TEST(ExpandLevel, MeansOfValidNeighbours) {
    // Integer means truncate toward zero: 7 / 2 gives 3, and in the next check -7 / 2 gives -3
    // rather than -4.
    EXPECT_EQ(samplesOf<int16_t>(expandLevel(imageOf<int16_t>(2, 1, 2, {3, 1, 4, 1}))),
              (std::vector<int16_t>{3, 255, 3, 255, 4, 255}));
    EXPECT_EQ(samplesOf<int16_t>(expandLevel(imageOf<int16_t>(2, 1, 2, {-3, 1, -4, 1}))),
              (std::vector<int16_t>{-3, 255, -3, 255, -4, 255}));
    // The sum 300 does not fit the element type, so it has to be held in a wider one before 300 /
    // 2 = 150.
    EXPECT_EQ(samplesOf<uint8_t>(expandLevel(imageOf<uint8_t>(2, 1, 2, {200, 9, 100, 9})))[2], 150);
    // An invalid neighbour's colour still enters the sum.
    EXPECT_EQ(samplesOf<uint16_t>(expandLevel(imageOf<uint16_t>(2, 1, 2, {10, 5, 0, 0})))[2], 10);
    // Only one neighbour is valid, so the divisor is 1: (10 + 6) / 1 = 16.
    EXPECT_EQ(samplesOf<uint16_t>(expandLevel(imageOf<uint16_t>(2, 1, 2, {10, 5, 6, 0})))[2], 16);
    // ...but a quotient beyond the element type saturates instead of keeping its low bits.
    EXPECT_EQ(samplesOf<uint8_t>(expandLevel(imageOf<uint8_t>(2, 1, 2, {200, 1, 250, 0})))[2], 255);
    EXPECT_EQ(samplesOf<uint32_t>(expandLevel(imageOf<uint32_t>(2, 1, 2, {7, 0, 7, 0}))),
              (std::vector<uint32_t>(6, 0)));
    // 2 x 2: the centre is the mean of the two row means, 1 = (3 / 2 + 4 / 2) / 2.
    const std::vector<int16_t> square =
        samplesOf<int16_t>(expandLevel(imageOf<int16_t>(2, 2, 2, {1, 1, 2, 1, 2, 1, 2, 1})));
    EXPECT_EQ(square[(1 * 3 + 1) * 2], 1);
    // 64-bit colours near the limit do not wrap in the sum.
    const int64_t big = INT64_MAX - 1;
    EXPECT_EQ(samplesOf<int64_t>(expandLevel(imageOf<int64_t>(2, 1, 2, {big, 1, big, 1})))[2], big);
}

TEST(ExpandLevel, FloatValidityAndOneChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> r = samplesOf<float>(expandLevel(imageOf<float>(3, 1, 2, {8, nan, 4, -0.0f, 2, 1})));
    EXPECT_EQ(r[0], 8.0f);    // NaN alpha holds data
    EXPECT_EQ(r[2], 12.0f);   // between a valid and a -0.0 (invalid) pixel: (8 + 4) / 1
    EXPECT_EQ(r[4], 0.0f);    // -0.0 holds no data
    EXPECT_EQ(r[5], 0.0f);
    EXPECT_EQ(r[6], 6.0f);    // (4 + 2) / 1: only the last pixel holds data
    EXPECT_EQ(samplesOf<double>(expandLevel(imageOf<double>(3, 1, 1, {0, 0, 0.25}))),
              (std::vector<double>{0, 0, 0, 255, 255}));

    // All valid: the node-centred bilinear interpolation.
    const any_image src = image_test::randomImage(5, 4, 3, DT_FLOAT32, 3);
    typed_image<float> s(src);
    // Validity is the third sample of each of the 5 * 4 = 20 pixels, addressed from row 0 as one
    // contiguous run.
    for (uint64_t i = 0; i < 20; ++i) s.row(0)[i * 3 + 2] = 1.0f;
    const typed_image<float> e = expandLevel<float>(src);
    ASSERT_EQ(e.width, 9u);
    ASSERT_EQ(e.height, 7u);
    for (uint64_t y = 0; y < 7; ++y)
        for (uint64_t x = 0; x < 9; ++x)
            for (uint64_t c = 0; c < 2; ++c) {
                // Averages horizontally before vertically, as exact float equality depends on the
                // order of rounding. Column x = 3 is the mean of source columns 1 and 2; an even x
                // copies column x / 2.
                auto rowMean = [&](uint64_t j) {
                    return x % 2 ? (s.at(x / 2, j, c) + s.at(x / 2 + 1, j, c)) / 2.0f : s.at(x / 2, j, c);
                };
                const float expected = y % 2 ? (rowMean(y / 2) + rowMean(y / 2 + 1)) / 2.0f : rowMean(y / 2);
                ASSERT_EQ(e.at(x, y, c), expected);
            }
}

TEST(ExpandLevel, EntryRefusalsAndEmptySource) {
    const any_image empty(0, 0, 0, DT_INT8);
    EXPECT_EQ(expandLevel(empty).type, DT_INT8);
    for (DataType t : {DT_INT8, DT_FLOAT16}) {
        try {
            expandLevel(image_test::randomImage(2, 2, 2, t, 1));
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            // rfind from position 0 matches only at the start, so this tests the message's prefix
            // and leaves the rest open.
            EXPECT_EQ(std::string(e.what()).rfind("Unsupported data type: ", 0), 0u);
        }
    }
    EXPECT_THROW(expandLevel<int16_t>(image_test::randomImage(2, 2, 2, DT_INT32, 1)), std::bad_cast);
    // The typed form throws on an empty source, whereas the form that picks the type at run time
    // returns an empty result.
    EXPECT_THROW(expandLevel<int16_t>(any_image(0, 0, 0, DT_INT16)), std::bad_alloc);
}

TEST(ExpandLevel, PlainVariantInterpolatesEveryChannel) {
    // The last channel is plain data here: (3 - 4) / 2 truncates to 0 and (0 + 7) / 2 to 3.
    EXPECT_EQ(samplesOf<int16_t>(expandLevelPlain<int16_t>(imageOf<int16_t>(2, 1, 2, {3, 0, -4, 7}))),
              (std::vector<int16_t>{3, 0, 0, 3, -4, 7}));
    const std::vector<float> f =
        samplesOf<float>(expandLevelPlain<float>(imageOf<float>(1, 2, 1, {1.0f, 2.0f})));
    EXPECT_EQ(f, (std::vector<float>{1.0f, 1.5f, 2.0f}));
}
