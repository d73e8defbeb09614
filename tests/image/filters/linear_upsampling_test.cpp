/*
 * Checks upsampling that puts the midpoints between neighbouring samples, turning n samples into
 * 2n - 1, and a row-by-row product. The parallel and serial versions must agree exactly.
 */
#include "image/filters/linear_upsampling.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

TEST(LinearUpsampling, TwoByTwoGridAndSerialAgreement) {
    const float src[4] = {1, 3, 5, 11};
    std::vector<float> dst(9, -1);
    upsample2xLinear(src, 2, dst.data(), 3, 2, 2);
    // The centre averages all four samples: (1 + 3 + 5 + 11) / 4 = 5.
    EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, 3, 5, 7, 5, 8, 11}));

    std::vector<float> big(37 * 21);
    std::mt19937 rng(2);
    for (float& v : big)
        v = float(rng() % 1000) / 7.0f;
    const uint64_t w = 37, h = 21, dw = 2 * w - 1, dh = 2 * h - 1;
    std::vector<float> a(dw * dh), b(dw * dh);
    upsample2xLinear(big.data(), w, a.data(), dw, w, h);
    upsample2xLinearSerial(big.data(), w, b.data(), dw, w, h);
    EXPECT_EQ(a, b);

    std::vector<float> column(3, 0);
    const float one[2] = {4, 8};
    // A width of 1 has no horizontal neighbour, so interpolation runs vertically alone.
    upsample2xLinear(one, 1, column.data(), 1, 1, 2);
    EXPECT_EQ(column, (std::vector<float>{4, 6, 8}));
    std::vector<float> row(5, 0);
    const float three[3] = {0, 2, 4};
    upsample2xLinearSerial(three, 3, row.data(), 5, 3, 1);
    EXPECT_EQ(row, (std::vector<float>{0, 1, 2, 3, 4}));
}

TEST(LinearUpsampling, ProductOfRowsInPlace) {
    std::vector<float> a = {1, 2, 3, 99, 4, 5, 6, 99};
    const std::vector<float> b = {2, 2, 2, 0.5f, 0.5f, 0.5f};
    // The strides differ, 4 against 3, and the 99s in the padding must survive although a is also
    // the destination.
    multiplyRows(a.data(), 4, b.data(), 3, a.data(), 4, 3, 2);
    EXPECT_EQ(a, (std::vector<float>{2, 4, 6, 99, 2, 2.5f, 3, 99}));
    multiplyRows(a.data(), 4, a.data(), 4, a.data(), 4, 3, 1);
    EXPECT_EQ(a[2], 36.0f);
}
