/*
 * Checks a sliding-window mean and sum with replicated borders on uint8, uint16, int32 and float32
 * images. Two helpers turn sample lists into images and back, so that expected results can be
 * written as plain vectors. One test runs a Python script once over several sources and then reads
 * its outputs in the same nested order, so script and loops have to change together. The others
 * use small cases worked out by hand for rounding, clamped sums, unchanged copies, refused input
 * and filtering in place.
 */
#include "image/filters/box_filter.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "image/array_reference.h"

using image_test::PyArray;
using image_test::randomImage;
using image_test::sameSamples;

namespace {

// Writes the samples in one run through data, so the rows must follow each other without a gap,
// and values may hold at most w * h * c entries, row by row with channels interleaved.
template <class T> any_image imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// Reads through row(y), so row padding stays out of the result; in a one-channel image sample (x,
// y) lands at y * width + x.
template <class T> std::vector<T> samplesOf(const any_image& image) {
    typed_image<T> view(image);
    std::vector<T> out;
    for (uint64_t y = 0; y < view.height; ++y)
        for (uint64_t j = 0; j < view.width * view.channels; ++j) out.push_back(view.row(y)[j]);
    return out;
}

// Samples kept small enough that window sums of int32 images stay in range.
any_image moderateInt32(uint64_t w, uint64_t h, uint64_t c, uint32_t seed) {
    any_image image = randomImage(w, h, c, DT_INT32, seed);
    typed_image<int32_t> view(image);
    // Remainders keep their sign and stay within 999999 of zero. The largest window used, 13x9,
    // has 117 samples, so a sum reaches at most 116999883 and int32 clamping plays no part in
    // these cases.
    for (uint64_t i = 0; i < w * h * c; ++i) view.row(0)[i] %= 1000000;
    return image;
}

}  // namespace

// uint8 and uint16 means against OpenCV's replicated-border box filter; int32 means and sums of every type
// against window sums formed exactly in numpy; float32 means within rounding of single-precision steps.
TEST(BoxFilter, MatchesReferences) {
    // Must hold the same windows in the same order as shapes in the script. The last is as large
    // as the image, so only the centre pixel's window stays inside the borders.
    const int32_t shapes[][2] = {{3, 3}, {5, 1}, {1, 7}, {7, 5}, {13, 9}};
    std::vector<any_image> sources = {randomImage(13, 9, 1, DT_UINT8, 1), randomImage(13, 9, 3, DT_UINT8, 2),
                                      randomImage(13, 9, 2, DT_UINT16, 3), moderateInt32(13, 9, 1, 4),
                                      randomImage(13, 9, 3, DT_FLOAT32, 5)};
    std::vector<PyArray> inputs;
    for (const any_image& s : sources) inputs.push_back(image_test::toPyArray(s));
    // Pads by the window radius with edge samples and adds shifted copies in int64 or float64, so
    // that nothing overflows before the clip to the sample type. The int32 mean adds 0.5 and takes
    // the floor: -8.33 becomes -7.83 and then -8.
    const std::string script = R"(
import cv2
shapes = [(3, 3), (5, 1), (1, 7), (7, 5), (13, 9)]
def window_sums(a, kx, ky):
    rx, ry = (kx - 1) // 2, (ky - 1) // 2
    wide = np.float64 if a.dtype == np.float32 else np.int64
    p = np.pad(a.astype(wide), ((ry, ry), (rx, rx), (0, 0)), mode='edge')
    s = np.zeros(a.shape, dtype=wide)
    for dy in range(ky):
        for dx in range(kx):
            s += p[dy:dy + a.shape[0], dx:dx + a.shape[1], :]
    return s
for a in inputs:
    info = np.iinfo(a.dtype) if a.dtype != np.float32 else None
    for kx, ky in shapes:
        s = window_sums(a, kx, ky)
        if a.dtype in (np.uint8, np.uint16):
            m = cv2.blur(a, (kx, ky), borderType=cv2.BORDER_REPLICATE).reshape(a.shape)
        elif a.dtype == np.int32:
            m = np.floor(s.astype(np.float64) * (1.0 / (kx * ky)) + 0.5).astype(np.int32)
        else:
            m = (s * (1.0 / (kx * ky))).astype(np.float32)
        outputs.append(m)
        if info is not None:
            outputs.append(np.clip(s, info.min, info.max).astype(a.dtype))
        else:
            outputs.append(s.astype(np.float32))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, inputs);
    // Steps through the script's outputs two per case, mean before sum: 5 sources times 5 windows
    // give 50 arrays.
    size_t next = 0;
    for (const any_image& source : sources) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(testing::Message() << "type " << source.type << " channels " << source.channels
                                            << " window " << shape[0] << "x" << shape[1]);
            const any_image mean = boxFilter(source, shape, true);
            const any_image sum = boxFilter(source, shape, false);
            const any_image expectedMean = image_test::fromPyArray(expected[next++]);
            const any_image expectedSum = image_test::fromPyArray(expected[next++]);
            if (source.type == DT_FLOAT32) {
                const std::vector<float> a = samplesOf<float>(expectedMean), b = samplesOf<float>(mean);
                const std::vector<float> c = samplesOf<float>(expectedSum), d = samplesOf<float>(sum);
                ASSERT_EQ(a.size(), b.size());
                for (size_t i = 0; i < a.size(); ++i) {
                    // The tolerance is relative with a floor of 1e-5 near zero: a reference of 100
                    // allows a difference of 0.00101.
                    EXPECT_NEAR(a[i], b[i], 1e-5 * (1 + std::fabs(a[i])));
                    EXPECT_NEAR(c[i], d[i], 1e-5 * (1 + std::fabs(c[i])));
                }
            } else {
                EXPECT_TRUE(sameSamples(expectedMean, mean));
                EXPECT_TRUE(sameSamples(expectedSum, sum));
            }
        }
    }
}

TEST(BoxFilter, SpotAndCornerValues) {
    std::vector<uint8_t> spot(25, 0);
    spot[2 * 5 + 2] = 255;
    const std::vector<uint8_t> mean = samplesOf<uint8_t>(boxFilter(imageOf<uint8_t>(5, 5, 1, spot), 3, true));
    // A 3x3 window holds the spot only if its centre is at most one step away in x and y. The mean
    // there is 255 / 9 = 28.33, rounded to 28.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(mean[y * 5 + x], (std::abs(x - 2) <= 1 && std::abs(y - 2) <= 1) ? 28 : 0);

    // Edge samples count several times at a corner: (4 p00 + 2 p10 + 2 p01 + p11) / 9.
    const any_image corner = imageOf<int32_t>(3, 3, 1, {90, 9, 0, 18, 900, 0, 0, 0, 0});
    // 360 + 18 + 36 + 900 = 1314.
    EXPECT_EQ(samplesOf<int32_t>(boxFilter(corner, 3, false))[0], 4 * 90 + 2 * 9 + 2 * 18 + 900);
    // Negative means round to nearest like positive ones: a constant -25 stays -25, -25 / 3 gives -8.
    const any_image negative = imageOf<int32_t>(3, 3, 1, {-25, -25, -25, -25, -25, -25, -25, -25, 200});
    // The window at (0, 0) reaches no further than x = 1 and y = 1, so the 200 at (2, 2) does not
    // enter. Adding 0.5 and truncating towards zero would give -24 here.
    EXPECT_EQ(samplesOf<int32_t>(boxFilter(negative, 3, true))[0], -25);
    const any_image small = imageOf<int32_t>(3, 1, 1, {-25, 0, 0});
    const int32_t row3[2] = {3, 1};
    EXPECT_EQ(samplesOf<int32_t>(boxFilter(small, row3, true))[1], -8);
}

TEST(BoxFilter, SumsSaturateInsteadOfWrapping) {
    const any_image bright = imageOf<uint8_t>(4, 4, 1, std::vector<uint8_t>(16, 255));
    // The sum of 9 * 255 = 2295 is held at 255; wrapping to 8 bits would leave 247.
    EXPECT_EQ(samplesOf<uint8_t>(boxFilter(bright, 3, false)), std::vector<uint8_t>(16, 255));
    const any_image white16 = imageOf<uint16_t>(4, 4, 1, std::vector<uint16_t>(16, 65535));
    EXPECT_EQ(samplesOf<uint16_t>(boxFilter(white16, 3, false)), std::vector<uint16_t>(16, 65535));
    const any_image low = imageOf<int32_t>(3, 3, 1, std::vector<int32_t>(9, -2000000000));
    // Clamping has to work at the lower end too: 9 * -2000000000 is far below INT32_MIN.
    EXPECT_EQ(samplesOf<int32_t>(boxFilter(low, 3, false)), std::vector<int32_t>(9, INT32_MIN));

    // A uint16 window of more than 32768 samples: its sums leave 32 bits and must not wrap.
    const any_image wide = imageOf<uint16_t>(201, 201, 1, std::vector<uint16_t>(201 * 201, 65535));
    // 40401 samples of 65535 add up to 2647679535, more than a signed 32-bit integer can hold.
    const std::vector<uint16_t> means = samplesOf<uint16_t>(boxFilter(wide, 201, true));
    EXPECT_EQ(means.front(), 65535);
    // At the centre the window covers the image exactly, while the first sample above depends on
    // replicated borders.
    EXPECT_EQ(means[100 * 201 + 100], 65535);
}

TEST(BoxFilter, CopiesRefusesAndWorksInPlace) {
    const any_image source = randomImage(6, 5, 2, DT_UINT16, 9);
    // A 1x1 window, one wider than the 6 columns, one taller than the 5 rows and one with a
    // negative side give the source back unchanged instead of failing.
    const int32_t copies[][2] = {{1, 1}, {7, 3}, {3, 7}, {-3, 3}};
    for (const auto& k : copies) EXPECT_TRUE(sameSamples(source, boxFilter(source, k, true)));
    const int32_t wide47[2] = {47, 1};
    EXPECT_TRUE(sameSamples(source, boxFilter(source, wide47, true)));

    // The catch block compares the message, which EXPECT_THROW cannot do; ADD_FAILURE reports a
    // call that returns normally.
    try {
        boxFilter(source, 4, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Kernel size must be odd");
    }
    // The unsupported type is reported before the kernel size.
    try {
        boxFilter(randomImage(3, 3, 1, DT_INT8, 1), 4, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported data type: 8i");
    }
    EXPECT_THROW(boxFilter(any_image(), 3, true), empty_image);

    any_image image = randomImage(17, 11, 3, DT_FLOAT32, 77);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::BGR));
    // Nonzero origins, like the BGR layout, show whether the result takes these properties over
    // from its source.
    image.origin_x = 40;
    image.origin_y = -8;
    const int32_t k[2] = {5, 3};
    const any_image separate = boxFilter(image, k, true);
    EXPECT_TRUE(separate.layout() == ChannelLayout::fromFormat(ChannelLayout::BGR));
    EXPECT_EQ(separate.origin_x, 40);
    EXPECT_EQ(separate.origin_y, -8);
    // The separate result has to be computed first, because this call overwrites image. A filter
    // that read back samples it had already replaced would give different values.
    boxFilter(image, image, k, true);
    EXPECT_TRUE(sameSamples(separate, image));
}
