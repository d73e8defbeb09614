/*
 * Checks closed-form solvers for quadratics, cubics and quartics, and the general
 * realPolynomialRoots, against polynomials with known roots. Coefficient arrays start at the
 * constant term, and the length argument counts coefficients, not the degree. The cubic and
 * quartic solvers repeat multiple roots and may return them unsorted, in an order most cases pin
 * down slot by slot; realPolynomialRoots gives distinct roots in ascending order.
 */
#include "geom/polynomial_roots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The arguments are b and c of x^2 + bx + c, so (-3, 2) has the roots 2 and 1, larger first. A
// double root counts once; a negative discriminant or a NaN coefficient gives 0.
TEST(PolynomialRoots, MonicQuadratic) {
    double r[2] = {7, 7};
    EXPECT_EQ(geom::solveMonicQuadratic(-3, 2, r), 2);
    EXPECT_EQ(r[0], 2.0);
    EXPECT_EQ(r[1], 1.0);
    EXPECT_EQ(geom::solveMonicQuadratic(-2, 1, r), 1);
    EXPECT_EQ(r[0], 1.0);
    EXPECT_EQ(geom::solveMonicQuadratic(0, 1, r), 0);
    EXPECT_EQ(geom::solveMonicQuadratic(NAN, 1, r), 0);
}

TEST(PolynomialRoots, CubicCases) {
    double r[3];
    const double c1[4] = {-6, 11, -6, 1};
    ASSERT_EQ(geom::solveCubic(c1, 4, r), 3);
    EXPECT_NEAR(r[0], 1.0, 1e-14);
    EXPECT_NEAR(r[1], 3.0, 1e-14);
    EXPECT_NEAR(r[2], 2.0, 1e-14);
    // Length 3 leaves out a leading 1: the values still describe a cubic, not a quadratic, and
    // give the same three roots.
    ASSERT_EQ(geom::solveCubic(c1, 3, r), 3);
    EXPECT_NEAR(r[0], 1.0, 1e-14);
    EXPECT_NEAR(r[1], 3.0, 1e-14);
    EXPECT_NEAR(r[2], 2.0, 1e-14);

    const double c2[4] = {1, 1, 0, 1};
    // With one real root the two unused slots are set to zero instead of keeping the previous
    // roots.
    ASSERT_EQ(geom::solveCubic(c2, 4, r), 1);
    EXPECT_NEAR(r[0], -0.6823278038280193, 1e-12);
    EXPECT_EQ(r[1], 0.0);
    EXPECT_EQ(r[2], 0.0);

    const double quad[4] = {2, -3, 1, 0};
    // A zero cubic term reduces this to 2 - 3x + x^2, whose roots come smaller first, the reverse
    // of solveMonicQuadratic.
    ASSERT_EQ(geom::solveCubic(quad, 4, r), 2);
    EXPECT_EQ(r[0], 1.0);
    EXPECT_EQ(r[1], 2.0);

    // x^2 - 3x: the zero constant must not turn the second root into 0/0.
    const double noConstant[4] = {0, -3, 1, 0};
    ASSERT_EQ(geom::solveCubic(noConstant, 4, r), 2);
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(r[1], 3.0);

    const double zero[4] = {0, 0, 0, 0};
    r[0] = r[1] = r[2] = 5;
    // -1 marks the zero polynomial, which every x solves, while a nonzero constant gives 0. The
    // slots hold 5 beforehand to show that they are cleared.
    EXPECT_EQ(geom::solveCubic(zero, 4, r), -1);
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(r[2], 0.0);
    const double constant[4] = {5, 0, 0, 0};
    EXPECT_EQ(geom::solveCubic(constant, 4, r), 0);

    r[0] = 42;
    // An unsupported length gives 0 and must leave the output alone, hence the marker 42.
    EXPECT_EQ(geom::solveCubic(c1, 5, r), 0);
    EXPECT_EQ(r[0], 42.0);
    EXPECT_EQ(geom::solveCubic(nullptr, 4, r), 0);

    // Double and triple roots stay finite.
    const double doubleRoot[4] = {-4, 8, -5, 1};  // (x - 1)(x - 2)^2
    ASSERT_EQ(geom::solveCubic(doubleRoot, 4, r), 3);
    for (double v : r) EXPECT_TRUE(std::isfinite(v));
    const double triple[4] = {-8, 12, -6, 1};  // (x - 2)^3
    ASSERT_EQ(geom::solveCubic(triple, 4, r), 3);
    for (double v : r) EXPECT_NEAR(v, 2.0, 1e-12);
}

TEST(PolynomialRoots, QuarticCases) {
    double r[4];
    const double q1[5] = {24, -50, 35, -10, 1};
    ASSERT_EQ(geom::solveQuartic(q1, 5, r), 4);
    const double e1[4] = {4, 1, 3, 2};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], e1[i], 1e-12) << i;

    const double q2[5] = {-7, 11.5, 9, -8.5, 1};
    ASSERT_EQ(geom::solveQuartic(q2, 5, r), 4);
    const double e2[4] = {7, -1, 2, 0.5};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], e2[i], 1e-12) << i;

    const double q3[5] = {-6, 11, -6, 1, 0};
    double cubic[3];
    // With a zero leading coefficient the result must equal solveCubic on the first four values
    // bit for bit, so no tolerance is used.
    ASSERT_EQ(geom::solveQuartic(q3, 5, r), 3);
    geom::solveCubic(q3, 4, cubic);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i], cubic[i]);

    // x (x - 1)(x - 2)(x + 3): the shifted constant term vanishes, so one root is -s.
    const double q4[5] = {0, 6, -7, 0, 1};
    const int k = geom::solveQuartic(q4, 5, r);
    ASSERT_EQ(k, 4);
    std::vector<double> got(r, r + 4);
    // Only the set of roots matters for this case, so they are sorted before comparing.
    std::sort(got.begin(), got.end());
    const double e4[4] = {-3, 0, 1, 2};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], e4[i], 1e-12);

    const double none[5] = {1, 0, 0, 0, 1};  // x^4 + 1
    EXPECT_EQ(geom::solveQuartic(none, 5, r), 0);
    EXPECT_EQ(geom::solveQuartic(q1, 3, r), 0);
}

TEST(PolynomialRoots, SturmRootsAscending) {
    double r[11];
    const double c[6] = {-6, 11, -6, 1, 0, 0};
    ASSERT_EQ(geom::realPolynomialRoots(c, 4, r), 3);
    EXPECT_NEAR(r[0], 1.0, 1e-12);
    EXPECT_NEAR(r[1], 2.0, 1e-12);
    EXPECT_NEAR(r[2], 3.0, 1e-12);
    // Zero leading coefficients are ignored: six values with the top two zero still form a cubic.
    ASSERT_EQ(geom::realPolynomialRoots(c, 6, r), 3);
    EXPECT_NEAR(r[2], 3.0, 1e-12);

    const double noReal[3] = {1, 0, 1};
    EXPECT_EQ(geom::realPolynomialRoots(noReal, 3, r), 0);

    double tenth[11] = {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(geom::realPolynomialRoots(tenth, 11, r), 2);
    EXPECT_NEAR(r[0], -1.0, 1e-12);
    EXPECT_NEAR(r[1], 1.0, 1e-12);

    const double square[3] = {1, -2, 1};
    // The double root is reported once. Its tolerance is loose because an error e in the value
    // near a double root moves the root by about sqrt(e), so 1e-16 becomes 1e-8.
    ASSERT_EQ(geom::realPolynomialRoots(square, 3, r), 1);
    EXPECT_NEAR(r[0], 1.0, 1e-6);

    const double linear[2] = {3, 2};
    ASSERT_EQ(geom::realPolynomialRoots(linear, 2, r), 1);
    EXPECT_NEAR(r[0], -1.5, 1e-14);

    const double constant[1] = {4};
    EXPECT_EQ(geom::realPolynomialRoots(constant, 1, r), 0);
    const double zeros[3] = {0, 0, 0};
    // The zero polynomial gives 0 here, where solveCubic gives -1.
    EXPECT_EQ(geom::realPolynomialRoots(zeros, 3, r), 0);

    // (x - 1)(x - 1e33): the far root lies beyond the bracket.
    const double far[3] = {1e33, -(1e33 + 1), 1};
    ASSERT_EQ(geom::realPolynomialRoots(far, 3, r), 1);
    EXPECT_NEAR(r[0], 1.0, 1e-9);
}

// Degree-10 polynomials built from known distinct roots: every root is found, ascending.
TEST(PolynomialRoots, SturmFindsKnownRootsOfDegreeTen) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    for (int trial = 0; trial < 20; ++trial) {
        // For example, trial 8 gives 2 * (8 % 6) = 4 real roots, which leaves three complex pairs.
        const int real = 2 * (trial % 6);  // even real roots plus complex pairs make degree 10
        std::vector<double> poly{1.0};
        auto multiply = [&poly](const std::vector<double>& f) {
            // Factors with m and n coefficients have a product with m + n - 1. The loops still
            // read poly, so the sums go into a separate vector.
            std::vector<double> out(poly.size() + f.size() - 1, 0.0);
            for (std::size_t i = 0; i < poly.size(); ++i)
                for (std::size_t j = 0; j < f.size(); ++j) out[i + j] += poly[i] * f[j];
            poly = out;
        };
        std::vector<double> roots;
        while (static_cast<int>(roots.size()) < real) {
            const double v = d(rng);
            bool apart = true;
            for (double o : roots) apart = apart && std::fabs(o - v) > 0.05;
            // Close roots are badly conditioned and could miss the 1e-8 tolerance, so such draws
            // are discarded.
            if (!apart) continue;
            roots.push_back(v);
            multiply({-v, 1.0});
        }
        while (poly.size() < 11) {
            // An imaginary part of at least 0.2 keeps the pair off the real axis. Each pair adds
            // two coefficients to an odd length, so the loop ends at exactly 11.
            const double re = d(rng), im = 0.2 + std::fabs(d(rng));
            multiply({re * re + im * im, -2 * re, 1.0});
        }
        ASSERT_EQ(poly.size(), 11u);
        std::sort(roots.begin(), roots.end());
        double r[10];
        ASSERT_EQ(geom::realPolynomialRoots(poly.data(), 11, r), real) << trial;
        for (int i = 0; i < real; ++i) EXPECT_NEAR(r[i], roots[i], 1e-8) << trial;
    }
}

}  // namespace
