/*
 * Checks two in-place selections against std::sort: a median for small sample sets and the
 * selection of an arbitrary rank with an optional stride. The expected order is always taken from
 * a separate copy, because selection may rearrange its buffer. Besides the returned value, the
 * tests pin down the partition left behind, the untouched elements between strided samples, and
 * termination on equal or unordered input.
 */
#include "image/filters/rank_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

TEST(RankSelection, MedianOfSmallSets) {
    std::vector<int> v;
    // The vector is still empty, so a count of 0 has to be answered without reading a sample.
    EXPECT_EQ(medianOfSamples(v.data(), 0), 0);
    v = {9, 2};
    EXPECT_EQ(medianOfSamples(v.data(), 2), 9);
    v = {5, 1, 3, 2};
    EXPECT_EQ(medianOfSamples(v.data(), 4), 3);
    // Every count up to 14 against a sort of the first odd number of samples.
    std::mt19937 rng(5);
    for (uint64_t n = 1; n <= 14; ++n)
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<int16_t> s(n);
            for (auto& x : s) x = int16_t(int(rng() % 21) - 10);
            // An even count drops its last sample: n = 4 gives 5 / 2 * 2 - 1 = 3 samples, n = 14
            // gives 13.
            std::vector<int16_t> sorted(s.begin(), s.begin() + long((n + 1) / 2 * 2 - 1));
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(medianOfSamples(s.data(), n), sorted[sorted.size() / 2]) << "n " << n;
        }
}

TEST(RankSelection, SelectsEveryRankAndPartitions) {
    std::mt19937 rng(11);
    for (uint64_t count : {1u, 2u, 5u, 6u, 24u, 25u, 26u, 137u, 1000u})
        for (int trial = 0; trial < 5; ++trial) {
            std::vector<double> values(count);
            // The last trial draws from only three values, which fills the larger arrays with
            // duplicates.
            for (auto& x : values) x = double(int(rng() % (trial == 4 ? 3 : 1000)));
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // Counts up to 26 step by 1 and so try every rank; 1000 steps by 58, from rank 0 to
            // 986.
            for (uint64_t rank = 0; rank < count; rank += std::max<uint64_t>(1, count / 17)) {
                std::vector<double> work = values;
                ASSERT_EQ(selectRank(work.data(), count, rank, 1), sorted[rank]);
                EXPECT_EQ(work[rank], sorted[rank]);
                // Everything before the rank is no greater and everything after it no smaller, but
                // neither side has to be sorted.
                for (uint64_t i = 0; i < rank; ++i) EXPECT_LE(work[i], work[rank]);
                for (uint64_t i = rank + 1; i < count; ++i) EXPECT_GE(work[i], work[rank]);
            }
        }
    std::vector<float> equal(50, 3.5f);
    EXPECT_EQ(selectRank(equal.data(), 50, 37, 1), 3.5f);
}

TEST(RankSelection, StridesSignednessAndHalves) {
    // Every third element takes part; the others stay where they are.
    std::vector<int32_t> strided;
    for (int i = 0; i < 60; ++i) strided.push_back(i % 3 == 0 ? 1000 - i : -7);
    // The count is the number of samples taking part, not the array length: 20 samples at stride 3
    // span 60 elements, and the smallest is at index 57.
    EXPECT_EQ(selectRank(strided.data(), 20, 0, 3), 1000 - 57);
    for (int i = 0; i < 60; ++i)
        if (i % 3) {
            EXPECT_EQ(strided[uint64_t(i)], -7);
        }

    // 250 read as a signed byte would be -6 and make the median 5; the signed set below would
    // likewise give 5 if -6 were read as 250.
    std::vector<uint8_t> u = {250, 5, 9};
    EXPECT_EQ(medianOfSamples(u.data(), 3), 9);
    std::vector<int8_t> s = {-6, 5, 1};
    EXPECT_EQ(medianOfSamples(s.data(), 3), 1);
    std::vector<half> h = {half(-2.0f), half(1.0f), half(0.5f), half(-0.25f), half(3.0f)};
    EXPECT_EQ(float(medianOfSamples(h.data(), 5)), 0.5f);
    std::vector<half> many;
    for (int i = 0; i < 31; ++i) many.push_back(half(float(15 - i)));
    EXPECT_EQ(float(selectRank(many.data(), 31, 0, 1)), -15.0f);

    // NaNs make no order, but the selection still ends.
    std::vector<float> withNaN(40, std::numeric_limits<float>::quiet_NaN());
    withNaN[7] = 1.0f;
    // The results are not compared with anything; the calls only have to return. The second one
    // starts from the order the first one left.
    selectRank(withNaN.data(), 40, 20, 1);
    selectRank(withNaN.data(), 40, 0, 1);
}

// The byte medians of the large filter windows: lower medians for every small count, whatever the stride.
TEST(RankSelection, ByteWindowsGiveTheLowerMedianAtAnyStride) {
    std::mt19937 random(11);
    for (std::uint64_t n : {1, 3, 4, 6, 7, 8, 9, 25, 49}) {
        for (std::uint64_t stride : {1, 3, 7}) {
            std::vector<std::uint8_t> values(n);
            for (auto& v : values) v = static_cast<std::uint8_t>(random() % 256);
            std::vector<std::uint8_t> window(n * stride, 0xEE);
            for (std::uint64_t i = 0; i < n; ++i) window[i * stride] = values[i];
            std::vector<std::uint8_t> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // For an even count this is the lower of the two middle ranks, 1 for n = 4, with all
            // samples taking part.
            const std::uint64_t k = (n - 1) / 2;
            EXPECT_EQ(selectRank(window.data(), n, k, stride), sorted[k]) << n << " " << stride;
            // Bytes between the strided samples are left alone.
            for (std::uint64_t i = 0; i < window.size(); ++i)
                if (i % stride != 0) { ASSERT_EQ(window[i], 0xEE); }
        }
    }
    std::vector<std::uint8_t> equal(31, 200);
    // The buffer can be reused for every rank, since any rearrangement of equal values looks the
    // same.
    for (std::uint64_t k = 0; k < equal.size(); ++k) EXPECT_EQ(selectRank(equal.data(), 31, k, 1), 200);
}
