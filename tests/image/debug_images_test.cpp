/*
 * Checks two helpers that make images viewable: one stretches a float image to 8-bit RGB and marks
 * no-data pixels, the other scales the samples selected by a mask.
 */
#include "image/debug_images.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

TEST(DebugImages, FloatImageToRgb) {
    typed_image<float> in(3, 1, 1);
    in.at(0, 0, 0) = -1;
    in.at(1, 0, 0) = 1;
    in.at(2, 0, 0) = std::numeric_limits<float>::quiet_NaN();
    any_image out;
    // No pixel equals the marker -5, so the range is -1 to 1 and its ends map to 0 and 255.
    floatImageToRgb(out, in, -5);
    const typed_image<uint8_t> rgb(out);
    EXPECT_EQ(rgb.at(0, 0, 0), 0);
    EXPECT_EQ(rgb.at(1, 0, 2), 255);
    EXPECT_EQ(rgb.at(2, 0, 0), 0);  // NaN shows as no-data
    EXPECT_EQ(rgb.at(2, 0, 1), 255);
    for (uint64_t x = 0; x < 3; ++x) in.at(x, 0, 0) = 7;
    // Every pixel is no-data here, so there is no range to stretch.
    floatImageToRgb(out, in, 7);
    for (uint64_t x = 0; x < 3; ++x) EXPECT_EQ(typed_image<uint8_t>(out).at(x, 0, 1), 255);
    // A constant image has a range of zero width, yet must not be shown as no-data.
    floatImageToRgb(out, in, 0);
    for (uint64_t x = 0; x < 3; ++x) EXPECT_EQ(typed_image<uint8_t>(out).at(x, 0, 1), 0);
    typed_image<uint16_t> wrong;
    EXPECT_THROW(floatImageToRgb(wrong, in, 0), std::bad_cast);
}

TEST(DebugImages, ScaledMaskedCopy) {
    typed_image<uint8_t> in(2, 1, 2), mask(2, 1, 1);
    const uint8_t v[] = {100, 200, 100, 200};
    std::copy(v, v + 4, in.row(0));
    mask.at(0, 0, 0) = 1;
    mask.at(1, 0, 0) = 0;
    const typed_image<uint8_t> out = scaledMaskedCopy(in, mask, 1.5f);
    EXPECT_EQ(out.at(0, 0, 0), 150);
    // 200 * 1.5 = 300 is clamped to 255 instead of wrapping to 44.
    EXPECT_EQ(out.at(0, 0, 1), 255);
    // Mask 0 copies the sample unscaled.
    EXPECT_EQ(out.at(1, 0, 1), 200);
    EXPECT_EQ(scaledMaskedCopy(in, mask, -2.0f).at(0, 0, 0), 0);
    EXPECT_THROW(scaledMaskedCopy(in, typed_image<uint8_t>(1, 1, 1), 1.0f), std::runtime_error);
}
