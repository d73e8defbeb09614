/*
 * Builds point pairs from a known rotation, scale and translation, damages some of them, and
 * checks that the fitting calls recover the matrix and the inlier mask. The makePoints helper
 * returns the pairs with their true inlier flags, which the robust tests compare with the returned
 * masks. Matrices are read as row-major 4x4 arrays. The random engines here have fixed seeds, so
 * exact counts and masks can be asserted. A last test does the same for a projective transform.
 */
#include "geom/spatial_transform.h"

#include "geom/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct Similarity {
    matrix3x3<double> R;
    double s;
    vector3<double> t;
    // Rotation and scale come before the translation, so the matching 4x4 matrix holds s * R in
    // its upper-left block and an unscaled t in its last column.
    vector3<double> operator()(const vector3<double>& p) const { return R * p * s + t; }
};

Similarity trueSimilarity(double scale) {
    Similarity S;
    rotationVectorToMatrix(vector3<double>{0.3, -0.5, 0.8}, S.R);
    S.s = scale;
    S.t = {10, -4, 2.5};
    return S;
}

struct PointSets {
    std::vector<vector3<double>> src, dst;
    std::vector<uint8_t> inlier;
    uint64_t inliers = 0;
};

// The displacement of an outlier spans [-2, 8) in x and y and [-5, 5) in z, so a small one is
// possible in principle. Tests that expect the mask to match exactly rely on their seed producing
// none within the tolerance, so recheck them after changing a seed, a count or the order of the
// draws.
PointSets makePoints(const Similarity& S, int n, double outlierRatio, unsigned seed, double offset = 0.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(-5.0, 5.0), unit(0.0, 1.0);
    PointSets p;
    for (int i = 0; i < n; ++i) {
        const vector3<double> a{offset + coord(rng), offset + coord(rng), offset + coord(rng)};
        vector3<double> b = S(a);
        const bool out = unit(rng) < outlierRatio;
        if (out) b += vector3<double>{3 + coord(rng), 3 + coord(rng), coord(rng)};
        p.src.push_back(a);
        p.dst.push_back(b);
        p.inlier.push_back(out ? 0 : 1);
        p.inliers += out ? 0 : 1;
    }
    return p;
}

// The translation gets ten times the tolerance, because an error in the rotation is multiplied by
// the size of the coordinates before it reaches t.
void expectSimilarity(const matrix4x4<double>& T, const Similarity& S, double tol) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(T.m[4 * r + c], S.s * S.R.m[3 * r + c], tol);
        EXPECT_NEAR(T.m[4 * r + 3], S.t[r], tol * 10);
    }
    EXPECT_EQ(T.m[12], 0.0);
    EXPECT_EQ(T.m[15], 1.0);
}

// Expands the upper-left 3x3 block along its first row. The result is 1 for a pure rotation, -1
// for one combined with a reflection, and s cubed when a scale is present.
double det3(const matrix4x4<double>& T) {
    const double* m = T.m;
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) + m[2] * (m[4] * m[9] - m[5] * m[8]);
}

TEST(SpatialTransform, LeastSquaresSimilarity) {
    const Similarity S = trueSimilarity(2.0);
    const PointSets p = makePoints(S, 10, 0.0, 1);
    matrix4x4<double> T;
    ASSERT_TRUE(geom::estimateSimilarity3D(T, p.src.data(), p.dst.data(), 10, nullptr, true, nullptr));
    expectSimilarity(T, S, 1e-12);

    // Without scale: the best rotation and s = 1.
    ASSERT_TRUE(geom::findSimilarity3D(T, p.src.data(), p.dst.data(), 10, nullptr, false, nullptr));
    EXPECT_NEAR(det3(T), 1.0, 1e-12);
    // The pairs were made with scale 2, yet the rotation must come out unchanged: a uniform scale
    // does not alter which rotation fits best. The loop compares the first row only.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(T.m[i], S.R.m[i], 1e-12);

    // Zero weights take no part: corrupt those pairs and the fit stays exact.
    PointSets q = p;
    std::vector<double> weights(10, 1.5);
    // Seven of the ten pairs keep the weight 1.5, more than enough for an exact fit.
    for (int i : {1, 4, 7}) {
        q.dst[i] += vector3<double>{50, -20, 9};
        weights[i] = 0.0;
    }
    ASSERT_TRUE(geom::estimateSimilarity3D(T, q.src.data(), q.dst.data(), 10, nullptr, true, weights.data()));
    expectSimilarity(T, S, 1e-11);
    const std::vector<double> zeros(10, 0.0);
    // With no weight left, or with fewer than three pairs as in the next two calls, there is
    // nothing to determine the transform and the call reports false.
    EXPECT_FALSE(geom::estimateSimilarity3D(T, q.src.data(), q.dst.data(), 10, nullptr, true, zeros.data()));
    EXPECT_FALSE(geom::findSimilarity3D(T, q.src.data(), q.dst.data(), 2, nullptr, true, nullptr));
    EXPECT_FALSE(geom::estimateSimilarity3D(T, q.src.data(), q.dst.data(), 0, nullptr, true, nullptr));

    // Far from the origin the reference point keeps the centroids exact enough.
    const PointSets far = makePoints(S, 20, 0.0, 2, 1e7);
    ASSERT_TRUE(geom::estimateSimilarity3D(T, far.src.data(), far.dst.data(), 20, nullptr, true, nullptr));
    for (int i = 0; i < 20; ++i) {
        const vector3<double>& a = far.src[i];
        for (int r = 0; r < 3; ++r) {
            // Mapped points are compared instead of matrix entries: at coordinates near 1e7 a
            // rotation error of 1e-12 already moves the translation by about 1e-5.
            const double v = T.m[4 * r] * a.x + T.m[4 * r + 1] * a.y + T.m[4 * r + 2] * a.z + T.m[4 * r + 3];
            EXPECT_NEAR(v, far.dst[i][r], 1e-5);
        }
    }
}

TEST(SpatialTransform, MirrorImageStaysAProperRotation) {
    PointSets p = makePoints(trueSimilarity(1.0), 8, 0.0, 3);
    // Flipping z makes the exact mapping a reflection with determinant -1. The fit has to settle
    // for the best proper rotation instead of returning that reflection.
    for (vector3<double>& d : p.dst) d.z = -d.z;
    matrix4x4<double> T;
    ASSERT_TRUE(geom::estimateSimilarity3D(T, p.src.data(), p.dst.data(), 8, nullptr, false, nullptr));
    EXPECT_NEAR(det3(T), 1.0, 1e-12);
}

TEST(SpatialTransform, RobustSimilarityEstimators) {
    const Similarity S = trueSimilarity(0.5);
    const PointSets p = makePoints(S, 150, 0.3, 4);
    const uint64_t n = 150;

    matrix4x4<double> T, T2;
    // The filler 9 is neither 0 nor 1, so an entry the estimator fails to write shows up in the
    // mask comparison.
    std::vector<uint8_t> mask(n, 9), mask2(n, 9);
    const uint64_t count = geom::findSimilarity3DRansac(T, p.src.data(), p.dst.data(), n, mask.data(), true, 0.1, 0.99, 0u);
    EXPECT_EQ(count, p.inliers);
    EXPECT_EQ(mask, p.inlier);
    expectSimilarity(T, S, 1e-10);
    EXPECT_EQ(geom::findSimilarity3DRansac(T2, p.src.data(), p.dst.data(), n, mask2.data(), true, 0.1, 0.99, 0u), count);
    EXPECT_EQ(mask2, mask);
    // Compared bit for bit, since a repeated call with the same arguments must follow the same
    // path.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(T2.m[i], T.m[i]);

    // Per-pair tolerances with the private generator started afresh: repeatable on every call.
    std::vector<double> tol(n, 0.1);
    matrix4x4<double> U, U2;
    std::vector<uint8_t> m1(n, 9), m2(n, 9);
    const uint64_t c1 = geom::findSimilarity3DRansacTolerances(U, p.src.data(), p.dst.data(), n, m1.data(), tol.data(),
                                                               0.99, true, 1000);
    const uint64_t c2 = geom::findSimilarity3DRansacTolerances(U2, p.src.data(), p.dst.data(), n, m2.data(),
                                                               tol.data(), 0.99, true, 1000);
    EXPECT_EQ(c1, p.inliers);
    EXPECT_EQ(c2, c1);
    EXPECT_EQ(m1, p.inlier);
    EXPECT_EQ(m2, m1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(U2.m[i], U.m[i]);
    expectSimilarity(U, S, 1e-10);

    matrix4x4<double> untouched = matrix4x4<double>::identity();
    std::vector<uint8_t> keep(n, 9);
    // Only the last argument differs from the calls above, 0 in place of 1000. The result must be
    // a count of 0, with both the mask and the matrix left as they were.
    EXPECT_EQ(geom::findSimilarity3DRansacTolerances(untouched, p.src.data(), p.dst.data(), n, keep.data(), tol.data(),
                                                     0.99, true, 0),
              0u);
    EXPECT_EQ(keep, std::vector<uint8_t>(n, 9));
    EXPECT_EQ(untouched.m[0], 1.0);
    EXPECT_EQ(untouched.m[3], 0.0);

    // Least median of squares: small noise on the inliers keeps the median positive.
    PointSets noisy = p;
    std::mt19937 rng(8);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (uint64_t i = 0; i < n; ++i)
        if (noisy.inlier[i]) noisy.dst[i] += vector3<double>{noise(rng), noise(rng), noise(rng)};
    matrix4x4<double> L;
    std::vector<uint8_t> lm(n, 9);
    const uint64_t lc = geom::findSimilarity3DLMedS(L, noisy.src.data(), noisy.dst.data(), n, lm.data(), true, 1u);
    // No tolerance is passed here, so some noisy inliers may be rejected. The test therefore asks
    // for more than 50 marks, none of them on an outlier, instead of an exact mask.
    EXPECT_GT(lc, n / 3);
    uint64_t marked = 0;
    for (uint64_t i = 0; i < n; ++i) {
        EXPECT_TRUE(lm[i] == 0 || noisy.inlier[i] == 1) << i;
        marked += lm[i];
    }
    EXPECT_EQ(marked, lc);
    expectSimilarity(L, S, 0.05);
    EXPECT_EQ(geom::findSimilarity3DLMedS(L, noisy.src.data(), noisy.dst.data(), 2, lm.data(), true), 0u);
}

TEST(SpatialTransform, UpdateTransformInliers) {
    const Similarity S = trueSimilarity(1.0);
    const PointSets p = makePoints(S, 40, 0.3, 5);
    matrix4x4<double> T;
    ASSERT_TRUE(geom::estimateSimilarity3D(T, p.src.data(), p.dst.data(), 40, p.inlier.data(), false, nullptr));
    std::vector<uint8_t> mask(40, 1);
    // The return value expected is the number of flags that went from 1 to 0, which is the outlier
    // count and not the number of surviving inliers.
    EXPECT_EQ(geom::updateTransform3DInliers(T, p.src.data(), p.dst.data(), 40, mask.data(), 0.01), 40 - p.inliers);
    EXPECT_EQ(mask, p.inlier);
}

TEST(SpatialTransform, ProjectiveTransform) {
    // A projective matrix is defined only up to a factor, so the last entry is fixed at 1 to allow
    // comparison entry by entry. With coordinates within 3 of zero the divisor h[3] stays between
    // 0.82 and 1.18, never near zero.
    const double truth[16] = {1.2, 0.1, -0.2, 3, 0.05, 0.9, 0.1, -1, -0.1, 0.2, 1.1, 2, 0.01, -0.02, 0.03, 1};
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> coord(-3.0, 3.0);
    std::vector<vector3<double>> src, dst;
    for (int i = 0; i < 9; ++i) {
        const vector3<double> a{coord(rng), coord(rng), coord(rng)};
        double h[4];
        for (int r = 0; r < 4; ++r) h[r] = truth[4 * r] * a.x + truth[4 * r + 1] * a.y + truth[4 * r + 2] * a.z + truth[4 * r + 3];
        src.push_back(a);
        dst.push_back({h[0] / h[3], h[1] / h[3], h[2] / h[3]});
    }
    // Fifteen unknowns remain and each pair gives three equations, so 5 pairs are just enough and
    // 9 overdetermine the system. The 4 pairs tried below give only 12.
    for (uint64_t k : {5u, 9u}) {
        matrix4x4<double> T;
        ASSERT_TRUE(geom::findProjective3D(T, src.data(), dst.data(), k, nullptr)) << k;
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(T.m[i], truth[i], 1e-9) << k << " " << i;
    }
    matrix4x4<double> T = matrix4x4<double>::identity();
    EXPECT_FALSE(geom::findProjective3D(T, src.data(), dst.data(), 4, nullptr));
    std::vector<vector3<double>> flat = dst;
    // Targets all on the plane z = 1 cannot be the image of scattered points under an invertible
    // transform, so the fit must fail and leave T alone.
    for (vector3<double>& d : flat) d.z = 1.0;
    EXPECT_FALSE(geom::findProjective3D(T, src.data(), flat.data(), 9, nullptr));
    EXPECT_EQ(T.m[0], 1.0);
}

}  // namespace
