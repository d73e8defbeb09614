/*
 * Tests camera pose and rotation estimation from matches between 3D points and pixels: random
 * sampling, the three-point solver, the robust searches, the refinements and the inlier masks.
 * truePose() and a Calibration define the answer, makeScene() projects random points through them
 * and records which pixels it spoiled, and the tests compare what the estimators return with that
 * pose, those labels or OpenCV. A pose is a row-major 3 x 4 matrix taking object points to camera
 * coordinates. Random numbers come from fixed seeds, so a failure can be repeated.
 */
#include "camera/pose_estimation.h"

#include "geom/rotation.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

Calibration distortedCamera() {
    Calibration c(1, 4000, 3000);
    c.f = 3200.0;
    c.cx = 14.0;
    c.cy = -9.0;
    c.k1 = -0.08;
    c.k2 = 0.02;
    c.k3 = -0.003;
    c.p1 = 0.0004;
    c.p2 = -0.0007;
    return c;
}

CameraPose truePose() {
    matrix3x3<double> R;
    rotationVectorToMatrix(vector3<double>(0.1, -0.25, 0.05), R);
    CameraPose pose{};
    const vector3<double> t(0.3, -0.2, 6.0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) pose[4 * r + c] = R(r, c);
        pose[4 * r + 3] = t[r];
    }
    return pose;
}

vector3<double> apply(const CameraPose& p, const vector3<double>& X) {
    return {p[0] * X.x + p[1] * X.y + p[2] * X.z + p[3], p[4] * X.x + p[5] * X.y + p[6] * X.z + p[7],
            p[8] * X.x + p[9] * X.y + p[10] * X.z + p[11]};
}

// Parallel arrays: index i is the same match in all three. inlier says how the pixel was made, not
// how far it lies from its projection, so points moved by offsetPixels keep a 1.
struct Scene {
    std::vector<vector3<double>> objects;
    std::vector<vector2<double>> pixels;
    std::vector<std::uint8_t> inlier;
};

// Points in front of the camera, exact pixels for the inliers; outliers moved by 40 to 400 px, and `offset`
// points moved by exactly `offsetPixels` in a random direction.
Scene makeScene(const Calibration& c, const CameraPose& pose, int n, double outlierRatio, int offset = 0,
                double offsetPixels = 0.0, unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0), unit(0.0, 1.0);
    Scene s;
    // Rejected draws do not count, so the scene has exactly n matches; the loop never ends if pose
    // and camera leave no point in view.
    while (static_cast<int>(s.objects.size()) < n) {
        const vector3<double> X(u(rng), u(rng), u(rng));
        vector2<double> px;
        if (!c.project(apply(pose, X), px)) continue;
        // The limits repeat the 4000 x 3000 size of distortedCamera() and must change with it.
        // They apply before the shift, so an outlier may land outside the image.
        if (px.x < 0 || px.y < 0 || px.x > 4000 || px.y > 3000) continue;
        const int i = static_cast<int>(s.objects.size());
        bool good = true;
        // Drawn for unmoved points too. Adding, removing or reordering a draw changes the scene
        // that a seed gives.
        const double a = 6.283185307179586 * unit(rng);
        // The offset points are the first ones, so tests can find them by index; they skip the
        // outlier draw and stay marked good.
        if (i < offset) {
            px += vector2<double>(std::cos(a), std::sin(a)) * offsetPixels;
        } else if (unit(rng) < outlierRatio) {
            px += vector2<double>(std::cos(a), std::sin(a)) * (40.0 + 360.0 * unit(rng));
            good = false;
        }
        s.objects.push_back(X);
        s.pixels.push_back(px);
        s.inlier.push_back(good ? 1 : 0);
    }
    return s;
}

TEST(PoseEstimation, IterationLimit) {
    struct Case {
        int limit, m;
        double w, p;
        int expected;
    };
    // The bound is log(1 - p) / log(1 - w^m): w^3 = 0.064 gives -4.605 / -0.0661 = 69.6, cut to
    // 69. log1p keeps its precision where 1 - w^m would round to 1.
    const double tiny = std::log(0.01) / std::log1p(-std::pow(0.4, 3));  // 69.6 samples at 40 %
    // At w = 0.05 the bound is about 36800 samples, cut to the limit of 500; at w = 0.95 it is
    // 2.4, raised to 10.
    const Case cases[] = {
        {500, 3, 0.05, 0.99, 500},             // a bound above the limit keeps it
        {500, 3, 1e-7, 0.99, 500},             // w^3 below the rounding of 1 - w^3: still no early stop
        {500, 3, 0.4, 0.99, static_cast<int>(tiny)},
        {500, 3, 0.95, 0.99, 10},              // never below 10
        {5, 3, 0.95, 0.99, 5},                 // and never above the limit
        {500, 2, 0.5, 1.0, 500},               // confidence 1 keeps the limit
        {500, 2, 0.5, 0.0, 500},
        {500, 3, 0.0, 0.99, 500},              // no inliers: infinite bound
    };
    for (const Case& c : cases) EXPECT_EQ(ransacIterations(c.limit, c.m, c.w, c.p), c.expected) << c.w << " " << c.p;
}

TEST(PoseEstimation, SamplingIsReproducibleAndDistinct) {
    std::uint64_t a[5], b[5], state1 = 1, state2 = 1;
    ASSERT_TRUE(sampleDistinctIndices(a, 7, 5, state1));
    ASSERT_TRUE(sampleDistinctIndices(b, 7, 5, state2));
    EXPECT_EQ(state1, state2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i], b[i]);
        for (int j = 0; j < i; ++j) EXPECT_NE(a[i], a[j]);
    }
    // The first draw from state 1 is 16807 mod n.
    std::uint64_t one, state = 1;
    ASSERT_TRUE(sampleDistinctIndices(&one, 1000, 1, state));
    EXPECT_EQ(one, 16807u % 1000u);
    // Three distinct indices below 2 cannot be drawn.
    std::uint64_t three[3];
    state = 1;
    EXPECT_FALSE(sampleDistinctIndices(three, 2, 3, state));
}

TEST(PoseEstimation, ThreePointPoseAndDegenerateSamples) {
    const CameraPose truth = truePose();
    const vector3<double> P[3] = {{-1.0, 0.5, 0.2}, {1.2, 0.8, -0.4}, {0.1, -1.1, 0.6}};
    vector3<double> rays[3];
    // Each ray is the point in camera coordinates times 0.5, 1.5 or 2.5, so the solver can use its
    // direction but not its length.
    for (int i = 0; i < 3; ++i) rays[i] = apply(truth, P[i]) * (0.5 + i);  // lengths need not be depths
    CameraPose poses[4];
    const int n = solveP3P(poses, P, rays);
    ASSERT_GE(n, 1);
    double best = 1e9;
    for (int k = 0; k < n; ++k) {
        double d = 0.0;
        // Three points can fit up to four poses and cannot tell which is right, so the largest
        // error is taken per candidate and the best candidate is judged.
        for (int i = 0; i < 12; ++i) d = std::max(d, std::abs(poses[k][i] - truth[i]));
        best = std::min(best, d);
    }
    EXPECT_LT(best, 1e-9);

    // Two points 9e-5 apart, and below two rays almost in line, leave too little to fix a pose;
    // the solver returns 0 candidates.
    const vector3<double> close[3] = {P[0], P[0] + vector3<double>(9e-5, 0.0, 0.0), P[2]};
    EXPECT_EQ(solveP3P(poses, close, rays), 0);
    const vector3<double> parallel[3] = {rays[0], rays[0] * 3.0 + vector3<double>(1e-6, 0.0, 0.0), rays[2]};
    EXPECT_EQ(solveP3P(poses, P, parallel), 0);
}

TEST(PoseEstimation, RotationFromTwoPairsTakesFrameOntoFrame) {
    matrix3x3<double> R;
    rotationVectorToMatrix(vector3<double>(0.3, 0.7, -0.2), R);
    const vector3<double> a1(1.0, 0.2, 0.1), a2(-0.3, 1.0, 0.5);
    const matrix3x3<double> found = rotationFromTwoPairs(a1, a2, R * a1 * 2.0, R * a2 * 2.0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(found[i], R[i], 1e-12);
}

TEST(PoseEstimation, AdaptiveSearchWithOutliersAgreesWithOpenCV) {
    const Calibration c = distortedCamera();
    const CameraPose truth = truePose();
    const Scene s = makeScene(c, truth, 200, 0.3);
    CameraPose pose{};
    std::vector<std::uint8_t> mask;
    const std::uint64_t count = estimatePoseAdaptive(pose, c, s.objects, s.pixels, &mask, 4.0, 0.99);
    std::uint64_t inliers = 0;
    for (std::uint8_t b : s.inlier) inliers += b;
    // Outliers are at least 40 px off, ten times the 4 px threshold, so the mask can match the
    // labels exactly.
    EXPECT_EQ(count, inliers);
    EXPECT_EQ(mask, s.inlier);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(pose[i], truth[i], 1e-6) << i;

    // OpenCV's distortion vector has the two tangential coefficients the other way round.
    const matrix3x3<double> K = c.toIntrinsicMatrix();
    std::vector<double> data = {K[0], K[2], K[4], K[5], c.k1, c.k2, c.p2, c.p1, c.k3};
    for (std::size_t i = 0; i < s.objects.size(); ++i)
        data.insert(data.end(), {s.objects[i].x, s.objects[i].y, s.objects[i].z, s.pixels[i].x, s.pixels[i].y});
    const std::vector<double> out = testing_support::runPython(R"(
import numpy as np, cv2
fx, cx, fy, cy = data[:4]
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=np.float64)
dist = np.array(data[4:9], dtype=np.float64)
rows = np.array(data[9:], dtype=np.float64).reshape(-1, 5)
ok, rvec, tvec, inl = cv2.solvePnPRansac(rows[:, :3], rows[:, 3:], K, dist, reprojectionError=4.0,
                                          confidence=0.999, iterationsCount=2000)
assert ok
R, _ = cv2.Rodrigues(rvec)
out.extend(np.hstack([R, tvec.reshape(3, 1)]).reshape(-1).tolist())
out.append(len(inl))
)",
                                                               data);
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(static_cast<std::uint64_t>(out[12]), count);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(pose[i], out[i], 1e-6) << i;
}

TEST(PoseEstimation, AdaptiveThresholdTightensOnlyAboveSixtyFourInliers) {
    const Calibration c = distortedCamera();
    const CameraPose truth = truePose();
    struct Case {
        int n, offset;
        std::uint64_t expected;
    };
    // Points moved by 3.5 px count at the first threshold (4 px) only.
    for (const Case& k : {Case{80, 30, 50}, Case{60, 20, 60}}) {
        const Scene s = makeScene(c, truth, k.n, 0.0, k.offset, 3.5);
        CameraPose pose{};
        std::vector<std::uint8_t> mask;
        EXPECT_EQ(estimatePoseAdaptive(pose, c, s.objects, s.pixels, &mask, 4.0, 0.99), k.expected) << k.n;
        std::uint64_t set = 0;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            set += mask[i];
            if (k.expected < static_cast<std::uint64_t>(k.n) && static_cast<int>(i) < k.offset) {
                EXPECT_EQ(mask[i], 0);
            }
        }
        EXPECT_EQ(set, k.expected);
    }
}

TEST(PoseEstimation, LowInlierRatioSearchesToTheLimit) {
    // At 5 % inliers no bound falls below the starting limit, so the search with confidence 0.99 draws the
    // same 500 samples as one with confidence 1, whose limit never moves.
    const Calibration c = distortedCamera();
    // With three points per sample, the bound falls below 500 from about 21 % inliers, some 25 of
    // 120 points, far more than the 6 that an outlier ratio of 0.95 leaves on average.
    const Scene s = makeScene(c, truePose(), 120, 0.95, 0, 0.0, 11);
    CameraPose a{}, b{};
    std::vector<std::uint8_t> ma, mb;
    const std::uint64_t ca = estimatePoseAdaptive(a, c, s.objects, s.pixels, &ma, 4.0, 0.99);
    const std::uint64_t cb = estimatePoseAdaptive(b, c, s.objects, s.pixels, &mb, 4.0, 1.0);
    EXPECT_EQ(ca, cb);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ma, mb);
    EXPECT_GE(ca, 3u);

    // Fewer than three correspondences: nothing found, the zero pose written.
    CameraPose none;
    none.fill(7.0);
    EXPECT_EQ(estimatePoseAdaptive(none, c, {s.objects[0], s.objects[1]}, {s.pixels[0], s.pixels[1]}, nullptr, 4.0,
                                   0.99),
              0u);
    EXPECT_EQ(none, CameraPose{});
}

TEST(PoseEstimation, RefinePoseConvergesAndNeedsThreeCorrespondences) {
    const Calibration c = distortedCamera();
    const CameraPose truth = truePose();
    const Scene s = makeScene(c, truth, 40, 0.0);
    CameraPose pose = truth;
    matrix3x3<double> dR;
    rotationVectorToMatrix(vector3<double>(0.01, -0.02, 0.015), dR);
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) {
            double v = 0.0;
            // dR multiplies the rotation block from the left; the translation is left out of the
            // product and shifted on its own below.
            for (int k = 0; k < 3; ++k) v += dR(r, k) * truth[4 * k + col];
            pose[4 * r + col] = v;
        }
    pose[3] += 0.05;
    pose[11] -= 0.1;
    const CameraPose start = pose;

    std::vector<std::uint8_t> two(s.objects.size(), 0);
    two[3] = two[7] = 1;
    // Two points give four equations for six unknowns, so the call fails and must leave the pose
    // as it was.
    EXPECT_FALSE(refinePose(pose, c, s.objects, s.pixels, &two, 10, 1e-12));
    EXPECT_EQ(pose, start);

    ASSERT_TRUE(refinePose(pose, c, s.objects, s.pixels, nullptr, 50, 1e-14));
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(pose[i], truth[i], 1e-8) << i;
}

TEST(PoseEstimation, RotationSearchAndRefinement) {
    Calibration c(1, 4000, 3000);
    c.f = 3000.0;
    c.k1 = -0.05;
    matrix3x3<double> truth;
    rotationVectorToMatrix(vector3<double>(-0.2, 0.4, 0.1), truth);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<vector3<double>> directions;
    std::vector<vector2<double>> pixels;
    const matrix3x3<double> inverse = truth.transposed();
    while (directions.size() < 50) {
        const vector3<double> camera(u(rng), u(rng), 1.0);
        vector2<double> px;
        if (!c.project(camera, px)) continue;
        // The transposed rotation takes the camera ray back to the object side; the factor 3 shows
        // that length does not matter.
        directions.push_back(inverse * camera * 3.0);
        pixels.push_back(px);
    }
    // A shift of 100 px, hypot(80, 60), makes entry 10 the one outlier, hence 49 of 50.
    pixels[10] += vector2<double>(80.0, -60.0);

    // Without focal estimation the calibration stays; with it a 10 % wrong focal length comes back close.
    Calibration same = c;
    matrix3x3<double> R;
    std::vector<std::uint8_t> mask;
    EXPECT_EQ(estimateRotationRansac(R, same, directions, pixels, &mask, false, 2.0, 0.99), 49u);
    EXPECT_EQ(same, c);
    EXPECT_EQ(mask[10], 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], truth[i], 1e-9);

    Calibration wrong = c;
    wrong.f = 3300.0;
    EXPECT_EQ(estimateRotationRansac(R, wrong, directions, pixels, nullptr, true, 2.0, 0.99), 49u);
    EXPECT_NEAR(wrong.f, c.f, 3.0);
    EXPECT_EQ(wrong.b1, 0.0);

    // Refinement from a nearby rotation on the inliers; one active correspondence is not enough.
    matrix3x3<double> start;
    rotationVectorToMatrix(vector3<double>(-0.21, 0.39, 0.11), start);
    std::vector<std::uint8_t> one(directions.size(), 0);
    one[0] = 1;
    matrix3x3<double> refined = start;
    EXPECT_FALSE(refineRotation(refined, c, directions, pixels, &one, 10, 1e-12));
    EXPECT_EQ(refined, start);
    // The mask from the first search keeps entry 10 out; its 100 px error would pull the
    // least-squares result away from the truth.
    ASSERT_TRUE(refineRotation(refined, c, directions, pixels, &mask, 50, 1e-14));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(refined[i], truth[i], 1e-10);
}

TEST(PoseEstimation, MaskUpdatesKeepForcedEntriesAndCountChanges) {
    const Calibration c = distortedCamera();
    const CameraPose truth = truePose();
    const Scene s = makeScene(c, truth, 30, 0.5, 0, 0.0, 9);
    std::vector<std::uint8_t> mask;
    // The mask starts empty and is sized by the call, with new entries counting as 0, so the
    // change count equals the number of ones.
    const std::uint64_t changed = updatePoseInlierMask(truth, c, s.objects, s.pixels, mask, 4, 1.0);
    ASSERT_EQ(mask.size(), 30u);
    std::uint64_t ones = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        EXPECT_EQ(mask[i], (i < 4 || s.inlier[i]) ? 1 : 0) << i;
        ones += mask[i];
    }
    EXPECT_EQ(changed, ones);
    EXPECT_EQ(updatePoseInlierMask(truth, c, s.objects, s.pixels, mask, 4, 1.0), 0u);
    // rotationMask is copied from mask below, so empty input must leave the entries in place.
    EXPECT_EQ(updatePoseInlierMask(truth, c, {}, {}, mask, 4, 1.0), 0u);

    // The rotation form: points given relative to the camera centre.
    matrix3x3<double> R;
    std::vector<vector3<double>> centred;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) R(r, col) = truth[4 * r + col];
    // centre = -R^T t, so R (X - centre) = R X + t: the same camera coordinates and residuals as
    // the pose form, and no entry changes.
    const vector3<double> centre = -(R.transposed() * vector3<double>(truth[3], truth[7], truth[11]));
    for (const vector3<double>& X : s.objects) centred.push_back(X - centre);
    std::vector<std::uint8_t> rotationMask = mask;
    EXPECT_EQ(updateRotationInlierMask(R, c, centred, s.pixels, rotationMask, 4, 1.0), 0u);
}

}  // namespace
