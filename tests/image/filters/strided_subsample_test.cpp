/*
 * Checks that subsampling keeps the samples whose column and row are multiples of the step,
 * starting at 0, for several element types and degenerate arguments.
 */
#include "image/filters/strided_subsample.h"

#include <gtest/gtest.h>

TEST(StridedSubsample, KeepsEveryStepthSample) {
    std::vector<float> src(5 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
    std::vector<float> dst(3 * 2, -1);
    // With step 2, columns 0, 2, 4 of rows 0 and 2 remain, so 5x3 becomes 3x2.
    subsampleEvery(src.data(), 5, dst.data(), 3, 5, 3, 2);
    EXPECT_EQ(dst, (std::vector<float>{0, 2, 4, 10, 12, 14}));
    std::vector<uint8_t> bytes(7 * 4), out(7 * 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 3);
    EXPECT_EQ(subsampleEverySerial(bytes.data(), 7, out.data(), 7, 7, 4, 1), 7u);
    EXPECT_EQ(out, bytes);
    std::vector<int32_t> ints = {1, 2, 3, 4, 5, 6, 7, 8, 9}, intOut(1, 0);
    subsampleEvery(ints.data(), 3, intOut.data(), 1, 3, 3, 3);
    EXPECT_EQ(intOut[0], 1);
    EXPECT_EQ(subsampleEverySerial(ints.data(), 3, intOut.data(), 1, 0, 3, 2), 0u);
    EXPECT_THROW(subsampleEvery(ints.data(), 3, intOut.data(), 1, 3, 3, 0), std::runtime_error);
}
