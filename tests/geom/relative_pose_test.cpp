/*
 * Tests estimation of the relative pose of two cameras from point pairs, from the polynomial
 * product and sampling helpers up to the final projection matrices. Synthetic scenes supply known
 * rotation, translation and inlier flags, and estimates are judged against those. Four estimators
 * share a pattern of arguments: they fill an essential matrix and an inlier mask and return the
 * inlier count. poseFromEssential then turns matrix and mask into a camera pair. Fixed seeds and
 * exact comparisons also require repeated runs, even on another thread, to agree.
 */
#include "geom/relative_pose.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geom/dense_solvers.h"
#include "geom/two_view_scene.h"

namespace {

using geom_test::makeTwoViewScene;
using geom_test::matrixAngle;
using geom_test::TwoViewScene;

// T is the matrix for which T v = t x v, so the result is E = [t]x R. Its scale follows the length
// of t, while an estimate may have any scale; comparisons therefore use an angle between matrices,
// not differences of entries.
matrix3x3<double> trueEssential(const TwoViewScene& scene) {
    const vector3<double>& t = scene.t;
    matrix3x3<double> T;
    const double m[9] = {0, -t.z, t.y, t.z, 0, -t.x, -t.y, t.x, 0};
    for (int i = 0; i < 9; ++i) T.m[i] = m[i];
    return T * scene.R;
}

// The sum equals the number of marked entries only if every mark is exactly 1, so comparing it
// with a returned count checks the mask values as well.
int sum(const std::vector<unsigned char>& mask) { return std::accumulate(mask.begin(), mask.end(), 0); }

// Share of the correspondences marked in the mask that really are inliers.
double precision(const std::vector<unsigned char>& mask, const TwoViewScene& scene) {
    int marked = 0, right = 0;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) {
            ++marked;
            right += scene.inlier[i];
        }
    // An empty mask gives 0 rather than 0/0, so an estimator that marks nothing fails the
    // precision checks.
    return marked ? double(right) / marked : 0.0;
}

// Compares without tolerance, because repeated runs must agree exactly. A NaN entry differs even
// from itself and makes the result false.
bool sameMatrix(const matrix3x3<double>& a, const matrix3x3<double>& b) {
    for (int i = 0; i < 9; ++i)
        if (!(a.m[i] == b.m[i])) return false;
    return true;
}

}  // namespace

TEST(RelativePose, QuadraticTimesLinearEvaluatesAsTheProduct) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uniform(-2, 2);
    for (int round = 0; round < 20; ++round) {
        double q[10], l[4], cubic[20];
        for (double& v : q) v = uniform(rng);
        for (double& v : l) v = uniform(rng);
        multiplyQuadraticLinear(cubic, q, l);
        const double a = uniform(rng), b = uniform(rng), c = uniform(rng), d = uniform(rng);
        // These three arrays spell out the coefficient order that multiplyQuadraticLinear has to
        // follow. Several products share one cubic term: q[0] * l[1] is a^2 * b and q[1] * l[0] is
        // ab * a, so both must be added into cubic[10].
        const double quadratic[10] = {a * a, a * b, a * c, a * d, b * b, c * c, d * d, b * c, b * d, c * d};
        const double linear[4] = {a, b, c, d};
        const double monomials[20] = {b * b * b, c * c * c, b * b * c, b * c * c, b * b * d, a * b * b, c * c * d,
                                      a * c * c, b * c * d, a * b * c, a * a * b, a * b * d, b * d * d, a * a * c,
                                      a * c * d, c * d * d, a * a * a, a * a * d, a * d * d, d * d * d};
        double qv = 0, lv = 0, cv = 0;
        for (int i = 0; i < 10; ++i) qv += q[i] * quadratic[i];
        for (int i = 0; i < 4; ++i) lv += l[i] * linear[i];
        for (int i = 0; i < 20; ++i) cv += cubic[i] * monomials[i];
        // The tolerance grows with the product, and the added 1 keeps it usable when the product
        // is close to zero.
        EXPECT_NEAR(cv, qv * lv, 1e-12 * (1 + std::abs(qv * lv)));
    }
}

TEST(RelativePose, IterationLimitAndSampling) {
    struct Case {
        int limit;
        double ratio, confidence;
        int expected;
    };
    // The count follows log(1 - confidence) / log(1 - w^5), where w^5 is the chance that all five
    // points are inliers. For w = 0.5 that is log(0.01) / log(0.96875), about 145. A confidence of
    // 0 or 1, or a ratio of 0, gives the full limit. Ratio 0.9 needs only about 5.2 and is raised
    // to the minimum of 10. With limit 5 those 5.2 exceed the limit and 5 is returned, while with
    // limit 8 and ratio 0.99 about 1.5 are needed and the result is 10.
    const Case cases[] = {{500, 0.5, 0.99, 145}, {500, 0.9, 0.99, 10}, {500, 0.5, 1.0, 500}, {500, 0.5, 0.0, 500},
                          {5, 0.9, 0.99, 5},     {8, 0.99, 0.99, 10},  {500, 1.0, 0.99, 10}, {500, 0.0, 0.99, 500},
                          // 1 - w^5 rounds to 1 here; the limit must not collapse.
                          {500, 5e-4, 0.99, 500}, {20000000, 0.05, 0.99, 14736542}};
    for (const Case& c : cases)
        EXPECT_EQ(ransacIterationLimit(c.limit, c.ratio, c.confidence), c.expected)
            << c.limit << " " << c.ratio << " " << c.confidence;

    // Park-Miller from state 1: 16807, 282475249, 1622650073, 984943658, 1144108930.
    uint32_t state = 1;
    int sample[5];
    ASSERT_TRUE(sampleFiveDistinct(sample, 1000, state));
    // Each index is the generator value modulo the point count: 16807 % 1000 = 807 and 1622650073
    // % 1000 = 73. The state is passed by reference and ends at the last value drawn, so the next
    // call continues the sequence.
    EXPECT_EQ(std::vector<int>(sample, sample + 5), (std::vector<int>{807, 249, 73, 658, 930}));
    EXPECT_EQ(state, 1144108930u);
    // Repeated indices are drawn again; four candidates can never give five distinct ones.
    state = 1;
    // Six points make a repeat certain from this state: 16807 and 282475249 both leave remainder
    // 1, so a further draw is needed.
    ASSERT_TRUE(sampleFiveDistinct(sample, 6, state));
    std::vector<int> drawn(sample, sample + 5);
    // std::unique removes only neighbouring duplicates, so the indices must be sorted first.
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(std::unique(drawn.begin(), drawn.end()), drawn.end());
    // Returning false matters here, since redrawing until five indices differ would never end.
    EXPECT_FALSE(sampleFiveDistinct(sample, 4, state));
}

TEST(RelativePose, FiveCorrespondencesAreTooFew) {
    const TwoViewScene scene = makeTwoViewScene(5, 0, 0, 1);
    matrix3x3<double> E = matrix3x3<double>::identity();
    // The value 7 shows that no estimator writes to the mask when it gives up. E is treated
    // differently: estimateEssentialRansac and estimateEssentialLmeds leave it as it was, while
    // the bearings and adaptive versions reset it to a default matrix. It is therefore set back to
    // the identity after each reset.
    std::vector<unsigned char> mask(5, 7);
    EXPECT_EQ(estimateEssentialRansac(E, scene.image1.data(), scene.image2.data(), 5, mask.data(), 1e-3, 1e-3, 0.99), 0);
    EXPECT_TRUE(sameMatrix(E, matrix3x3<double>::identity()));
    EXPECT_EQ(estimateEssentialBearings(E, scene.bearings1.data(), scene.bearings2.data(), 5, mask.data(), nullptr, 1e-3,
                                        1e-3, 0.99),
              0);
    EXPECT_TRUE(sameMatrix(E, matrix3x3<double>{}));
    E = matrix3x3<double>::identity();
    EXPECT_EQ(estimateEssentialAdaptive(E, scene.bearings1.data(), scene.bearings2.data(), 5, mask.data(), 1e-3, 1e-3, 0.99), 0);
    EXPECT_TRUE(sameMatrix(E, matrix3x3<double>{}));
    E = matrix3x3<double>::identity();
    EXPECT_EQ(estimateEssentialLmeds(E, scene.bearings1.data(), scene.bearings2.data(), 5, mask.data(), 1e-3, 1e-3, 0.99), 0);
    EXPECT_TRUE(sameMatrix(E, matrix3x3<double>::identity()));
    EXPECT_EQ(mask, std::vector<unsigned char>(5, 7));
}

TEST(RelativePose, ExactDataStopsAfterTheFirstSample) {
    const TwoViewScene scene = makeTwoViewScene(80, 0, 0, 2);
    matrix3x3<double> E;
    std::vector<matrix3x3<double>> candidates;
    std::vector<unsigned char> mask(80);
    EXPECT_EQ(estimateEssentialBearings(E, scene.bearings1.data(), scene.bearings2.data(), 80, mask.data(), &candidates,
                                        1e-6, 1e-6, 0.99),
              80);
    // Every correspondence fits: the limit drops to zero, so only the first sample's solutions were tried.
    EXPECT_GE(candidates.size(), 1u);
    // Five point pairs admit at most ten real essential matrices, so more than ten candidates
    // would prove that a second sample was drawn.
    EXPECT_LE(candidates.size(), 10u);
    EXPECT_LT(matrixAngle(E, trueEssential(scene)), 1e-4);
    EXPECT_EQ(sum(mask), 80);

    matrix3x3<double> F;
    EXPECT_EQ(estimateEssentialRansac(F, scene.image1.data(), scene.image2.data(), 80, mask.data(), 1e-6, 1e-6, 0.99), 80);
    EXPECT_LT(matrixAngle(F, trueEssential(scene)), 1e-4);
}

TEST(RelativePose, EstimatorsRejectOutliersReproducibly) {
    const int n = 400;
    const TwoViewScene scene = makeTwoViewScene(n, 0.3, 3e-4, 3);
    const matrix3x3<double> truth = trueEssential(scene);
    const double threshold = 2e-3;
    struct Run {
        int count;
        matrix3x3<double> E;
        std::vector<unsigned char> mask;
    };
    auto runAll = [&]() {
        std::vector<Run> runs(4);
        // The value 9 is neither mark, so an entry that an estimator failed to write would push
        // the sum away from the returned count.
        for (Run& r : runs) r.mask.assign(n, 9);
        runs[0].count = estimateEssentialRansac(runs[0].E, scene.image1.data(), scene.image2.data(), n, runs[0].mask.data(),
                                                threshold, threshold, 0.99);
        runs[1].count = estimateEssentialBearings(runs[1].E, scene.bearings1.data(), scene.bearings2.data(), n,
                                                  runs[1].mask.data(), nullptr, threshold, threshold, 0.99);
        runs[2].count = estimateEssentialAdaptive(runs[2].E, scene.bearings1.data(), scene.bearings2.data(), n,
                                                  runs[2].mask.data(), threshold, threshold, 0.99);
        runs[3].count = estimateEssentialLmeds(runs[3].E, scene.bearings1.data(), scene.bearings2.data(), n,
                                               runs[3].mask.data(), threshold, threshold, 0.99);
        return runs;
    };
    // All four estimators run twice in the same process, so random state carried over from the
    // first round would show up as a difference.
    const std::vector<Run> first = runAll();
    const std::vector<Run> second = runAll();
    const char* names[] = {"ransac", "bearings", "adaptive", "lmeds"};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(first[k].count, second[k].count);
        EXPECT_TRUE(sameMatrix(first[k].E, second[k].E));
        EXPECT_EQ(first[k].mask, second[k].mask);
        EXPECT_EQ(sum(first[k].mask), first[k].count);
        EXPECT_GT(precision(first[k].mask, scene), 0.97);
        EXPECT_LT(matrixAngle(first[k].E, truth), 1.0);
    }
    // The loose threshold keeps nearly all 280 inliers; the tighter adaptive level keeps at least half of them.
    EXPECT_GT(first[1].count, 260);
    // The adaptive estimator starts from the same loose threshold and can only move to tighter
    // ones, so it should not report more inliers than the bearings version.
    EXPECT_LE(first[2].count, first[1].count);
    EXPECT_GE(2 * first[2].count, first[1].count);

    // The same estimate on another thread gives the same answer.
    matrix3x3<double> E;
    std::vector<unsigned char> mask(n);
    int count = 0;
    std::thread worker([&] {
        count = estimateEssentialAdaptive(E, scene.bearings1.data(), scene.bearings2.data(), n, mask.data(), threshold,
                                          threshold, 0.99);
    });
    // The worker writes count, E and mask through references, so they may be read only after the
    // join.
    worker.join();
    EXPECT_EQ(count, first[2].count);
    EXPECT_TRUE(sameMatrix(E, first[2].E));
}

TEST(RelativePose, AdaptiveLevelNeedsSixtyFiveInliers) {
    // Noisy inliers only: every one passes the loosest level and a good share fails the tightest.
    const double threshold = 4e-3;
    for (int n : {64, 200}) {
        SCOPED_TRACE(n);
        const TwoViewScene scene = makeTwoViewScene(n, 0, 4e-4, 5);
        std::vector<double> t(10);
        // Ten levels, each three quarters of the one before: from 4e-3 down to 4e-3 * 0.75^9,
        // about 3e-4.
        for (int l = 0; l < 10; ++l) t[l] = threshold * std::pow(0.75, l);
        std::vector<int> counts;
        std::vector<matrix3x3<double>> models;
        estimateEssentialMultiThreshold(counts, models, scene.bearings1.data(), scene.bearings2.data(), n, t, 0.99, t);
        ASSERT_EQ(counts.size(), 10u);
        // Both assertions guard the setup: the loosest level must accept every point and the
        // tightest must lose some, or the choice of level would not be tested.
        ASSERT_EQ(counts[0], n);
        ASSERT_LT(counts[9], n);
        // Repeats the expected selection rule. Below 65 inliers at the loosest level no tightening
        // happens. Otherwise the level advances while the next one keeps at least half of the
        // loosest count, not of its predecessor's: with 200 points, 100 inliers are enough and 99
        // stop the search, even if a later level would qualify.
        int level = 0;
        if (counts[0] >= 65)
            while (level + 1 < 10 && 2 * counts[level + 1] >= counts[0]) ++level;
        matrix3x3<double> E;
        std::vector<unsigned char> mask(n);
        const int result = estimateEssentialAdaptive(E, scene.bearings1.data(), scene.bearings2.data(), n, mask.data(),
                                                     threshold, threshold, 0.99);
        EXPECT_EQ(result, counts[level]);
        EXPECT_TRUE(sameMatrix(E, models[level]));
        EXPECT_EQ(sum(mask), result);
        if (n == 64) {
            EXPECT_EQ(result, 64);
        } else {
            // Makes sure that the larger scene really leaves the loosest level; otherwise both
            // sizes would test the same path.
            EXPECT_GT(level, 0);
        }
    }
}

namespace {

double rotationErrorDegrees(const double* P2, const matrix3x3<double>& R) {
    // Angle of R_est * R^T.
    double trace = 0;
    // P2 has four columns, so 4 * i + k addresses its rotation block. Summing the products of
    // matching entries gives the trace of R_est R^T without forming the matrix.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) trace += P2[4 * i + k] * R(i, k);
    // The trace of a rotation is 1 + 2 cos(angle), so 3 means no error and 1 means 90 degrees.
    // Rounding can push the cosine just past 1, where acos returns NaN, hence the clamp.
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
}

// The images fix only the direction of the translation, not its length, so lengths are divided
// out. The sign still counts: an opposite translation gives 180 degrees.
double directionErrorDegrees(const double* P2, const vector3<double>& t) {
    const vector3<double> estimate{P2[3], P2[7], P2[11]};
    const double c = estimate.dot(t) / (estimate.norm() * t.norm());
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180 / M_PI;
}

}  // namespace

TEST(RelativePose, AdaptiveEstimateGivesThePoseDespiteOutliers) {
    // Several turns and baselines, 30 % outliers, bearing noise of 1e-4 radians (0.4 pixels at a focal length of
    // 4000 pixels).
    struct Setup {
        double degrees;
        vector3<double> centre;
    };
    const Setup setups[] = {{12, {1, 0.2, 0.15}}, {-20, {-0.6, 0.1, 0.5}}, {5, {0.1, -0.8, -0.3}}, {30, {0.3, 0.3, -1}}};
    // Each setup takes the next seed, so the four scenes differ in their points and noise as well
    // as in the motion.
    uint64_t seed = 30;
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.degrees);
        const int n = 500;
        const TwoViewScene scene = makeTwoViewScene(n, 0.3, 1e-4, seed++, setup.degrees, setup.centre);
        matrix3x3<double> E;
        std::vector<unsigned char> mask(n);
        const int inliers = estimateEssentialAdaptive(E, scene.bearings1.data(), scene.bearings2.data(), n, mask.data(),
                                                      2e-3, 2e-3, 0.99);
        EXPECT_GE(inliers, 65);
        EXPECT_GT(precision(mask, scene), 0.97);
        double P1[12], P2[12];
        // Passing the mask restricts the choice between pose candidates to the accepted pairs, so
        // outliers have no say in it.
        ASSERT_TRUE(poseFromEssential(E, P1, P2, scene.bearings1.data(), scene.bearings2.data(), n, mask.data()));
        // The first camera is the reference frame and must be exactly [I | 0]; P2 then holds the
        // relative pose directly.
        EXPECT_EQ(std::vector<double>(P1, P1 + 12), (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
        EXPECT_LT(rotationErrorDegrees(P2, scene.R), 0.1);
        EXPECT_LT(directionErrorDegrees(P2, scene.t), 0.5);
    }
}

TEST(RelativePose, PoseCandidatesAndTheirTieRule) {
    const int n = 60;
    const TwoViewScene scene = makeTwoViewScene(n, 0, 0, 41, -25, {0.4, -0.5, 0.7});
    const matrix3x3<double> E = trueEssential(scene);
    double P1[12], P2[12];
    // Exact data: the true pose is found without a mask, and the scale of E does not matter.
    ASSERT_TRUE(poseFromEssential(E, P1, P2, scene.bearings1.data(), scene.bearings2.data(), n, nullptr));
    EXPECT_LT(rotationErrorDegrees(P2, scene.R), 1e-5);
    EXPECT_LT(directionErrorDegrees(P2, scene.t), 1e-5);
    matrix3x3<double> scaled = E;
    // A negative factor also reverses the sign of E. This leaves the set of four candidates
    // unchanged, two rotations each with t or -t, so the points must still pick the same pose.
    for (double& v : scaled.m) v *= -7;
    double Q2[12];
    ASSERT_TRUE(poseFromEssential(scaled, P1, Q2, scene.bearings1.data(), scene.bearings2.data(), n, nullptr));
    EXPECT_LT(rotationErrorDegrees(Q2, scene.R), 1e-5);
    EXPECT_LT(directionErrorDegrees(Q2, scene.t), 1e-5);

    // Nothing selected: all four candidates tie and the first, [U W V^T | u3], is taken.
    const std::vector<unsigned char> none(n, 0);
    ASSERT_TRUE(poseFromEssential(E, P1, P2, scene.bearings1.data(), scene.bearings2.data(), n, none.data()));
    double a[9], w[3], uT[9], vT[9], work[6];
    std::copy(E.m, E.m + 9, a);
    // The factorisation is repeated here to build the expected first candidate. uT holds the left
    // singular vectors as rows, so uT[6] to uT[8] is the third one.
    ASSERT_TRUE(decomposeDense(a, 3, 3, 3, w, uT, 3, vT, 3, work));
    auto det = [](const double* M) {
        return M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) + M[2] * (M[3] * M[7] - M[4] * M[6]);
    };
    // Singular vectors may form a reflection. Negating a 3x3 matrix flips its determinant, so
    // these signs turn both factors into proper rotations.
    const double su = det(uT) < 0 ? -1 : 1, sv = det(vT) < 0 ? -1 : 1;
    // U^T R V must be W = [[0, -1, 0], [1, 0, 0], [0, 0, 1]], and t the third left singular vector.
    const double W[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) s += su * uT[3 * i + r] * P2[4 * r + c] * sv * vT[3 * j + c];
            // If R = U W V^T, then U^T R V = W. The sum s is entry (i, j) of that product, with
            // the sign corrections included.
            EXPECT_NEAR(s, W[3 * i + j], 1e-12) << i << "," << j;
        }
    // The translation takes the same correction as U, so its sign is checked as well as its
    // direction.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(P2[4 * r + 3], su * uT[6 + r], 1e-12);

    // A non-finite E has no pose.
    matrix3x3<double> broken = E;
    broken.m[4] = std::nan("");
    EXPECT_FALSE(poseFromEssential(broken, P1, P2, scene.bearings1.data(), scene.bearings2.data(), n, nullptr));
}
