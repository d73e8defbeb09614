/*
 * Tests the fitting of homographies, similarities and affine maps to point pairs, both directly
 * and by RANSAC. Synthetic pairs are generated from a known transform, some of them replaced by
 * outliers, and the recovered matrix and inlier mask are compared with that truth. Fixed seeds
 * make the pairs reproducible. Degenerate or insufficient input must be reported as failure, and
 * several cases also check that the caller's matrix and mask are left alone.
 */
#include "geom/planar_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Applies a row-major homography and divides by w, which must not be zero. With trueHomography and
// coordinates from 0 to 100, w stays between 0.98 and 1.01.
vector2<double> apply(const matrix3x3<double>& H, const vector2<double>& p) {
    const double w = H.m[6] * p.x + H.m[7] * p.y + H.m[8];
    return {(H.m[0] * p.x + H.m[1] * p.y + H.m[2]) / w, (H.m[3] * p.x + H.m[4] * p.y + H.m[5]) / w};
}

matrix3x3<double> trueHomography() {
    matrix3x3<double> H;
    const double v[9] = {1.1, 0.05, 12.0, -0.03, 0.95, -7.0, 1e-4, -2e-4, 1.0};
    for (int i = 0; i < 9; ++i) H.m[i] = v[i];
    return H;
}

// Inliers map exactly; outliers are pushed at least 10 units off the true mapping.
struct Correspondences {
    // src, dst and inlier run in parallel. inlier holds 1 or 0, the same values the tests expect
    // in a result mask, so the two can be compared directly; inliers is the number of ones.
    std::vector<vector2<double>> src, dst;
    std::vector<uint8_t> inlier;
    uint64_t inliers = 0;
};

// Draws n source points in a 100 by 100 square and maps them. The random draws happen in a fixed
// order, so a given seed, map and ratio reproduce the same pairs.
template <class Map>
Correspondences makeCorrespondences(Map map, int n, double outlierRatio, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(0.0, 100.0), unit(0.0, 1.0);
    Correspondences c;
    for (int i = 0; i < n; ++i) {
        const vector2<double> s{coord(rng), coord(rng)};
        vector2<double> d = map(s);
        // unit is drawn from [0, 1), so a ratio of 0 never produces an outlier.
        const bool out = unit(rng) < outlierRatio;
        if (out) {
            vector2<double> o;
            // Redraws until the target is at least 10 from the true one. Without this a random
            // target could land within the threshold and be a legitimate inlier that the expected
            // mask calls an outlier. The excluded disc covers at most about 3% of the square, so
            // few retries are needed.
            do {
                o = {coord(rng), coord(rng)};
            } while ((o - d).norm() < 10.0);
            d = o;
        }
        c.src.push_back(s);
        c.dst.push_back(d);
        c.inlier.push_back(out ? 0 : 1);
        c.inliers += out ? 0 : 1;
    }
    return c;
}

void expectProportional(const matrix3x3<double>& a, const matrix3x3<double>& b, double tol) {
    // A homography is defined only up to scale, so both matrices are divided by their last entry,
    // which must not be zero. The tolerance is nearly absolute for small entries and relative for
    // large ones: for the entry 12 it is 13 * tol.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i] / a.m[8], b.m[i] / b.m[8], tol * (1.0 + std::fabs(b.m[i] / b.m[8])));
}

TEST(PlanarTransform, HomographyFromFourAndFromMorePairs) {
    const std::vector<vector2<double>> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const std::vector<vector2<double>> quad = {{2, 3}, {10, 2.5}, {9, 11}, {1.5, 8}};
    matrix3x3<double> H;
    ASSERT_TRUE(geom::findHomography(H, square.data(), quad.data(), 4, nullptr));
    // Exact equality: the result comes back already scaled so that its last entry is 1.
    EXPECT_EQ(H.m[8], 1.0);
    for (int i = 0; i < 4; ++i) {
        const vector2<double> q = apply(H, square[i]);
        EXPECT_NEAR(q.x, quad[i].x, 1e-12);
        EXPECT_NEAR(q.y, quad[i].y, 1e-12);
    }

    const matrix3x3<double> truth = trueHomography();
    const Correspondences c = makeCorrespondences([&](const vector2<double>& p) { return apply(truth, p); }, 12, 0.0, 4);
    matrix3x3<double> G;
    ASSERT_TRUE(geom::findHomography(G, c.src.data(), c.dst.data(), 12, nullptr));
    expectProportional(G, truth, 1e-9);

    std::vector<uint8_t> three(12, 0);
    // A homography has eight unknowns and each pair gives two equations, so the three selected
    // pairs supply only six.
    three[0] = three[3] = three[7] = 1;
    matrix3x3<double> untouched = matrix3x3<double>::identity();
    EXPECT_FALSE(geom::findHomography(untouched, c.src.data(), c.dst.data(), 12, three.data()));
    EXPECT_EQ(untouched, matrix3x3<double>::identity());

    // All targets on one vertical line have no spread to normalise by.
    const std::vector<vector2<double>> line = {{5, 0}, {5, 1}, {5, 2}, {5, 4}};
    EXPECT_FALSE(geom::findHomography(untouched, square.data(), line.data(), 4, nullptr));
    EXPECT_EQ(untouched, matrix3x3<double>::identity());
}

TEST(PlanarTransform, HomographyRansacFindsTheInliersRepeatably) {
    const matrix3x3<double> truth = trueHomography();
    const Correspondences c = makeCorrespondences([&](const vector2<double>& p) { return apply(truth, p); }, 200, 0.3, 9);

    matrix3x3<double> H;
    // Filled with 7, a value no valid result contains, so an entry that was not written shows up
    // in the comparison.
    std::vector<uint8_t> mask(200, 7);
    // Inliers map exactly and outliers miss by at least 10, so a threshold of 2 separates them
    // cleanly and the count can be compared for equality.
    const uint64_t count = geom::findHomographyRansac(H, c.src.data(), c.dst.data(), 200, mask.data(), 2.0, 0.99, 0u);
    EXPECT_EQ(count, c.inliers);
    EXPECT_EQ(mask, c.inlier);
    expectProportional(H, truth, 1e-8);

    matrix3x3<double> H2;
    std::vector<uint8_t> mask2(200, 7);
    EXPECT_EQ(geom::findHomographyRansac(H2, c.src.data(), c.dst.data(), 200, mask2.data(), 2.0, 0.99, 0u), count);
    // Compared bit for bit, not within a tolerance: identical arguments must take the same path
    // through the search.
    EXPECT_EQ(H2, H);
    EXPECT_EQ(mask2, mask);

    // A threshold of zero accepts nothing: no model, mask untouched.
    std::vector<uint8_t> keep(200, 7);
    matrix3x3<double> none = matrix3x3<double>::identity();
    EXPECT_EQ(geom::findHomographyRansac(none, c.src.data(), c.dst.data(), 200, keep.data(), 0.0, 0.99), 0u);
    EXPECT_EQ(keep, std::vector<uint8_t>(200, 7));
    EXPECT_EQ(none, matrix3x3<double>::identity());
    // Three pairs are fewer than the four a homography needs, so the result is 0.
    EXPECT_EQ(geom::findHomographyRansac(none, c.src.data(), c.dst.data(), 3, keep.data(), 2.0, 0.99), 0u);
}

TEST(PlanarTransform, UpdateHomographyInliersCountsChanges) {
    const matrix3x3<double> truth = trueHomography();
    const Correspondences c = makeCorrespondences([&](const vector2<double>& p) { return apply(truth, p); }, 50, 0.3, 2);
    std::vector<uint8_t> mask = c.inlier;
    // The return value is the number of entries whose inlier state changed. The mask is already
    // right here, so it is 0.
    EXPECT_EQ(geom::updateHomographyInliers(truth, c.src.data(), c.dst.data(), 50, mask.data(), 1.0), 0u);
    std::size_t first = 0;
    while (!c.inlier[first]) ++first;
    mask[first] = 2;  // still an inlier: rewritten to 1, not a change
    std::size_t outlier = 0;
    while (c.inlier[outlier]) ++outlier;
    mask[outlier] = 1;  // wrongly marked: one change
    EXPECT_EQ(geom::updateHomographyInliers(truth, c.src.data(), c.dst.data(), 50, mask.data(), 1.0), 1u);
    EXPECT_EQ(mask, c.inlier);
}

TEST(PlanarTransform, SimilarityAndAffine) {
    // A rotation by 0.3 radians scaled by 1.5 has the matrix rows (a, -b) and (b, a), which is why
    // two parameters are enough to check S.
    const double a = 1.5 * std::cos(0.3), b = 1.5 * std::sin(0.3);
    auto sim = [&](const vector2<double>& p) { return vector2<double>{a * p.x - b * p.y + 4, b * p.x + a * p.y - 2}; };
    const Correspondences c = makeCorrespondences(sim, 100, 0.25, 6);

    matrix3x3<double> S;
    std::vector<uint8_t> mask(100);
    EXPECT_EQ(geom::findSimilarity2DRansac(S, c.src.data(), c.dst.data(), 100, mask.data(), 1.0, 0.99, 0u), c.inliers);
    EXPECT_EQ(mask, c.inlier);
    EXPECT_NEAR(S.m[0], a, 1e-12);
    EXPECT_NEAR(S.m[3], b, 1e-12);
    EXPECT_NEAR(S.m[2], 4.0, 1e-10);
    EXPECT_NEAR(S.m[5], -2.0, 1e-10);

    // The mask from the generator restricts the direct fit to the true inliers; the outliers would
    // otherwise pull it away.
    ASSERT_TRUE(geom::findSimilarity2D(S, c.src.data(), c.dst.data(), 100, c.inlier.data()));
    EXPECT_NEAR(S.m[1], -b, 1e-12);
    EXPECT_EQ(S.m[8], 1.0);

    const std::vector<vector2<double>> same = {{1, 2}, {1, 2}, {1, 2}};
    const std::vector<vector2<double>> any = {{0, 0}, {3, 1}, {2, 2}};
    // Coincident sources determine neither rotation nor scale, so the fit fails. The reverse call
    // below succeeds: distinct sources sent to one target are fitted by a scale of zero. A single
    // pair is again too few.
    EXPECT_FALSE(geom::findSimilarity2D(S, same.data(), any.data(), 3, nullptr));
    EXPECT_TRUE(geom::findSimilarity2D(S, any.data(), same.data(), 2, nullptr));
    EXPECT_FALSE(geom::findSimilarity2D(S, any.data(), same.data(), 1, nullptr));

    auto affine = [](const vector2<double>& p) { return vector2<double>{2 * p.x + 0.5 * p.y + 1, -0.3 * p.x + p.y + 7}; };
    const Correspondences d = makeCorrespondences(affine, 10, 0.0, 3);
    matrix3x3<double> A;
    // Only the first three of the ten pairs are used: six equations for the six unknowns of an
    // affine map.
    ASSERT_TRUE(geom::findAffine2D(A, d.src.data(), d.dst.data(), 3, nullptr));
    const double expected[9] = {2, 0.5, 1, -0.3, 1, 7, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(A.m[i], expected[i], 1e-10);
    const std::vector<vector2<double>> collinear = {{0, 0}, {1, 1}, {2, 2}};
    // Collinear sources leave the map undetermined across their line, so three pairs are not
    // enough here.
    EXPECT_FALSE(geom::findAffine2D(A, collinear.data(), any.data(), 3, nullptr));
    const std::vector<uint8_t> noneSelected(3, 0);
    EXPECT_FALSE(geom::findAffine2D(A, any.data(), any.data(), 3, noneSelected.data()));
}

TEST(PlanarTransform, AllPairsConsistentEndsWithEveryPairAnInlier) {
    const matrix3x3<double> truth = trueHomography();
    const Correspondences c = makeCorrespondences([&](const vector2<double>& p) { return apply(truth, p); }, 30, 0.0, 8);
    matrix3x3<double> H;
    std::vector<uint8_t> mask(30, 0);
    // Passes 1.0 where the other calls pass 0.99. All 30 pairs fit exactly, and the search must
    // still end and report every one of them.
    EXPECT_EQ(geom::findHomographyRansac(H, c.src.data(), c.dst.data(), 30, mask.data(), 0.5, 1.0, 5u), 30u);
    EXPECT_EQ(mask, std::vector<uint8_t>(30, 1));
}

}  // namespace
