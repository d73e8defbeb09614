/*
 * Checks an edge measure built from box means at four scales, in 8-bit and float form, and a
 * simpler Sobel-based one. At scale s the measure takes the differences between means s pixels to
 * either side, horizontally and vertically, divides by a factor that grows with s, and keeps the
 * largest result over the scales. A step image gives values that can be worked out by hand, random
 * images are compared with OpenCV and numpy, and the last test covers unsupported input.
 */
#include "image/filters/edge_strength.h"

#include <gtest/gtest.h>

#include "image/array_reference.h"
#include "core/exceptions.h"

using image_test::PyArray;

namespace {

typed_image<uint8_t> stepImage(uint64_t w, uint64_t h) {
    typed_image<uint8_t> image(w, h, 1);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) image.at(x, y, 0) = x < w / 2 ? 0 : 255;
    return image;
}

}  // namespace

TEST(EdgeStrength, StepProfileAndFlatImages) {
    const typed_image<uint8_t> r = edgeStrength(stepImage(20, 20));
    // At column 9 scale 1 wins: the means at columns 8 and 10 are 0 and 170, and 170 / 2 = 85. At
    // column 7 scale 2 wins: the means at 5 and 9 are 0 and 102, and 102 / 4 = 25.5 is cut to 25.
    // Columns 0 and 1 are too far from the step even for scale 4.
    const std::vector<uint8_t> expected = {0, 0, 3, 7, 10, 14, 18, 25, 42, 85, 85, 42, 25, 18, 14, 10, 7, 3, 0, 0};
    for (uint64_t y = 0; y < 20; ++y)
        for (uint64_t x = 0; x < 20; ++x) ASSERT_EQ(r.at(x, y, 0), expected[x]) << x << "," << y;
    const typed_image<float> f = edgeStrengthFloat(stepImage(20, 20));
    EXPECT_FLOAT_EQ(f.at(9, 5, 0), 170.0f / 2.0f);
    EXPECT_FLOAT_EQ(f.at(8, 5, 0), 85.0f / 2.0f);  // scale 1: 85 - 0 over 2

    typed_image<uint8_t> flat(7, 5, 3);
    for (uint64_t i = 0; i < 7 * 5 * 3; ++i) flat.row(0)[i] = 99;
    // The flat image has three channels, but the result has one sample per pixel, so 7 * 5 = 35
    // are checked.
    for (uint64_t i = 0; i < 35; ++i) {
        EXPECT_EQ(edgeStrength(flat).row(0)[i], 0);
        EXPECT_EQ(sobelEdgeStrength(flat).row(0)[i], 0);
    }
    // One channel of a Sobel magnitude: (|dx| + |dy|) >> 3 at the step, 4 * 255 >> 3.
    EXPECT_EQ(sobelEdgeStrength(stepImage(8, 4)).at(4, 2, 0), (4 * 255) >> 3);
}

// Colour images against box means from OpenCV and the differences formed in numpy.
TEST(EdgeStrength, MatchesOpenCVBoxMeans) {
    // One image of each kind covers both divisors, 6 * s for three channels and 2 * s for one.
    const any_image colour = image_test::randomImage(23, 17, 3, DT_UINT8, 4);
    const any_image gray = image_test::randomImage(23, 17, 1, DT_UINT8, 5);
    // Neighbour positions are clamped to the image, so the distance shrinks near a border while
    // the divisor stays the same. With three channels at scale 1, a difference sum of 100 gives 16
    // in the integer result and 16.67 in the float one.
    const std::string script = R"(
import cv2
for a in inputs:
    h, w, c = a.shape
    r = np.zeros((h, w), np.int64)
    rf = np.zeros((h, w), np.float32)
    for s in (1, 2, 3, 4):
        S = cv2.blur(a, (2 * s + 1, 2 * s + 1), borderType=cv2.BORDER_REPLICATE).reshape(h, w, c).astype(np.int64)
        xs, ys = np.arange(w), np.arange(h)
        xl, xr = np.maximum(xs - s, 0), np.minimum(xs + s, w - 1)
        yu, yd = np.maximum(ys - s, 0), np.minimum(ys + s, h - 1)
        d = (np.abs(S[:, xr] - S[:, xl]) + np.abs(S[yd, :] - S[yu, :])).sum(axis=2)
        div = (2 if c == 1 else 6) * s
        r = np.maximum(r, d // div)
        rf = np.maximum(rf, d.astype(np.float32) / np.float32(div))
    outputs.append(r.astype(np.uint8))
    outputs.append(rf)
)";
    const std::vector<PyArray> expected =
        image_test::runPythonArrays(script, {image_test::toPyArray(colour), image_test::toPyArray(gray)});
    // Float results are compared without a tolerance, which is why the script divides in float32.
    EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[0]), edgeStrength(colour)));
    EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[1]), edgeStrengthFloat(colour)));
    EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[2]), edgeStrength(gray)));
    EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[3]), edgeStrengthFloat(gray)));
}

TEST(EdgeStrength, Refusals) {
    try {
        edgeStrength(image_test::randomImage(4, 4, 2, DT_UINT8, 1));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported channel count");
    }
    EXPECT_THROW(edgeStrengthFloat(image_test::randomImage(4, 4, 4, DT_UINT8, 1)), std::runtime_error);
    // Unlike the box-mean versions, the Sobel version answers an unsupported channel count with an
    // empty image instead of an exception.
    EXPECT_TRUE(sobelEdgeStrength(image_test::randomImage(4, 4, 4, DT_UINT8, 1)).empty());
    EXPECT_THROW(edgeStrength(image_test::randomImage(4, 4, 1, DT_UINT16, 1)), std::bad_cast);
    EXPECT_THROW(sobelEdgeStrength(image_test::randomImage(4, 4, 1, DT_UINT16, 1)), std::bad_cast);
    EXPECT_THROW(edgeStrength(any_image(0, 0, 1, DT_UINT8)), empty_image);
    EXPECT_THROW(edgeStrength(any_image()), std::runtime_error);
}
