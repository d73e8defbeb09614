/*
 * Checks the estimators of the fundamental matrix, from the seven- and eight-point solvers to the
 * RANSAC and least-median searches and the affine case, along with the residual and mask helpers.
 * Most tests draw a synthetic camera pair whose true matrix and inlier flags are known, then
 * compare the estimate up to scale and the mask entry by entry. The exact mask comparison works
 * because the generator keeps outliers well away from their epipolar lines and adds no noise to
 * the inliers.
 */
#include "geom/fundamental_matrix.h"

#include "geom/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Two pinhole cameras K [I | 0] and K [R | t] looking at a cloud of points; the true F = K^-T [t]x R K^-1.
struct TwoViews {
    matrix3x3<double> F;
    std::vector<vector2<double>> p1, p2;
    // Holds 1 for a true match and 0 for an outlier, in the order of p1 and p2; the count below
    // equals the number of ones.
    std::vector<uint8_t> inlier;
    uint64_t inliers = 0;
};

// Returns the larger of the two point-to-line distances, in pixels. Both share the numerator b * F
// * a and differ only in the length of the line normal: a numerator of 10 with normals (3, 4) and
// (0, 1) gives 2 and 10, so 10.
double lineDistance(const matrix3x3<double>& F, const vector2<double>& a, const vector2<double>& b) {
    vector3<double> l2, l1;
    geom::epipolarLine(F, l2, a.x, a.y);
    geom::epipolarLineTransposed(F, l1, b.x, b.y);
    const double r = b.x * l2.x + b.y * l2.y + l2.z;
    return std::max(std::fabs(r) / std::hypot(l2.x, l2.y), std::fabs(r) / std::hypot(l1.x, l1.y));
}

TwoViews makeTwoViews(int n, double outlierRatio, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0), unit(0.0, 1.0), pixel(0.0, 640.0);
    matrix3x3<double> K = matrix3x3<double>::identity(), Kinv = matrix3x3<double>::identity();
    K.m[0] = K.m[4] = 500.0;
    K.m[2] = 320.0;
    K.m[5] = 240.0;
    // The inverse is written out directly: u = 500 x + 320 gives x = u / 500 - 320 / 500.
    Kinv.m[0] = Kinv.m[4] = 1.0 / 500.0;
    Kinv.m[2] = -320.0 / 500.0;
    Kinv.m[5] = -240.0 / 500.0;
    matrix3x3<double> R;
    rotationVectorToMatrix(vector3<double>{0.05, -0.2, 0.03}, R);
    const vector3<double> t{1.0, 0.1, 0.2};
    TwoViews v;
    v.F = Kinv.transposed() * crossProductMatrix(t) * R * Kinv;
    for (int i = 0; i < n; ++i) {
        const vector3<double> P{3 * d(rng), 2 * d(rng), 8 + 2 * d(rng)};
        const vector3<double> a = K * P, b = K * (R * P + t);
        const vector2<double> x1{a.x / a.z, a.y / a.z};
        vector2<double> x2{b.x / b.z, b.y / b.z};
        // The draw is below 1 and never below 0, so a ratio of 0 yields no outliers.
        const bool out = unit(rng) < outlierRatio;
        if (out) {
            // A random pixel may fall near the epipolar line by chance and would then pass as an
            // inlier. Redrawing until it is at least 5 pixels off keeps it clear of the 1 pixel
            // threshold used by the searches.
            do {
                x2 = {pixel(rng), pixel(rng)};
            } while (lineDistance(v.F, x1, x2) < 5.0);
        }
        v.p1.push_back(x1);
        v.p2.push_back(x2);
        v.inlier.push_back(out ? 0 : 1);
        v.inliers += out ? 0 : 1;
    }
    return v;
}

double distanceUpToScale(const matrix3x3<double>& a, const matrix3x3<double>& b) {
    double na = 0, nb = 0, dot = 0;
    for (int i = 0; i < 9; ++i) {
        na += a.m[i] * a.m[i];
        nb += b.m[i] * b.m[i];
        dot += a.m[i] * b.m[i];
    }
    // The sign of the dot product aligns the two matrices before they are compared at unit norm.
    // For b = -2a it is -1 and the result is 0. Neither matrix may be all zero.
    const double sign = dot < 0 ? -1.0 : 1.0;
    double worst = 0.0;
    for (int i = 0; i < 9; ++i) worst = std::max(worst, std::fabs(a.m[i] / std::sqrt(na) - sign * b.m[i] / std::sqrt(nb)));
    return worst;
}

TEST(FundamentalMatrix, SevenAndEightPointSolvers) {
    const TwoViews v = makeTwoViews(20, 0.0, 1);
    matrix3x3<double> F[3];
    // Seven pairs leave a cubic equation, which has one to three real roots, hence up to three
    // matrices. Only one of them has to be the true one.
    const int count = geom::fundamentalSevenPoint(F, v.p1.data(), v.p2.data());
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 3);
    double best = 1e9;
    for (int k = 0; k < count; ++k) {
        EXPECT_EQ(F[k].m[8], 1.0);
        best = std::min(best, distanceUpToScale(F[k], v.F));
    }
    EXPECT_LT(best, 1e-7);
    EXPECT_EQ(geom::findFundamentalSevenPoint(nullptr, v.p1.data(), v.p2.data()), 0);

    matrix3x3<double> E;
    EXPECT_EQ(geom::fundamentalEightPoint(E, v.p1.data(), v.p2.data(), 20, nullptr), 20u);
    EXPECT_LT(distanceUpToScale(E, v.F), 1e-8);
    double norm = 0.0;
    for (double x : E.m) norm += x * x;
    EXPECT_NEAR(norm, 1.0, 1e-14);
    // A fundamental matrix has rank 2, so its determinant must vanish up to rounding.
    const double det = E.m[0] * (E.m[4] * E.m[8] - E.m[5] * E.m[7]) - E.m[1] * (E.m[3] * E.m[8] - E.m[5] * E.m[6]) +
                       E.m[2] * (E.m[3] * E.m[7] - E.m[4] * E.m[6]);
    EXPECT_NEAR(det, 0.0, 1e-15);

    std::vector<uint8_t> seven(20, 0);
    // Seven marked pairs are one short of the eight needed, so the call must return 0 although 20
    // are passed.
    for (int i = 0; i < 7; ++i) seven[i] = 1;
    matrix3x3<double> keep = matrix3x3<double>::identity();
    EXPECT_EQ(geom::fundamentalEightPoint(keep, v.p1.data(), v.p2.data(), 20, seven.data()), 0u);
    const std::vector<vector2<double>> same(20, vector2<double>{5, 5});
    EXPECT_EQ(geom::fundamentalEightPoint(keep, same.data(), v.p2.data(), 20, nullptr), 0u);
    // The failed calls above must leave the output matrix as it was.
    EXPECT_EQ(keep, matrix3x3<double>::identity());
    EXPECT_EQ(geom::findFundamentalEightPoint(keep, nullptr, v.p2.data(), 20, nullptr), 0u);
}

TEST(FundamentalMatrix, RansacFindsTheInliersRepeatably) {
    const TwoViews v = makeTwoViews(150, 0.3, 2);
    matrix3x3<double> F;
    // The filler 9 is neither 0 nor 1, so an entry the search does not write fails the mask
    // comparison.
    std::vector<uint8_t> mask(150, 9);
    const uint64_t count = geom::findFundamentalRansac(F, v.p1.data(), v.p2.data(), 150, mask.data(), 1.0, 0.99, 0u);
    EXPECT_EQ(count, v.inliers);
    EXPECT_EQ(mask, v.inlier);
    EXPECT_LT(distanceUpToScale(F, v.F), 1e-6);

    matrix3x3<double> F2;
    std::vector<uint8_t> mask2(150, 9);
    EXPECT_EQ(geom::findFundamentalRansac(F2, v.p1.data(), v.p2.data(), 150, mask2.data(), 1.0, 0.99, 0u), count);
    // Equality is exact: the same input and seed must repeat the run bit for bit.
    EXPECT_EQ(F2, F);
    EXPECT_EQ(mask2, mask);
    EXPECT_EQ(geom::findFundamentalRansac(F2, v.p1.data(), v.p2.data(), 7, mask2.data(), 1.0, 0.99), 0u);
}

TEST(FundamentalMatrix, LeastMedianWithRefinement) {
    // A quarter of outliers stays below the half at which the median residual stops describing the
    // inliers.
    const TwoViews v = makeTwoViews(120, 0.25, 3);
    matrix3x3<double> F;
    std::vector<uint8_t> mask(120, 9);
    const uint64_t count = geom::findFundamentalLMedS(F, v.p1.data(), v.p2.data(), 120, mask.data(), 1.0, 0.99, 3u);
    EXPECT_EQ(count, v.inliers);
    EXPECT_EQ(mask, v.inlier);
    EXPECT_LT(distanceUpToScale(F, v.F), 1e-6);

    // Without a mask the count is the same.
    matrix3x3<double> G;
    EXPECT_EQ(geom::findFundamentalLMedS(G, v.p1.data(), v.p2.data(), 120, nullptr, 1.0, 0.99, 3u), count);

    // Clean data: the count is what the mask marks.
    const TwoViews clean = makeTwoViews(40, 0.0, 4);
    std::vector<uint8_t> cm(40, 0);
    const uint64_t cc = geom::findFundamentalLMedS(F, clean.p1.data(), clean.p2.data(), 40, cm.data(), 1.0, 0.99, 4u);
    uint64_t marked = 0;
    for (uint8_t b : cm) marked += b;
    EXPECT_EQ(cc, marked);
    EXPECT_EQ(cc, 40u);
}

TEST(FundamentalMatrix, ResidualsMasksAndLines) {
    const TwoViews v = makeTwoViews(30, 0.3, 5);
    EXPECT_NEAR(geom::fundamentalAlgebraicError(v.F, v.p1.data(), v.p2.data(), 30, v.inlier.data()), 0.0, 1e-18);
    EXPECT_GT(geom::fundamentalAlgebraicError(v.F, v.p1.data(), v.p2.data(), 30, nullptr), 1e-10);

    std::vector<uint8_t> mask(30, 1);
    // The result counts the entries cleared by this call, not those kept. The mask starts full, so
    // the first call reports the outliers.
    EXPECT_EQ(geom::updateFundamentalInliers(v.F, v.p1.data(), v.p2.data(), 30, mask.data(), 1.0, 1.0),
              30 - v.inliers);
    EXPECT_EQ(mask, v.inlier);
    // A zero threshold on one side rejects a pair even when the other side allows 1e9. The
    // outliers are already cleared and not counted again, so the result is the number of inliers.
    EXPECT_EQ(geom::updateFundamentalInliers(v.F, v.p1.data(), v.p2.data(), 30, mask.data(), 1e9, 0.0), v.inliers);
    EXPECT_EQ(mask, std::vector<uint8_t>(30, 0));

    matrix3x3<double> FA;
    FA.m[2] = 1.0;
    FA.m[7] = 1.0;
    vector3<double> d1, d2;
    geom::affineEpipolarDirections(FA, d1, d2);
    // The directions are perpendicular to the line normals: (0, 1) from elements 6 and 7 gives
    // (-1, 0), and (1, 0) from elements 2 and 5 gives (0, 1).
    EXPECT_EQ(d1, (vector3<double>{-1, 0, 0}));
    EXPECT_EQ(d2, (vector3<double>{0, 1, 0}));
}

TEST(FundamentalMatrix, AffineFundamental) {
    // Two affine (parallel projection) cameras: x = A X + b.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-5.0, 5.0);
    const double A1[6] = {1, 0.1, 0.2, 0, 1, -0.1}, A2[6] = {0.9, -0.2, 0.3, 0.15, 1.05, 0.2};
    std::vector<vector2<double>> p1, p2;
    for (int i = 0; i < 25; ++i) {
        const double X[3] = {d(rng), d(rng), d(rng)};
        p1.push_back({A1[0] * X[0] + A1[1] * X[1] + A1[2] * X[2] + 3, A1[3] * X[0] + A1[4] * X[1] + A1[5] * X[2] - 1});
        p2.push_back({A2[0] * X[0] + A2[1] * X[1] + A2[2] * X[2], A2[3] * X[0] + A2[4] * X[1] + A2[5] * X[2] + 2});
    }
    matrix3x3<double> FA;
    ASSERT_TRUE(geom::findAffineFundamental(FA, p1.data(), p2.data(), 25, nullptr));
    EXPECT_EQ(FA.m[0], 0.0);
    EXPECT_EQ(FA.m[4], 0.0);
    // Unit norm covers the four linear coefficients only; the constant term in element 8 is left
    // out.
    EXPECT_NEAR(FA.m[2] * FA.m[2] + FA.m[5] * FA.m[5] + FA.m[6] * FA.m[6] + FA.m[7] * FA.m[7], 1.0, 1e-14);
    for (int i = 0; i < 25; ++i) {
        const double r = FA.m[2] * p2[i].x + FA.m[5] * p2[i].y + FA.m[6] * p1[i].x + FA.m[7] * p1[i].y + FA.m[8];
        EXPECT_NEAR(r, 0.0, 1e-12);
    }
    // Five coefficients up to scale need four pairs, so three are refused.
    EXPECT_FALSE(geom::findAffineFundamental(FA, p1.data(), p2.data(), 3, nullptr));
}

}  // namespace
