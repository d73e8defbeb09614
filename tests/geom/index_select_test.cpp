// The index quickselect, the bounds of turned rectangles and the homography search with a caller's generator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "geom/index_select.h"
#include "geom/planar_transform.h"
#include "geom/rotated_rect.h"

namespace {

TEST(IndexSelect, PartitionsAroundTheRequestedRank) {
    std::mt19937 random(5);
    for (const uint64_t n : {0u, 1u, 2u, 3u, 10u, 257u}) {
        std::vector<float> keys(n);
        for (float& k : keys) k = float(random() % 20);  // many equal keys
        // For n = 0 this loop does not run, so the selection is only called with a rank below n.
        for (uint64_t d = 0; d < n; ++d) {
            std::vector<int32_t> order(n);
            std::iota(order.begin(), order.end(), 0);
            geom::selectSmallestIndices(keys.data(), order.data(), n, d);
            std::vector<int32_t> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], int32_t(i));  // a permutation
            std::vector<float> ranked = keys;
            // The standard library supplies the expected key at rank d. Keys are compared and not
            // indices, because equal keys may appear in any order.
            std::nth_element(ranked.begin(), ranked.begin() + int64_t(d), ranked.end());
            ASSERT_EQ(keys[size_t(order[d])], ranked[d]);
            for (uint64_t i = 0; i < d; ++i) ASSERT_LE(keys[size_t(order[i])], keys[size_t(order[d])]);
            for (uint64_t i = d + 1; i < n; ++i) ASSERT_GE(keys[size_t(order[i])], keys[size_t(order[d])]);
        }
    }
    // A NaN key ends the selection all the same.
    std::vector<float> nan = {3, NAN, 1, 2, NAN, 0};
    std::vector<uint32_t> order = {0, 1, 2, 3, 4, 5};
    // NaN compares false with everything, which can upset a partition loop's stop condition. Only
    // the return of the call is tested, not the resulting order.
    geom::selectSmallestIndices(nan.data(), order.data(), 6, 2);
}

TEST(RotatedRectBounds, BoxOfTheTurnedCorners) {
    // In row-major order this maps (x, y) to (-y, x), a quarter turn. The half sizes 2 and 1 swap,
    // so the box is 10 +- 1 by 20 +- 2.
    const double quarter[4] = {0, -1, 1, 0};
    const bbox2<double> box = geom::rotatedRectBounds(quarter, {10, 20}, {4, 2});
    EXPECT_DOUBLE_EQ(box.x0, 9);
    EXPECT_DOUBLE_EQ(box.x1, 11);
    EXPECT_DOUBLE_EQ(box.y0, 18);
    EXPECT_DOUBLE_EQ(box.y1, 22);
    EXPECT_TRUE(geom::rotatedRectBounds(quarter, {10, 20}, {0, 0}).isEmpty());
}

TEST(SeededHomography, OneGeneratorSeedGivesOneModel) {
    std::vector<vector2<double>> src, dst;
    std::mt19937 random(9);
    for (int i = 0; i < 60; ++i) {
        const double x = random() % 500, y = random() % 400;
        src.emplace_back(x, y);
        // The divisor is at least 1, since x and y are not negative.
        const double w = 0.0002 * x + 0.0001 * y + 1;
        dst.emplace_back((1.1 * x + 0.1 * y + 5) / w, (-0.05 * x + 0.95 * y - 3) / w);
        if (i % 5 == 0) dst.back().x += 40;  // outliers
    }
    matrix3x3<double> a, b;
    // Two generators with equal seeds are needed: a shared one would have moved on after the first
    // search.
    std::minstd_rand ga(1), gb(1);
    const uint64_t na = geom::findHomographyRansac(a, src.data(), dst.data(), src.size(), nullptr, 2.0, 0.99, ga);
    const uint64_t nb = geom::findHomographyRansac(b, src.data(), dst.data(), src.size(), nullptr, 2.0, 0.99, gb);
    // Every fifth of the 60 points is shifted by 40, far beyond the threshold of 2, so 12 drop out
    // and 48 remain.
    EXPECT_EQ(na, 48u);
    EXPECT_EQ(nb, na);
    EXPECT_TRUE(a == b);
}

}  // namespace
