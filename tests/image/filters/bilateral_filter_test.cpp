/*
 * Checks the 8-bit and float bilateral filters against OpenCV on random images, then on small
 * inputs whose result is known in advance. Those cover in-place use, zero parameters, strong
 * edges, unsupported channel counts and non-finite samples. The last test covers the border copy
 * on its own.
 */
#include "image/filters/bilateral_filter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "image/array_reference.h"

using image_test::PyArray;

// Both members against OpenCV's bilateral filter with replicated borders.
TEST(BilateralFilter, MatchesOpenCV) {
    const any_image gray = image_test::randomImage(33, 21, 1, DT_UINT8, 1);
    const any_image colour = image_test::randomImage(25, 19, 3, DT_UINT8, 2);
    const any_image floats = image_test::randomImage(30, 20, 1, DT_FLOAT32, 3);
    const std::string script = R"(
import cv2
outputs.append(cv2.bilateralFilter(inputs[0][:, :, 0], 5, 40, 2, borderType=cv2.BORDER_REPLICATE))
outputs.append(cv2.bilateralFilter(inputs[1], 7, 25, 3, borderType=cv2.BORDER_REPLICATE))
outputs.append(cv2.bilateralFilter(inputs[2][:, :, 0], 5, 200, 2, borderType=cv2.BORDER_REPLICATE))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(
        script, {image_test::toPyArray(gray), image_test::toPyArray(colour), image_test::toPyArray(floats)});

    std::vector<uint8_t> out(33 * 21);
    // Strides are counted in samples, not bytes. The last four arguments are range sigma, spatial
    // sigma, channels and diameter, whereas OpenCV takes the diameter first.
    bilateralFilter(static_cast<const uint8_t*>(gray.data), 33, out.data(), 33, 33, 21, 40, 2, 1, 5);
    int off = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_LE(std::abs(int(out[i]) - int(expected[0].as<uint8_t>()[i])), 1);
        off += out[i] != expected[0].as<uint8_t>()[i];
    }
    EXPECT_LE(off, 3);  // summation order may move a mean across a rounding boundary

    std::vector<uint8_t> rgb(25 * 19 * 3);
    // A row of 25 pixels with three interleaved channels has a stride of 75 samples.
    bilateralFilter(static_cast<const uint8_t*>(colour.data), 75, rgb.data(), 75, 25, 19, 25, 3, 3, 7);
    off = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
        EXPECT_LE(std::abs(int(rgb[i]) - int(expected[1].as<uint8_t>()[i])), 1);
        off += rgb[i] != expected[1].as<uint8_t>()[i];
    }
    EXPECT_LE(off, 5);

    std::vector<float> f(30 * 20);
    bilateralFilter(static_cast<const float*>(floats.data), 30, f.data(), 30, 30, 20, 200, 2, 1, 5);
    // The tolerance grows with the sample, since float rounding errors do too.
    for (size_t i = 0; i < f.size(); ++i)
        EXPECT_NEAR(f[i], expected[2].as<float>()[i], 1e-3 * (1 + std::fabs(f[i]))) << "sample " << i;
}

TEST(BilateralFilter, ConstantImagesInPlaceAndOddInputs) {
    std::vector<uint8_t> flat(12 * 9, 77);
    // Any weighted mean of equal samples is that same value, so the result is known whatever
    // window and weights the zero parameters lead to.
    bilateralFilter(flat.data(), 12, flat.data(), 12, 12, 9, 10, 0, 1, 0);  // in place, sigma 0 counts as 1
    for (uint8_t v : flat) EXPECT_EQ(v, 77);
    std::vector<float> flatF(7 * 5, 2.5f);
    bilateralFilter(flatF.data(), 7, flatF.data(), 7, 7, 5, 1, 2, 1, 0);
    for (float v : flatF) EXPECT_NEAR(v, 2.5f, 1e-6);

    // An edge much stronger than the range sigma survives.
    std::vector<uint8_t> edge(10 * 4);
    // The step of 230 is far beyond the range sigma of 20: a Gaussian weight is about exp(-230 *
    // 230 / 800), or exp(-66), so the other side adds nothing to the mean.
    for (size_t i = 0; i < edge.size(); ++i) edge[i] = i % 10 < 5 ? 10 : 240;
    std::vector<uint8_t> kept(edge.size());
    bilateralFilter(edge.data(), 10, kept.data(), 10, 10, 4, 20, 3, 1, 0);
    EXPECT_EQ(kept[4], 10);
    EXPECT_EQ(kept[5], 240);

    // Two channels: the 8-bit member leaves the destination alone.
    std::vector<uint8_t> two(4 * 4 * 2, 5), untouched(4 * 4 * 2, 9);
    // The destination holds 9 and the source 5, so any write would show.
    bilateralFilter(two.data(), 8, untouched.data(), 8, 4, 4, 10, 1, 2, 3);
    for (uint8_t v : untouched) EXPECT_EQ(v, 9);

    // Non-finite samples stay out of the range table; finite pixels stay finite.
    std::vector<float> wild = {1, 2, std::numeric_limits<float>::infinity(), 3, std::nanf(""), 4, 5, 6, 7};
    std::vector<float> result(9);
    // An infinite sample would make the value range infinite and useless for spacing a table.
    // Pixel 0 has the NaN as its diagonal neighbour.
    bilateralFilter(wild.data(), 3, result.data(), 3, 3, 3, 1, 1, 1, 3);
    EXPECT_TRUE(std::isfinite(result[0]));
    // Any channel count in float.
    std::vector<float> four(3 * 3 * 4, 1.0f), fourOut(3 * 3 * 4);
    bilateralFilter(four.data(), 12, fourOut.data(), 12, 3, 3, 1, 1, 4, 3);
    for (float v : fourOut) EXPECT_NEAR(v, 1.0f, 1e-6);
}

TEST(BilateralFilter, ReplicatedBorderCopy) {
    const uint8_t src[] = {1, 2, 3, 4, 5, 6};  // 3 x 2
    std::vector<uint8_t> dst(5 * 4);
    // The 3 x 2 source lands one row down and one column in, and the nearest edge sample fills the
    // rest: row 1 2 3 becomes 1 1 2 3 3, and each source row appears twice.
    copyWithReplicatedBorder(src, 3, 3, 2, dst.data(), 5, 5, 4, 1, 1, 1);
    EXPECT_EQ(dst, (std::vector<uint8_t>{1, 1, 2, 3, 3, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6}));
}
