/*
 * Checks the image helpers on tiny images whose results can be worked out by hand: sample
 * conversion, block averages, loading, fitting, blending, hole filling and halving. Most cases
 * write pixels directly, call one helper and compare single samples given as column, row and
 * channel. Some helpers return a new image while others change their argument in place, so the
 * order of calls and assertions matters.
 */
#include "image/image_helpers.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Copies all values from row 0 onwards, so v must not hold more than w * h * c values. The calls
// here use a height of 1, where row padding cannot matter.
typed_image<uint8_t> bytes(uint64_t w, uint64_t h, uint64_t c, const std::vector<uint8_t>& v) {
    typed_image<uint8_t> image(w, h, c);
    std::copy(v.begin(), v.end(), image.row(0));
    return image;
}

}  // namespace

TEST(ImageHelpers, ConversionsAndNames) {
    any_image i8(3, 1, 1, DT_INT8);
    // Signed samples move up by half the range: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    // For 16 bits the shift is 32768.
    const int8_t v8[] = {-128, 0, 127};
    std::copy(v8, v8 + 3, static_cast<int8_t*>(i8.data));
    const typed_image<uint8_t> u8(signedToUnsigned(i8));
    EXPECT_EQ(u8.at(0, 0, 0), 0);
    EXPECT_EQ(u8.at(1, 0, 0), 128);
    EXPECT_EQ(u8.at(2, 0, 0), 255);
    any_image i16(1, 1, 1, DT_INT16);
    *static_cast<int16_t*>(i16.data) = -32768;
    EXPECT_EQ(typed_image<uint16_t>(signedToUnsigned(i16)).at(0, 0, 0), 0);
    any_image f32(2, 2, 1, DT_FLOAT32);
    // Float data needs no conversion, and the equal pointers show that it is passed on without
    // copying the pixels.
    EXPECT_EQ(signedToUnsigned(f32).data, f32.data);

    typed_image<uint8_t> rgba = bytes(1, 1, 4, {0, 255, 128, 128});
    rgba.setLayout(ChannelLayout::fromFormat(3));
    // Colour follows a plain 2.2 power: (128 / 255)^2.2 is about 0.2195. Alpha is only scaled,
    // giving 0.50196.
    const typed_image<float> lin = linearizeToFloat(rgba);
    EXPECT_EQ(lin.at(0, 0, 0), 0.0f);
    EXPECT_EQ(lin.at(0, 0, 1), 1.0f);
    EXPECT_NEAR(lin.at(0, 0, 2), 0.2195f, 1e-4f);
    EXPECT_NEAR(lin.at(0, 0, 3), 0.50196f, 1e-5f);
    EXPECT_NEAR(linearizeToFloat(bytes(1, 1, 1, {128})).at(0, 0, 0), 0.2195f, 1e-4f);

    typed_image<float> grid(5, 5, 1);
    for (uint64_t i = 0; i < 25; ++i) grid.row(0)[i] = float(i);
    // Blocks of 2 fit twice into 5, so the last row and column are dropped. The second block holds
    // only the no-data value and stays -1; the first loses one sample and averages 1, 5 and 6 to
    // 4.
    grid.at(2, 0, 0) = grid.at(3, 0, 0) = grid.at(2, 1, 0) = grid.at(3, 1, 0) = -1;
    grid.at(0, 0, 0) = -1;
    const typed_image<float> avg = blockAverageIgnoringNoData(grid, 2, -1);
    EXPECT_EQ(avg.width, 2u);
    EXPECT_EQ(avg.height, 2u);
    EXPECT_FLOAT_EQ(avg.at(0, 0, 0), (1 + 5 + 6) / 3.0f);
    EXPECT_EQ(avg.at(1, 0, 0), -1.0f);

    EXPECT_TRUE(isMpoPath("dir/photo.mpo"));
    EXPECT_FALSE(isMpoPath("photo.jpg"));
    // The extension is matched with case, unlike in imageFormatFromExtension.
    EXPECT_FALSE(isMpoPath("photo.MPO"));
    EXPECT_EQ(imageFormatOfData(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0')), ImageFormatPNG);
    EXPECT_EQ(imageFormatOfData(""), ImageFormatNone);
}

TEST(ImageHelpers, LoadsPhotosAsBytes) {
    testing_support::TempDir dir;
    const std::string path = dir.file("grey.png");
    testing_support::runPython(
        "import numpy as np, cv2\n"
        "cv2.imwrite('" +
            path + "', (np.arange(12, dtype=np.uint16).reshape(3, 4) * 5000))\n",
        {});
    // The file is 16-bit grey; loading expands it to three channels of 8 bits. Its last pixel is
    // 11 * 5000 = 55000, about 214 once scaled to bytes, hence the bound of 200.
    const typed_image<uint8_t> image = loadImageUint8(path, ChannelLayout::fromFormat(2), 0);
    ASSERT_EQ(image.width, 4u);
    EXPECT_EQ(image.channels, 3u);
    EXPECT_EQ(image.at(0, 0, 0), 0);
    EXPECT_GT(image.at(3, 2, 1), 200);
    EXPECT_EQ(loadImageUint8WithOption(path, ChannelLayout(), 0).width, 4u);
}

TEST(ImageHelpers, FittingBlendingAndFilling) {
    const typed_image<uint8_t> wide(400, 200, 3);
    // The tighter side decides the scale: min(100 / 400, 100 / 200) = 0.25, so 400 x 200 becomes
    // 100 x 50.
    const typed_image<uint8_t> fitted = resizeToFitUint8(wide, 100, 100);
    EXPECT_EQ(fitted.width, 100u);
    EXPECT_EQ(fitted.height, 50u);
    EXPECT_TRUE(resizeToFitUint8(wide, 0, 100).empty());

    typed_image<uint8_t> px = bytes(3, 1, 4, {10, 20, 30, 0, 10, 20, 30, 255, 200, 100, 0, 128});
    px.setLayout(ChannelLayout::fromFormat(3));
    // Alpha 0 takes the background, 255 keeps the pixel, and 128 mixes with truncating division:
    // (127 + 25600) / 255 = 100. Alpha itself is unchanged.
    blendOverColor(px, 1, 2, 3);
    EXPECT_EQ(std::vector<uint8_t>(px.row(0), px.row(0) + 12),
              (std::vector<uint8_t>{1, 2, 3, 0, 10, 20, 30, 255, (1 * 127 + 200 * 128) / 255,
                                    (2 * 127 + 100 * 128) / 255, (3 * 127) / 255, 128}));
    typed_image<uint8_t> noAlpha = bytes(1, 1, 3, {5, 6, 7});
    noAlpha.setLayout(ChannelLayout::fromFormat(2));
    // Without an alpha channel there is nothing to blend by, so the pixels stay as they are.
    blendOverColor(noAlpha, 0, 0, 0);
    EXPECT_EQ(noAlpha.at(0, 0, 0), 5);

    typed_image<uint8_t> tile(20, 2, 3), mask(20, 2, 1);
    for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 20; ++x) {
            for (int k = 0; k < 3; ++k) tile.at(x, y, uint64_t(k)) = uint8_t(x * 10 + uint64_t(k));
            mask.at(x, y, 0) = x == 1 || x == 3 ? 255 : 0;
        }
    // The fill works in blocks of 16 columns. In the first, the mask selects x = 1 and x = 3, so
    // channel 0 averages 10 and 30 to 20 and channel 2 averages 12 and 32 to 22.
    fillMaskedWithBlockMean(tile, mask);
    EXPECT_EQ(tile.at(0, 0, 0), 20);
    EXPECT_EQ(tile.at(15, 1, 2), 22);
    EXPECT_EQ(tile.at(17, 0, 0), 170);  // the second block has no masked-in pixel

    // A hole two pixels wide is filled from its rim in two passes.
    typed_image<uint8_t> holes(6, 3, 1);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 6; ++x) holes.at(x, y, 0) = x == 2 || x == 3 ? 0 : 90;
    fillEmptyPixels(holes, 1);
    EXPECT_EQ(holes.at(2, 1, 0), 90);
    EXPECT_EQ(holes.at(3, 1, 0), 90);
    EXPECT_EQ(holes.at(2, 0, 0), 0);  // border rows are not filled

    typed_image<uint8_t> rgba3(3, 3, 4);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 3; ++x) {
            uint8_t* p = rgba3.row(y) + 4 * x;
            p[0] = uint8_t(10 * x), p[1] = uint8_t(10 * y), p[2] = 7, p[3] = x == 0 && y == 0 ? 255 : 0;
        }
    rgba3.at(2, 2, 3) = 100;
    // An odd size rounds up, so 3 becomes 2 and the last output pixel covers only (2, 2).
    // Transparent pixels carry no weight, which keeps its red at 20. Alpha is not averaged: one
    // source pixel with alpha 100 is enough for 255.
    const typed_image<uint8_t> half = halveRgbaAlphaWeighted(rgba3);
    EXPECT_EQ(half.width, 2u);
    EXPECT_EQ(half.at(0, 0, 0), 0);
    EXPECT_EQ(half.at(0, 0, 3), 255);
    EXPECT_EQ(half.at(1, 0, 3), 0);
    EXPECT_EQ(half.at(1, 1, 0), 20);
    EXPECT_EQ(half.at(1, 1, 3), 255);
    // Input without four channels gives an empty image.
    EXPECT_TRUE(halveRgbaAlphaWeighted(bytes(1, 1, 3, {1, 2, 3})).empty());
}
