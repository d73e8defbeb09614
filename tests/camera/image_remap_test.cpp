/*
 * Checks which code resamples an image. Half images under a homography are handled by remapImage
 * itself, other sample types go to the callback given to setHomographyWarp, and warpImage uses the
 * one given to setPhotoWarp. Both callbacks outlast a single call and capture test locals by
 * reference, so each test that installs one sets it back to null before it ends.
 */
#include "camera/image_remap.h"

#include <gtest/gtest.h>

namespace {

// The matrix takes source positions to target positions, so shift(1, 0) moves the content one
// pixel to the right.
matrix3x3<double> shift(double dx, double dy) {
    matrix3x3<double> m = matrix3x3<double>::identity();
    m(0, 2) = dx;
    m(1, 2) = dy;
    return m;
}

}  // namespace

TEST(ImageRemap, HalfImagesAreResampledHere) {
    typed_image<half> src(4, 3, 2);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 4; ++x) {
            // The value encodes its own position, so a result of 12 names source column 2 of row
            // 1.
            src.at(x, y, 0) = half(float(10 * y + x));
            src.at(x, y, 1) = half(-1.0f);
        }
    const Calibration pinhole(0, 4, 3);
    const typed_image<half> moved(remapImage(src, shift(1, 0), pinhole, 5, 3));
    ASSERT_EQ(moved.width, 5u);
    EXPECT_EQ(float(moved.at(0, 0, 0)), 0.0f);  // before the first source pixel
    EXPECT_EQ(float(moved.at(1, 1, 0)), 10.0f);
    EXPECT_EQ(float(moved.at(3, 1, 0)), 12.0f);
    EXPECT_EQ(float(moved.at(3, 1, 1)), -1.0f);
    EXPECT_EQ(float(moved.at(4, 1, 0)), 0.0f);  // the last column has no right neighbour
    EXPECT_EQ(float(moved.at(1, 2, 0)), 0.0f);  // nor the last row one below
    const typed_image<half> between(remapImage(src, shift(-0.5, -0.25), pinhole, 3, 2));
    // Target (0, 0) reads source (0.5, 0.25): half a column adds 0.5 and a quarter row adds 0.25 *
    // 10 = 2.5.
    EXPECT_EQ(float(between.at(0, 0, 0)), 0.5f + 2.5f);
    EXPECT_TRUE(remapImage(any_image(), shift(0, 0), pinhole, 3, 3).empty());
}

TEST(ImageRemap, OtherTypesGoToTheInstalledWarp) {
    const Calibration pinhole(0, 8, 6);
    typed_image<uint8_t> bytes(8, 6, 1);
    for (uint64_t i = 0; i < 48; ++i) bytes.row(0)[i] = uint8_t(i);
    setHomographyWarp(nullptr);
    EXPECT_THROW(remapImage(bytes, shift(0, 0), pinhole, 8, 6), std::logic_error);
    uint64_t seenWidth = 0, calibrationWidth = 0;
    matrix3x3<double> seenMatrix;
    setHomographyWarp(
        [&](const any_image& image, const matrix3x3<double>& H, const Calibration& c, uint64_t w, uint64_t h) {
            seenWidth = image.width;
            calibrationWidth = c.width;
            seenMatrix = H;
            return any_image(w, h, image.channels, image.type);
        });
    const any_image out = remapUint8(bytes, shift(3, 0), pinhole, 5, 4, 2);
    EXPECT_EQ(out.width, 5u);
    EXPECT_EQ(seenWidth, 4u);
    EXPECT_EQ(calibrationWidth, 4u);
    // The last argument, 2, halves the source to 4 columns. A reduced pixel spans two original
    // ones, so the matrix gains a scale of 2 while the target shift stays 3.
    EXPECT_EQ(seenMatrix(0, 0), 2.0);
    EXPECT_EQ(seenMatrix(0, 2), 3.0);
    remapUint8(bytes, shift(3, 0), pinhole, 5, 4, 1);
    EXPECT_EQ(seenWidth, 8u);
    EXPECT_THROW(remapUint8(typed_image<float>(2, 2, 1), shift(0, 0), pinhole, 2, 2, 1), std::bad_cast);
    setHomographyWarp(nullptr);
}

TEST(ImageRemap, PhotoWarpDispatch) {
    const CameraTransform source;
    const Calibration target(0, 3, 2);
    typed_image<half> photo(2, 2, 2);
    for (uint64_t i = 0; i < 8; ++i) photo.row(0)[i] = half(0.25f * float(i));
    setPhotoWarp(nullptr);
    EXPECT_THROW(warpImage(photo, source, matrix4x4<double>::identity(), target, {}, false), std::logic_error);
    // Empty input returns early, before the absent callback matters.
    EXPECT_TRUE(warpImage(any_image(), source, matrix4x4<double>::identity(), target, {}, false).empty());
    DataType seen = DT_UNDEFINED;
    setPhotoWarp([&](const any_image& image, const CameraTransform&, const matrix4x4<double>&, const Calibration& c,
                     const typed_image<float>&, bool) {
        seen = image.type;
        // Doubles every sample, at the target's size.
        const typed_image<float> in(image);
        typed_image<float> out(c.width, c.height, in.channels);
        // The output has 3 * 2 * 2 = 12 samples but the input only 8, so the index wraps to stay
        // in range.
        for (uint64_t i = 0; i < out.width * out.height * out.channels; ++i) out.row(0)[i] = 2 * in.row(0)[i % 8];
        return any_image(out);
    });
    const any_image out = warpImage(photo, source, matrix4x4<double>::identity(), target, {}, false);
    EXPECT_EQ(seen, DT_FLOAT32);
    // The callback sees floats, yet the result returns in the photo's own half type. Sample 3 goes
    // in as 0.75 and comes out as 1.5.
    ASSERT_EQ(out.type, DT_FLOAT16);
    EXPECT_EQ(out.width, 3u);
    EXPECT_EQ(float(typed_image<half>(out).row(0)[3]), 1.5f);
    setPhotoWarp(nullptr);
}
