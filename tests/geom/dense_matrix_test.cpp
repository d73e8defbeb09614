/*
 * Checks a column-major matrix with shared storage, and free functions for Gram products and fits
 * that work on plain arrays. The matrix tests follow one buffer through resizing, assignment and
 * detaching, then compare views, transposes, inverses and products with known values. The fitting
 * tests recompute Gram products by direct sums and recover the coefficients of exact polynomials.
 * Refusals are checked too: null data, a false return or an exception, depending on the function.
 */
#include "geom/dense_matrix.h"
#include "geom/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(DenseMatrix, ResizeAndShallowCopies) {
    geom::DenseMatrix a;
    EXPECT_EQ(a.data, nullptr);
    a.resize(2, 3);
    EXPECT_EQ(a.stride, 2u);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t r = 0; r < 2; ++r) a(r, c) = 10.0 * r + c;
    const double* before = a.data;
    // Asking for the size the matrix already has must keep both the buffer and its contents.
    a.resize(2, 3);
    EXPECT_EQ(a.data, before);
    EXPECT_EQ(a(1, 2), 12.0);

    geom::DenseMatrix b;
    b = a;
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(a.storage.useCount(), 2);
    b(0, 0) = 99.0;
    EXPECT_EQ(a(0, 0), 99.0);  // aliasing is the point of a shallow copy

    b.resize(4, 1);  // detaches b only
    EXPECT_EQ(b.stride, 4u);
    EXPECT_EQ(a.storage.useCount(), 1);
    EXPECT_EQ(a(1, 2), 12.0);
}

TEST(DenseMatrix, TransposeViewsAndInverse) {
    std::vector<double> elements(15, 0.0);
    // 2 x 3 with stride 5, column-major.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 2; ++r) elements[c * 5 + r] = 1 + r * 3 + c;
    const geom::DenseMatrix m = geom::DenseMatrix::fromView({2, 3, 5, elements.data()});
    // The copy is packed: the stride drops from the view's 5 to the row count 2. Element (1, 2)
    // comes from elements[2 * 5 + 1] = 1 + 3 + 2 = 6.
    EXPECT_EQ(m.stride, 2u);
    EXPECT_EQ(m(1, 2), 6.0);
    EXPECT_EQ(geom::DenseMatrix::fromView({2, 3, 5, nullptr}).data, nullptr);

    const geom::DenseMatrix t = geom::DenseMatrix::transposed(m);
    EXPECT_EQ(t.rows, 3u);
    EXPECT_EQ(t.cols, 2u);
    EXPECT_EQ(t.stride, 3u);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(t(c, r), m(r, c));

    // A 2 x 3 matrix has no inverse, which is reported by null data rather than by an exception.
    EXPECT_EQ(geom::DenseMatrix::inverse(m).data, nullptr);
    geom::DenseMatrix d;
    d.resize(2, 2);
    d(0, 0) = 2;
    d(0, 1) = 0;
    d(1, 0) = 0;
    d(1, 1) = 4;
    const geom::DenseMatrix di = geom::DenseMatrix::inverse(d);
    EXPECT_EQ(di(0, 0), 0.5);
    EXPECT_EQ(di(1, 1), 0.25);
    EXPECT_EQ(di(0, 1), 0.0);

    geom::DenseMatrix g;
    g.resize(3, 3);
    const double vals[9] = {4, -2, 1, 3, 6, -4, 2, 1, 8};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) g(r, c) = vals[3 * r + c];
    const geom::DenseMatrix gi = geom::DenseMatrix::inverse(g);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += g(r, k) * gi(k, c);
            EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-14);
        }
}

TEST(LeastSquares, GramProducts) {
    const double I[4] = {1, 0, 0, 1};
    double out[4];
    gramMatrixOfColumns(I, 2, out, 2, nullptr, 0, 2.0, 2, 2, 0);
    EXPECT_EQ(out[0], 2.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[3], 2.0);
    gramMatrixOfColumns(I, 2, out, 2, I, 2, 1.0, 2, 2, 2);
    for (double v : out) EXPECT_EQ(v, 0.0);

    // 5 x 3 with row stride 4, against a direct product; D as one column subtracted from each row.
    const double A[20] = {1, 2, 3, 0, -1, 4, 2, 0, 3, 3, -2, 0, 0.5, 1, 1, 0, 2, -3, 5, 0};
    const double col[5] = {1, -1, 0.5, 2, 0};
    double G[9], H[25];
    gramMatrixOfColumns(A, 4, G, 3, col, 1, 0.5, 3, 5, 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 5; ++k) s += (A[4 * k + i] - col[k]) * (A[4 * k + j] - col[k]);
            EXPECT_NEAR(G[3 * i + j], 0.5 * s, 1e-14);
        }
    // Products between the five rows instead of the three columns, so the result is 5 x 5 and its
    // stride is 5.
    gramMatrixOfRows(A, 4, H, 5, nullptr, 0, 1.0, 3, 5, 0);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            double s = 0.0;
            for (int c = 0; c < 3; ++c) s += A[4 * i + c] * A[4 * j + c];
            EXPECT_NEAR(H[5 * i + j], s, 1e-14);
        }
}

TEST(LeastSquares, PolynomialFit) {
    const double x[5] = {0, 1, 2, 3, 4};
    double y[5];
    for (int i = 0; i < 5; ++i) y[i] = 1 + 2 * x[i] + 3 * x[i] * x[i];
    double c[4] = {9, 9, 9, 9};
    ASSERT_TRUE(polynomialFit(x, y, nullptr, 5, c, 2));
    EXPECT_NEAR(c[0], 1.0, 1e-10);
    EXPECT_NEAR(c[1], 2.0, 1e-10);
    EXPECT_NEAR(c[2], 3.0, 1e-10);

    // Weights: a wild sample with a huge sigma barely moves the fit.
    const double sigma[5] = {0.1, 0.1, 1e6, 0.1, 0.1};
    double yw[5];
    for (int i = 0; i < 5; ++i) yw[i] = y[i];
    // y[2] goes from 17 to 1017, but its sigma is ten million times the others', so the leading
    // coefficient stays within 1e-6 of 3.
    yw[2] += 1000.0;
    ASSERT_TRUE(polynomialFit(x, yw, sigma, 5, c, 2));
    EXPECT_NEAR(c[2], 3.0, 1e-6);

    double keep[4] = {7, 7, 7, 7};
    // A cubic has four coefficients, which three samples cannot fix; nor can five samples at a
    // single x fix a parabola. On failure the output array must keep its old contents, the 7s.
    EXPECT_FALSE(polynomialFit(x, y, nullptr, 3, keep, 3));
    const double same[5] = {1, 1, 1, 1, 1};
    EXPECT_FALSE(polynomialFit(same, y, nullptr, 5, keep, 2));
    for (double v : keep) EXPECT_EQ(v, 7.0);
}

TEST(LeastSquares, LineFit) {
    double slope, intercept;
    lineFit({{0, 1}, {1, 3}, {2, 5}}, slope, intercept);
    EXPECT_NEAR(slope, 2.0, 1e-15);
    EXPECT_NEAR(intercept, 1.0, 1e-15);
}

TEST(DenseMatrix, ProductChecksDimensions) {
    geom::DenseMatrix a, b;
    a.resize(2, 3);
    b.resize(3, 1);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 3; ++c) a(r, c) = double(1 + r * 3 + c);
    b(0, 0) = 1.0;
    b(1, 0) = -1.0;
    b(2, 0) = 2.0;
    const geom::DenseMatrix c = a * b;
    ASSERT_EQ(c.rows, 2u);
    ASSERT_EQ(c.cols, 1u);
    EXPECT_EQ(c(0, 0), 1.0 - 2.0 + 6.0);
    EXPECT_EQ(c(1, 0), 4.0 - 5.0 + 12.0);
    try {
        (void)(b * b);
        FAIL() << "a 3x1 by 3x1 product must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "wrong matrix dimensions");
    }
}

}  // namespace
