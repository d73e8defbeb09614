/*
 * Checks the fixed and the mean-adaptive threshold, both of which write 255 for a sample strictly
 * above its level and 0 otherwise. The adaptive results are compared with OpenCV on one noisy
 * gradient, with the outputs of all cases returned as one string. Hand-made rows cover flat input,
 * unusual block sizes and writing in place.
 */
#include "image/filters/threshold.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "image/kernel_reference.h"

TEST(Threshold, FixedLevelIsStrict) {
    std::vector<uint8_t> row = {0, 126, 127, 128, 255};
    std::vector<uint8_t> out(5);
    thresholdU8(row.data(), 5, out.data(), 5, 5, 1, 127);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 255}));
    // A level of -1 lies below every 8-bit value and 255 is exceeded by none, so these levels give
    // all 255 and all 0. The second call also works in place.
    thresholdU8(row.data(), 5, out.data(), 5, 5, 1, -1);
    EXPECT_EQ(out, (std::vector<uint8_t>(5, 255)));
    thresholdU8(row.data(), 5, row.data(), 5, 5, 1, 255);
    EXPECT_EQ(row, (std::vector<uint8_t>(5, 0)));
}

// OpenCV's mean-adaptive threshold compares with the rounded box mean over replicated borders in the same
// way: for odd block sizes within the image the two agree byte for byte.
TEST(Threshold, AdaptiveMeanMatchesOpencv) {
    const uint64_t w = 61, h = 37;
    std::vector<uint8_t> src(w * h);
    std::mt19937 rng(9);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            src[y * w + x] = uint8_t((x * 4 + y * 3 + rng() % 40) % 256);
    const struct {
        int block, offset;
    } cases[] = {{13, -4}, {35, 10}, {3, 0}, {5, 7}};
    // The shape is written out in the script and must stay equal to h and w above.
    std::string script = "src = np.frombuffer(blobs[0], dtype=np.uint8).reshape(37, 61)\n"
                         "out = b''\n";
    for (const auto& c : cases)
        script += "out += cv2.adaptiveThreshold(src, 255, cv2.ADAPTIVE_THRESH_MEAN_C, cv2.THRESH_BINARY, " +
                  std::to_string(c.block) + ", " + std::to_string(c.offset) + ").tobytes()\n";
    script += "result = out\n";
    const std::string expected = kernel_test::runPythonOnBlobs(script, {kernel_test::toBlob(src)});
    ASSERT_EQ(expected.size(), std::size(cases) * w * h);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The threshold writes only 0 or 255, so a pixel left at 1 would show as unwritten.
        std::vector<uint8_t> out(w * h, 1);
        adaptiveThresholdMeanU8(src.data(), w, out.data(), w, w, h, cases[i].block, cases[i].offset);
        EXPECT_EQ(std::string(out.begin(), out.end()), expected.substr(i * w * h, w * h)) << cases[i].block;
    }
}

TEST(Threshold, AdaptiveEdgeCases) {
    std::vector<uint8_t> flat(20, 90), out(20, 1);
    // The offset is subtracted from the mean: 90 > 90 - 1 holds everywhere, while with offset 0
    // below, 90 > 90 fails.
    adaptiveThresholdMeanU8(flat.data(), 5, out.data(), 5, 5, 4, 7, 1);
    EXPECT_EQ(out, std::vector<uint8_t>(20, 255));
    adaptiveThresholdMeanU8(flat.data(), 5, out.data(), 5, 5, 4, 1, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(20, 0));
    // A block larger than the image: the mean is the source itself, as for block size 1.
    std::vector<uint8_t> ramp = {0, 50, 100, 150, 200, 250};
    std::vector<uint8_t> big(6, 1), one(6, 1);
    adaptiveThresholdMeanU8(ramp.data(), 6, big.data(), 6, 6, 1, 9, 1);
    adaptiveThresholdMeanU8(ramp.data(), 6, one.data(), 6, 6, 1, 1, 1);
    EXPECT_EQ(big, one);
    std::vector<uint8_t> untouched(20, 1);
    // Even and negative block sizes leave the destination as it was, without an exception.
    adaptiveThresholdMeanU8(flat.data(), 5, untouched.data(), 5, 5, 4, 4, 1);
    adaptiveThresholdMeanU8(flat.data(), 5, untouched.data(), 5, 5, 4, -3, 1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(20, 1));
    // In place, three equal rows: only the last column lies above its mean.
    std::vector<uint8_t> rows;
    for (int y = 0; y < 3; ++y)
        rows.insert(rows.end(), ramp.begin(), ramp.end());
    // The last column has the mean (200 + 250 + 250) / 3, about 233, which 250 exceeds. Columns 1
    // to 4 equal their means, and column 0 lies below its own.
    adaptiveThresholdMeanU8(rows.data(), 6, rows.data(), 6, 6, 3, 3, 0);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::vector<uint8_t>(rows.begin() + 6 * y, rows.begin() + 6 * y + 6),
                  (std::vector<uint8_t>{0, 0, 0, 0, 0, 255}));
    EXPECT_THROW(adaptiveThresholdMeanU8(ramp.data(), 6, ramp.data(), 6, 0, 1, 3, 0), empty_image);
}
