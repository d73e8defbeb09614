/*
 * Checks corrections to image positions and the motion of a rolling shutter: a Fourier series of
 * offsets, a grid sampled from such a series, and a polynomial with twelve coefficients. Analytic
 * derivatives are compared with central differences, and inverses are checked by composing them
 * with the forward map. The grid's refinement test depends on the series, because
 * DistortionGrid::build samples a FourierCorrection and is judged by how closely its lookup
 * follows it.
 */
#include "camera/distortion_grid.h"
#include "camera/ebner_correction.h"
#include "camera/fourier_correction.h"
#include "camera/rolling_shutter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace {

// The extent is needed because offset scales positions by it, and resize must come before the fill
// since it sets the number of coefficients. The fixed seed keeps the series the same in each run.
FourierCorrection randomSeries(int rings, double amplitude, unsigned seed) {
    FourierCorrection f;
    f.extent = bbox2<double>(0.0, 0.0, 4000.0, 3000.0);
    f.resize(rings, false);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    for (double& c : f.coeffs) c = u(rng);
    return f;
}

TEST(FourierCorrection, RingLayoutAndSizes) {
    int a, b;
    // Only half of the 16 frequencies on the square ring are listed. The negated ones would add
    // nothing new, as cos(-t) = cos(t) and sin(-t) = -sin(t).
    const int ring2[8][2] = {{0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {2, -1}, {2, -2}, {1, -2}};
    for (int k = 0; k < 8; ++k) {
        FourierCorrection::frequency(2, k, a, b);
        EXPECT_EQ(a, ring2[k][0]);
        EXPECT_EQ(b, ring2[k][1]);
    }
    FourierCorrection f;
    EXPECT_FALSE(f.hasCoefficients());
    EXPECT_EQ(f.offset({10.0, 20.0}), vector2<double>(0.0, 0.0));
    double J[4];
    // The Jacobian belongs to the corrected position, not to the offset alone, so a series without
    // coefficients gives the identity instead of zeros.
    f.jacobian({1.0, 2.0}, J);
    EXPECT_EQ(J[0], 1.0);
    EXPECT_EQ(J[1], 0.0);
    EXPECT_EQ(J[2], 0.0);
    EXPECT_EQ(J[3], 1.0);
    f.resize(2, false);
    // Ring 1 has 4 frequencies and ring 2 has 8; each carries a cosine and a sine pair with x and
    // y parts, so 12 * 4 = 48.
    EXPECT_EQ(f.coeffs.size(), 48u);
    f.resize(2, true);
    // Leaving out the sine half of the last ring drops 8 pairs: 48 - 16 = 32.
    EXPECT_EQ(f.coeffs.size(), 32u);
    f.coeffs[3] = 7.0;
    // Shrinking keeps the leading coefficients, so the inner ring's values survive a change of
    // ring count.
    f.resize(1, false);
    ASSERT_EQ(f.coeffs.size(), 16u);
    EXPECT_EQ(f.coeffs[3], 7.0);
    f.clear();
    EXPECT_FALSE(f.hasCoefficients());
}

TEST(FourierCorrection, SingleTermsAndTruncatedRings) {
    FourierCorrection f;
    f.extent = bbox2<double>(100.0, 50.0, 300.0, 450.0);
    f.resize(1, false);
    // Ring 1, k = 2 is the frequency (1, 0): its cosine x coefficient sits at index 4.
    f.coeffs[4] = 0.5;
    for (double x : {100.0, 180.0, 260.0}) {
        // The extent maps to -pi to pi. For x = 100 this gives u = -pi and an offset of -0.5; for
        // x = 180 it gives u = -0.2 pi. The y position has no influence because the second
        // frequency is 0.
        const double u = (2.0 * (x - 100.0) / 200.0 - 1.0) * std::numbers::pi;
        const vector2<double> d = f.offset({x, 321.0});
        EXPECT_NEAR(d.x, 0.5 * std::cos(u), 1e-15);
        EXPECT_EQ(d.y, 0.0);
    }
    // A list that ends after the cosine half of ring 2 still evaluates its first ring's sines.
    FourierCorrection g;
    g.extent = f.extent;
    g.resize(2, true);
    // Ring 1 keeps its four cosine pairs at 0 to 7 and its sine pairs from 8 on, so the y part of
    // sine pair 1 is at 8 + 2 * 1 + 1 = 11.
    g.coeffs[8 + 3] = 0.25;  // ring 1 sine pair k = 1 (frequency (1, 1)), y coefficient
    const vector2<double> p(150.0, 200.0);
    const double u = (2.0 * (p.x - 100.0) / 200.0 - 1.0) * std::numbers::pi;
    const double v = (2.0 * (p.y - 50.0) / 400.0 - 1.0) * std::numbers::pi;
    EXPECT_NEAR(g.offset(p).y, 0.25 * std::sin(u + v), 1e-15);
}

TEST(FourierCorrection, InverseAndDerivatives) {
    const FourierCorrection f = randomSeries(3, 0.4, 5);
    for (const vector2<double>& p : {vector2<double>(10.0, 20.0), vector2<double>(2100.0, 1400.0),
                                     vector2<double>(3900.0, 2950.0)}) {
        EXPECT_LT((f.apply(f.invert(p)) - p).norm(), 1e-6);
        double J[4];
        std::vector<vector2<double>> dc;
        f.jacobian(p, J, &dc);
        const double h = 1e-3;
        const vector2<double> dx = (f.apply({p.x + h, p.y}) - f.apply({p.x - h, p.y})) / (2 * h);
        const vector2<double> dy = (f.apply({p.x, p.y + h}) - f.apply({p.x, p.y - h})) / (2 * h);
        // J is stored by rows: J[0] and J[1] are the derivatives of the corrected x by x and y,
        // J[2] and J[3] those of the corrected y.
        EXPECT_NEAR(J[0], dx.x, 1e-8);
        EXPECT_NEAR(J[2], dx.y, 1e-8);
        EXPECT_NEAR(J[1], dy.x, 1e-8);
        EXPECT_NEAR(J[3], dy.y, 1e-8);
        ASSERT_EQ(dc.size(), f.coeffs.size());
        // Index 0 lies in ring 1, 17 in the cosine half of ring 2, which starts at 16, and the
        // last one in the sine half of ring 3.
        for (std::size_t j : {std::size_t(0), std::size_t(17), f.coeffs.size() - 1}) {
            FourierCorrection g = f;
            // The offset is linear in its coefficients, so a full unit step gives the exact
            // derivative up to rounding and no small step is needed.
            g.coeffs[j] += 1.0;
            const vector2<double> d = g.offset(p) - f.offset(p);
            EXPECT_NEAR(dc[j].x, d.x, 1e-12) << j;
            EXPECT_NEAR(dc[j].y, d.y, 1e-12) << j;
        }
    }
}

TEST(RollingShutter, RowParameterMotionAndFlags) {
    const RollingShutter zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(zero.rotation, matrix3x3<double>::identity());
    // The parameter is 2 * row / height - 1, which runs from -1 at the top to 1 at the bottom.
    // With a height of 0 there is nothing to divide by and the row comes back unchanged.
    EXPECT_EQ(RollingShutter::rowParameter(3000, 0.0), -1.0);
    EXPECT_EQ(RollingShutter::rowParameter(3000, 1500.0), 0.0);
    EXPECT_EQ(RollingShutter::rowParameter(3000, 3000.0), 1.0);
    EXPECT_EQ(RollingShutter::rowParameter(0, 7.0), 7.0);

    const RollingShutter rs(vector3<double>(0.01, -0.02, 0.005), vector3<double>(0.3, -0.1, 0.05));
    EXPECT_FALSE(rs.isZero());
    for (double s : {-1.0, -0.3, 0.0, 0.8}) {
        matrix4x4<double> F, I, P;
        rs.forwardMatrix(s, F.data());
        rs.inverseMatrix(s, I.data());
        multiplyMatrix4x4(I.data(), F.data(), P.data());
        // In a 4 x 4 matrix stored in 16 elements the diagonal sits at 0, 5, 10 and 15, the
        // multiples of 5.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(P[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-15);
        const vector4<double> point(1.0, 2.0, 3.0, 1.0);
        const vector3<double> moved = rs.applyAt(point, s);
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(moved[r], F[4 * r] + 2 * F[4 * r + 1] + 3 * F[4 * r + 2] + F[4 * r + 3], 1e-14);
    }
    // Matrix and vector forms stay in step.
    const RollingShutter fromMatrix(rs.rotation, rs.translation);
    const RollingShutter again(fromMatrix.rotationVector, fromMatrix.translation);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(again.rotation[i], rs.rotation[i], 1e-15);
    RollingShutter inc;
    // Added to a zero motion, the increment must reproduce rs exactly.
    inc.addIncrement(rs.rotationVector, rs.translation);
    EXPECT_EQ(inc, rs);
    inc.clearTranslation();
    EXPECT_EQ(inc.translation, vector3<double>());
    EXPECT_EQ(inc.rotationVector, rs.rotationVector);

    // Rotation derivatives by the components of R, against differences.
    matrix3x3<double> dR[3];
    // The derivatives are by the components of the full rotation vector, taken at row parameter
    // 0.7, so the differences below vary the vector and keep the parameter fixed.
    rs.rotationDerivativesAt(0.7, dR);
    for (int k = 0; k < 3; ++k) {
        vector3<double> plus = rs.rotationVector, minus = rs.rotationVector;
        plus[k] += 1e-6;
        minus[k] -= 1e-6;
        const matrix3x3<double> a = RollingShutter(plus, {}).rotationAt(0.7);
        const matrix3x3<double> b = RollingShutter(minus, {}).rotationAt(0.7);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(dR[k][i], (a[i] - b[i]) / 2e-6, 1e-8);
    }

    // The starting values differ from the expected ones, so the test fails if an unsupported flag
    // such as 5 leaves the outputs untouched.
    bool enabled = true;
    int model = 9;
    fromShutterFlags(5, enabled, model);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(model, 0);
    fromShutterFlags(3, enabled, model);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(model, 3);
    EXPECT_EQ(shutterFlags(true, 7), 63);
    EXPECT_EQ(shutterFlags(true, 3), 3);
    EXPECT_EQ(shutterFlags(false, 3), 0);
}

TEST(DistortionGrid, LookupAtNodesCornersAndOutside) {
    DistortionGrid grid;
    EXPECT_TRUE(grid.isEmpty());
    EXPECT_NO_THROW(grid.requireEmpty());
    EXPECT_EQ(grid.offsetAt({5.0, 5.0}), vector2<double>(0.0, 0.0));
    EXPECT_EQ(grid.invert({5.0, 5.0}), vector2<double>(5.0, 5.0));

    grid.columns = 3;
    grid.rows = 2;
    grid.bounds = bbox2<double>(0.0, 0.0, 20.0, 10.0);
    // Samples run row by row, with nodes 10 apart in both directions: (0, 10) is index 1 * 3 + 0 =
    // 3 and (20, 10) is index 5.
    grid.samples = {{0, 0}, {1, 2}, {2, 4}, {3, 1}, {4, 3}, {5, 5}};
    EXPECT_EQ(grid.offsetAt({10.0, 0.0}), vector2<double>(1.0, 2.0));
    EXPECT_EQ(grid.offsetAt({0.0, 10.0}), vector2<double>(3.0, 1.0));
    // The last node has no neighbour to the right or below, so its value must come from the cell
    // that ends there.
    EXPECT_EQ(grid.offsetAt({20.0, 10.0}), vector2<double>(5.0, 5.0));
    // Left of the bounds the first cell extrapolates with a negative weight.
    const vector2<double> left = grid.offsetAt({-5.0, 0.0});
    // The weight is -5 / 10 = -0.5 between the samples (0, 0) and (1, 2), which gives (-0.5, -1).
    EXPECT_DOUBLE_EQ(left.x, -0.5);
    EXPECT_DOUBLE_EQ(left.y, -1.0);
    EXPECT_THROW(grid.requireEmpty(), std::runtime_error);
    try {
        grid.requireEmpty();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Non-empty distortion grid");
    }
}

TEST(DistortionGrid, BuildRefinesUntilTheTolerance) {
    const FourierCorrection f = randomSeries(2, 1.5, 11);
    DistortionGrid coarse;
    // A tolerance this large accepts the starting grid, so its size of 20 x 20 shows through.
    coarse.build(f, 1e6);
    EXPECT_EQ(coarse.columns, 20u);
    EXPECT_EQ(coarse.rows, 20u);
    EXPECT_EQ(coarse.bounds, f.extent);

    DistortionGrid fine;
    fine.build(f, 0.001);
    EXPECT_GT(fine.columns, 20u);
    EXPECT_LT(fine.columns, 1280u);
    double worst = 0.0;
    // The strides of 97 and 89 spread the probes over varying places within the cells. The bound
    // of 0.01 is ten times the tolerance given to build, so 0.001 is not demanded at each probe.
    for (double x = 3.0; x < 4000.0; x += 97.0)
        for (double y = 5.0; y < 3000.0; y += 89.0) worst = std::max(worst, (fine.offsetAt({x, y}) - f.offset({x, y})).norm());
    EXPECT_LT(worst, 0.01);
    const vector2<double> p(1234.5, 2345.6);
    EXPECT_LT((fine.apply(fine.invert(p)) - p).norm(), 1e-3);

    DistortionGrid finest;
    // Interpolation cannot match a varying series exactly, so refinement runs until it reaches the
    // size limit.
    finest.build(f, 0.0);
    EXPECT_EQ(finest.columns, 1280u);
    EXPECT_EQ(finest.rows, 1280u);
}

TEST(EbnerCorrection, PolynomialAndDerivatives) {
    EbnerCorrection block;
    EXPECT_EQ(evaluateAdditionalParameters(block, {3.0, 4.0}), vector2<double>(0.0, 0.0));
    double J[4];
    additionalParameterDerivatives(block, {3.0, 4.0}, J);
    EXPECT_EQ(J[0], 1.0);
    EXPECT_EQ(J[1], 0.0);
    EXPECT_EQ(J[2], 0.0);
    EXPECT_EQ(J[3], 1.0);

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1e-6, 1e-6);
    // c[0] is not one of the twelve parameters: the derivative pairs start at c[1], and the unit
    // blocks below must copy c[0] to be comparable.
    block.c[0] = 1200.0;
    for (int k = 1; k <= 12; ++k) block.c[k] = k <= 2 ? u(rng) * 1e3 : u(rng) * (k <= 6 ? 1e-1 : 1e-4);
    const vector2<double> p(850.0, -430.0);
    vector2<double> pairs[12];
    additionalParameterDerivatives(block, p, J, pairs);
    const double h = 1e-3;
    // evaluateAdditionalParameters returns only the offset, so the position is added back to match
    // J, which includes the identity part.
    const vector2<double> dx = (p + vector2<double>(h, 0) + evaluateAdditionalParameters(block, {p.x + h, p.y}) -
                                (p - vector2<double>(h, 0) + evaluateAdditionalParameters(block, {p.x - h, p.y}))) /
                               (2 * h);
    const vector2<double> dy = (p + vector2<double>(0, h) + evaluateAdditionalParameters(block, {p.x, p.y + h}) -
                                (p - vector2<double>(0, h) + evaluateAdditionalParameters(block, {p.x, p.y - h}))) /
                               (2 * h);
    EXPECT_NEAR(J[0], dx.x, 1e-7);
    EXPECT_NEAR(J[2], dx.y, 1e-7);
    EXPECT_NEAR(J[1], dy.x, 1e-7);
    EXPECT_NEAR(J[3], dy.y, 1e-7);
    // The polynomial is linear in its parameters: each pair is the value of a unit parameter.
    for (int k = 1; k <= 12; ++k) {
        EbnerCorrection unit;
        unit.c[0] = block.c[0];
        unit.c[k] = 1.0;
        EXPECT_EQ(evaluateAdditionalParameters(unit, p), pairs[k - 1]) << k;
    }
    const double M[4] = {2.0, 1.0, 0.0, -1.0};
    vector2<double> moved[12];
    // The transform works in place, so a copy keeps the original pairs for the comparison.
    std::copy(pairs, pairs + 12, moved);
    transformAdditionalDerivatives(moved, 12, M);
    // M is stored by rows, so x becomes 2x + y and y becomes -y.
    EXPECT_EQ(moved[0], vector2<double>(2.0 * pairs[0].x + pairs[0].y, -pairs[0].y));
    clearAdditionalParameters(block);
    EXPECT_EQ(block, EbnerCorrection());
}

}  // namespace
