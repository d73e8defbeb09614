// Resizing and smoothing against OpenCV on the same images (bilinear with aligned centres, area averaging,
// Gaussian blur with replicated borders).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "image/resampling/gaussian_smoothing.h"
#include "image/resampling/resize.h"
#include "support/test_support.h"

namespace {

// The fixed seed gives the same image on every run. Samples are multiples of 0.25 from 0 to
// 249.75, which float holds exactly.
typed_image<float> randomImage(uint64_t w, uint64_t h, uint64_t c) {
    typed_image<float> image(w, h, c);
    std::mt19937 r(3);
    for (uint64_t i = 0; i < w * h * c; ++i) static_cast<float*>(image.data)[i] = float(r() % 1000) / 4.0f;
    return image;
}

// Runs OpenCV on the image written raw and compares with ours; returns the largest difference.
double compareWithOpenCv(const any_image& in, const any_image& ours, const std::string& call) {
    testing_support::TempDir dir;
    {
        // The inner scope closes the stream, so the data is on disk before Python opens the file.
        std::ofstream out(dir.file("in.f32"), std::ios::binary);
        // The factor 4 is the size of a float: both images must be 32-bit float with no padding
        // between rows.
        out.write(static_cast<const char*>(in.data), std::streamsize(in.width * in.height * in.channels * 4));
    }
    {
        std::ofstream out(dir.file("ours.f32"), std::ios::binary);
        out.write(static_cast<const char*>(ours.data), std::streamsize(ours.width * ours.height * ours.channels * 4));
    }
    // The call is a Python expression over the array a. Our result is reshaped to the shape OpenCV
    // returns, so a wrong size stops the script. Squeezing drops the channel axis of
    // single-channel images, as OpenCV does in its results.
    const std::vector<double> r = testing_support::runPython(
        "import numpy as np, cv2\n"
        "a = np.fromfile('" + dir.file("in.f32") + "', np.float32).reshape(" + std::to_string(in.height) + ", " +
            std::to_string(in.width) + ", " + std::to_string(in.channels) + ").squeeze()\n"
        "b = " + call + "\n"
        "o = np.fromfile('" + dir.file("ours.f32") + "', np.float32).reshape(b.shape)\n"
        "out.append(float(np.abs(o.astype(np.float64) - b).max()))\n",
        {});
    // A script that yields no number counts as a huge difference, so the comparison fails instead
    // of passing unnoticed.
    return r.empty() ? 1e9 : r[0];
}

TEST(Resize, LinearAndAreaMatchOpenCv) {
    const typed_image<float> image = randomImage(97, 61, 2);
    // Neither ratio is whole: one call shrinks and the next enlarges, so both directions of
    // interpolation are covered.
    EXPECT_LT(compareWithOpenCv(image, resizeLinear(image, 50, 33),
                                "cv2.resize(a, (50, 33), interpolation=cv2.INTER_LINEAR)"), 1e-3);
    EXPECT_LT(compareWithOpenCv(image, resizeLinear(image, 150, 90),
                                "cv2.resize(a, (150, 90), interpolation=cv2.INTER_LINEAR)"), 1e-3);
    const typed_image<float> even = randomImage(96, 60, 1);
    // 96 / 32 and 60 / 20 are both 3, so each output is the mean of a whole 3 x 3 block. The next
    // case has ratios 2.425 and 2.44, where border samples count in part.
    EXPECT_LT(compareWithOpenCv(even, resizeArea(even, 32, 20), "cv2.resize(a, (32, 20), interpolation=cv2.INTER_AREA)"),
              1e-3);
    EXPECT_LT(compareWithOpenCv(image, resizeArea(image, 40, 25), "cv2.resize(a, (40, 25), interpolation=cv2.INTER_AREA)"),
              1e-3);
}

TEST(Resize, IntegerTypesDownscaleAndEmptyImages) {
    typed_image<uint8_t> image(5, 3, 1);
    // The 99s and 7s lie in the cropped column and row; if one leaked into a mean, the values
    // below would change. The two blocks sum to 510 and 100.
    const uint8_t values[15] = {0, 255, 10, 20, 99, 255, 0, 30, 40, 99, 7, 7, 7, 7, 99};
    std::memcpy(image.data, values, 15);
    const any_image reduced = downscale(image, 2);  // cropped to 4 x 2, then 2 x 2 means
    ASSERT_EQ(reduced.width, 2u);
    ASSERT_EQ(reduced.height, 1u);
    EXPECT_EQ(static_cast<const uint8_t*>(reduced.data)[0], 128);  // 127.5 rounded to nearest
    EXPECT_EQ(static_cast<const uint8_t*>(reduced.data)[1], 25);
    const any_image linear = resizeLinear(image, 9, 3);
    EXPECT_EQ(linear.type, DT_UINT8);
    EXPECT_TRUE(resizeLinear(any_image(), 4, 4).empty());
    // 5 / 8 and 3 / 8 are 0 in whole numbers, so no full block is left and the result is empty,
    // not an error.
    EXPECT_TRUE(downscale(image, 8).empty());
    EXPECT_THROW(downscale(image, 0), std::runtime_error);
}

TEST(GaussianSmoothing, MatchesOpenCvWithReplicatedBorders) {
    const typed_image<float> image = randomImage(80, 50, 1);
    EXPECT_LT(compareWithOpenCv(image, smoothGaussian(image, 7, 1.3),
                                "cv2.GaussianBlur(a, (7, 7), 1.3, borderType=cv2.BORDER_REPLICATE)"), 1e-3);
    // Size 0 derives the kernel from sigma; the reference has 9 taps, four sigma on each side of
    // the centre.
    EXPECT_LT(compareWithOpenCv(image, smoothGaussian(image, 0, 1.0),
                                "cv2.GaussianBlur(a, (9, 9), 1.0, borderType=cv2.BORDER_REPLICATE)"), 1e-3);
    // An even size has no centre sample and is refused.
    EXPECT_THROW(smoothGaussian(image, 4, 1.0), std::runtime_error);
    typed_image<uint16_t> wide(10, 10, 1);
    // The largest value is 99 * 600 = 59400, which still fits in 16 bits.
    for (uint64_t i = 0; i < 100; ++i) static_cast<uint16_t*>(wide.data)[i] = uint16_t(i * 600);
    EXPECT_EQ(smoothGaussian(wide, 3, 0.8).type, DT_UINT16);
}

}  // namespace
