/*
 * Checks the strided vector kernels against results worked out by hand or by plain loops, covering
 * zero and negative strides, empty counts and the alignments that the SSE2 code meets.
 */
#include "geom/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(VectorKernels, AxpyWithZeroAlphaIgnoresNotANumber) {
    double x[5] = {NAN, NAN, NAN, NAN, NAN};
    double y[5] = {1, 2, 3, 4, 5};
    // A zero factor must leave y alone without letting x in, since 0 * NaN is NaN. A NaN factor is
    // not zero and must spread.
    geom::vecAxpy(5, x, 1, y, 1, 0.0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], i + 1.0);
    double xs[3] = {1, 1, 1};
    geom::vecAxpy(3, xs, 1, y, 1, NAN);
    EXPECT_TRUE(std::isnan(y[0]));
}

TEST(VectorKernels, StridedAxpyTouchesExactlyTheStridedElements) {
    std::vector<double> x(20), y(24, 0.0);
    for (int i = 0; i < 20; ++i) x[i] = i + 1;
    geom::vecAxpy(7, x.data(), 2, y.data(), 3, 2.0);
    for (int i = 0; i < 24; ++i) {
        // Seven steps of 3 end at y[18]. For i = 6 the source is x[4] = 5, so 10 is expected; the
        // gaps stay 0.
        const double expected = (i % 3 == 0 && i <= 18) ? 2.0 * x[2 * (i / 3)] : 0.0;
        EXPECT_EQ(y[i], expected) << i;
    }
}

TEST(VectorKernels, NegativeStrideWalksFromTheFarEnd) {
    const double x[3] = {1, 2, 3};
    double y[3] = {0, 0, 0};
    // A negative stride starts at the last element, so x is read as 3, 2, 1.
    geom::vecCopy(3, x, -1, y, 1);
    EXPECT_EQ(y[0], 3.0);
    EXPECT_EQ(y[1], 2.0);
    EXPECT_EQ(y[2], 1.0);

    double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    geom::vecSwap(3, a, 1, b, -1);
    EXPECT_EQ(a[0], 6.0);
    EXPECT_EQ(a[2], 4.0);
    EXPECT_EQ(b[0], 3.0);
    EXPECT_EQ(geom::vecDot(3, x, -1, x, 1), 3.0 + 4.0 + 3.0);
}

TEST(VectorKernels, ScaleAndEmptyCounts) {
    double x[6] = {1, 2, 3, 4, 5, 6};
    // A stride of zero or below makes scaling do nothing, unlike copy and swap.
    geom::vecScale(6, x, 0, 5.0);
    geom::vecScale(6, x, -1, 5.0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(x[i], i + 1.0);
    geom::vecScale(3, x, 2, 2.0);
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(x[1], 2.0);
    EXPECT_EQ(x[4], 10.0);
    EXPECT_EQ(geom::vecDot(0, x, 1, x, 1), 0.0);
    geom::vecCopy(0, x, 1, x + 1, 1);
    EXPECT_EQ(x[1], 2.0);
}

// The SSE2 kernels agree with plain loops for every length and every relative alignment.
TEST(VectorKernels, UnitStrideKernelsMatchPlainLoops) {
    alignas(16) double xs[40], ys[40];
    for (int offX = 0; offX < 2; ++offX) {
        for (int offY = 0; offY < 2; ++offY) {
            for (int n = 0; n <= 19; ++n) {
                // Refilled each round because the axpy below changes ys. The values are small
                // multiples of 1/8, so sums and products are exact and can be compared for
                // equality.
                for (int i = 0; i < 40; ++i) {
                    xs[i] = 0.5 + i * 0.25;
                    ys[i] = 3.0 - i * 0.125;
                }
                const double* x = xs + offX;
                double* y = ys + offY;
                double plain = 0.0;
                for (int i = 0; i < n; ++i) plain += x[i] * y[i];
                EXPECT_NEAR(geom::vecDot(n, x, 1, y, 1), plain, 1e-12) << n;
                EXPECT_NEAR(geom::vecDotSse2(n, x, y), plain, 1e-12) << n;

                // One element beyond n is kept to show that the kernel does not write past the
                // end.
                std::vector<double> expected(y, y + n + 1);
                for (int i = 0; i < n; ++i) expected[i] += 1.5 * x[i];
                geom::vecAxpy(n, x, 1, y, 1, 1.5);
                for (int i = 0; i <= n; ++i) EXPECT_EQ(y[i], expected[i]) << n << " " << i;
            }
        }
    }
}

}  // namespace
