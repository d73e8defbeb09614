/*
 * Checks the refinement of two and three camera views on synthetic scenes whose true cameras are
 * known. The derivative test compares analytic blocks with central differences of the residual
 * callbacks. The convergence tests build a Rig of true cameras and projected points, push every
 * camera but the first off its pose, refine, and compare the result with the truth expressed in
 * camera 1's frame. The mask tests shift chosen observations of a noise-free rig and count the
 * mask entries that change. Fixed seeds keep the scenes repeatable.
 */
#include "geom/view_refinement.h"

#include "geom/projection_matrix.h"
#include "geom/rotation.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Callback = int (*)(const geom::SparseLmProblem*, const double*, const double*, double*);

}  // namespace

TEST(ViewRefinement, DerivativesMatchCentralDifferences) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(-1, 1);
    struct Form {
        int views;
        Callback residuals, derivatives;
    };
    const Form forms[] = {{2, twoViewResiduals, twoViewDerivatives}, {3, threeViewResiduals, threeViewDerivatives}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.views);
        // Camera 1 is the frame of reference and has no parameters, so two views give 6 camera
        // columns and three views give 12.
        const int cameraCount = 6 * (form.views - 1);
        const int rows = 2 * form.views;
        const int points = 5;
        std::vector<double> K;
        // Nine values per view, row by row, one view after another. userData points into this
        // buffer, so it must not be resized or destroyed while the callbacks are in use.
        for (int v = 0; v < form.views; ++v) K.insert(K.end(), {900 + 50 * u(rng), 0.3, 320, 0, 880, 240, 0, 0, 1});
        std::vector<double> camera(cameraCount), point(3 * points);
        for (int v = 1; v < form.views; ++v) {
            const double params[6] = {0.2 * u(rng), 0.2 * u(rng), 0.2 * u(rng), u(rng), 0.3 * u(rng), 0.3 * u(rng)};
            std::copy(params, params + 6, camera.begin() + 6 * (v - 1));
        }
        for (int p = 0; p < points; ++p) {
            point[3 * p] = 0.4 * u(rng);
            point[3 * p + 1] = 0.4 * u(rng);
            // Stays between 0.05 and 0.15, positive and clear of zero for each point.
            point[3 * p + 2] = 0.1 + 0.05 * u(rng);
        }
        geom::SparseLmProblem problem;
        problem.globalCount = cameraCount;
        problem.pointParamCount = 3;
        problem.pointStride = 3;
        problem.residualsPerPoint = rows;
        problem.pointCount = points;
        problem.userData = K.data();

        const int columns = cameraCount + 3;
        // Prefilled with 99 so that an entry the callback forgets to write shows up as a mismatch
        // instead of passing for a zero derivative.
        std::vector<double> blocks(size_t(points) * rows * columns, 99);
        ASSERT_EQ(form.derivatives(&problem, camera.data(), point.data(), blocks.data()), 0);
        // Uses EXPECT_EQ because the ASSERT macros return without a value, which a lambda
        // returning a vector does not allow.
        auto evaluate = [&](const std::vector<double>& c, const std::vector<double>& x) {
            std::vector<double> r(size_t(points) * rows);
            EXPECT_EQ(form.residuals(&problem, c.data(), x.data(), r.data()), 0);
            return r;
        };
        // Small enough for the h-squared error of a central difference to vanish, yet large enough
        // that rounding noise divided by 2h stays below the tolerance.
        const double h = 1e-6;
        for (int col = 0; col < columns; ++col) {
            for (int p = 0; p < points; ++p) {
                std::vector<double> cPlus = camera, cMinus = camera, xPlus = point, xMinus = point;
                // Columns below cameraCount move a camera parameter shared by all points; the last
                // three move point p alone. With two views, column 7 changes coordinate 7 - 6 = 1
                // of that point.
                if (col < cameraCount) {
                    cPlus[col] += h;
                    cMinus[col] -= h;
                } else {
                    xPlus[3 * p + col - cameraCount] += h;
                    xMinus[3 * p + col - cameraCount] -= h;
                }
                const std::vector<double> plus = evaluate(cPlus, xPlus), minus = evaluate(cMinus, xMinus);
                for (int r = 0; r < rows; ++r) {
                    const double numeric = (plus[size_t(p) * rows + r] - minus[size_t(p) * rows + r]) / (2 * h);
                    // Each point owns a block of rows * columns values stored column by column.
                    // With two views (4 rows, 9 columns), point 1, column 2, row 3 lies at (9 + 2)
                    // * 4 + 3 = 47.
                    const double analytic = blocks[(size_t(p) * columns + col) * rows + r];
                    // The tolerance is absolute for derivatives up to 1 and relative above: a
                    // derivative of 900 may be off by 0.09.
                    EXPECT_NEAR(analytic, numeric, 1e-4 * std::max(1.0, std::fabs(numeric)))
                        << "point " << p << " column " << col << " row " << r;
                    // Camera 1 does not move with any camera parameter.
                    if (col < cameraCount && r < 2) {
                        // Compared exactly, because the callback has to store these zeros itself
                        // over the 99 fill.
                        EXPECT_EQ(analytic, 0.0);
                    }
                }
            }
        }
    }
}

namespace {

// Index i means the same scene point in each observed[v], which is what makes the observations
// matches. K and R are 3x3 and P is 3x4, all row by row.
struct Rig {
    int views;
    std::vector<std::vector<double>> K, R, c, P;  // true cameras in an arbitrary world frame
    std::vector<std::vector<vector2<double>>> observed;
};

std::vector<double> rodrigues(double rx, double ry, double rz) {
    const double r[3] = {rx, ry, rz};
    std::vector<double> R(9);
    rotationVectorToMatrix(r, R.data());
    return R;
}

std::vector<double> mul3(const std::vector<double>& A, const std::vector<double>& B) {
    std::vector<double> C(9, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) C[3 * i + j] += A[3 * i + k] * B[3 * k + j];
    return C;
}

// For a rotation the transpose is the inverse, so this leads from camera axes back to world axes.
std::vector<double> transposed(const std::vector<double>& R) { return {R[0], R[3], R[6], R[1], R[4], R[7], R[2], R[5], R[8]}; }

// The world frame differs from camera 1's, so a refinement that skips the change of frame cannot
// pass. Points are chosen in camera 1's axes, taken to the world as baseCentre + Bt * local,
// projected through each P and divided by the third coordinate.
Rig makeRig(int views, int count, double noisePixels, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> noise(0, noisePixels);
    Rig rig;
    rig.views = views;
    // Camera 1 somewhere in the world, the others beside it looking at the same scene.
    const std::vector<double> base = rodrigues(0.3, -0.2, 0.1);
    const std::vector<double> baseCentre{2, -1, 0.5};
    for (int v = 0; v < views; ++v) {
        rig.K.push_back({1000 + 30.0 * v, 0, 320, 0, 990, 240, 0, 0, 1});
        // View 0 gets a zero turn and a zero shift and so keeps the base pose; view 2 is turned by
        // (0.04, -0.3, 0.06) and shifted by (1.6, 0.2, 0.1).
        const std::vector<double> turn = rodrigues(0.02 * v, -0.15 * v, 0.03 * v);
        // With turn on the left, R[v] times the transpose of R[0] is turn itself, the relative
        // rotation that expectCloseToTruth looks for.
        rig.R.push_back(mul3(turn, base));
        // Centre of view v: the base centre moved sideways in camera 1's frame, expressed in the world.
        const std::vector<double> Bt = transposed(base);
        const double side[3] = {0.8 * v, 0.1 * v, 0.05 * v};
        rig.c.push_back({baseCentre[0] + Bt[0] * side[0] + Bt[1] * side[1] + Bt[2] * side[2],
                         baseCentre[1] + Bt[3] * side[0] + Bt[4] * side[1] + Bt[5] * side[2],
                         baseCentre[2] + Bt[6] * side[0] + Bt[7] * side[1] + Bt[8] * side[2]});
        rig.P.emplace_back(12);
        composeProjectionMatrix(rig.P[v].data(), rig.K[v].data(), rig.R[v].data(), rig.c[v].data());
    }
    rig.observed.resize(views);
    const std::vector<double> Bt = transposed(base);
    for (int i = 0; i < count; ++i) {
        // Depth runs from 5 to 15, and the sideways range grows with it, so that in camera 1 the
        // noise-free x stays within 400 pixels of 320 and y within 297 of 240.
        const double z = 5 + 5 * (u(rng) + 1);
        const double local[3] = {u(rng) * 0.4 * z, u(rng) * 0.3 * z, z};
        const double X[4] = {baseCentre[0] + Bt[0] * local[0] + Bt[1] * local[1] + Bt[2] * local[2],
                             baseCentre[1] + Bt[3] * local[0] + Bt[4] * local[1] + Bt[5] * local[2],
                             baseCentre[2] + Bt[6] * local[0] + Bt[7] * local[1] + Bt[8] * local[2], 1};
        for (int v = 0; v < views; ++v) {
            const std::vector<double>& P = rig.P[v];
            double h[3];
            for (int r = 0; r < 3; ++r) h[r] = P[4 * r] * X[0] + P[4 * r + 1] * X[1] + P[4 * r + 2] * X[2] + P[4 * r + 3];
            rig.observed[v].push_back({h[0] / h[2] + noise(rng), h[1] / h[2] + noise(rng)});
        }
    }
    return rig;
}

// A camera turned and shifted away from the truth, as a relative orientation would give it.
std::vector<double> disturbed(const Rig& rig, int v) {
    // The extra turn of about 0.028 radians acts in the camera's own axes. K is left exact, which
    // lets expectCloseToTruth ask for the true intrinsics back.
    std::vector<double> R = mul3(rodrigues(0.012, -0.02, 0.015), rig.R[v]);
    std::vector<double> c = rig.c[v];
    c[0] += 0.05;
    c[1] -= 0.04;
    c[2] += 0.03;
    std::vector<double> P(12);
    composeProjectionMatrix(P.data(), rig.K[v].data(), R.data(), c.data());
    return P;
}

// The trace of a rotation is 1 + 2 cos(angle): 3 means 0 degrees, 1 means 90. Rounding can push
// the cosine just past 1, where acos would give NaN, hence the clamp.
double angleDegrees(const std::vector<double>& Ra, const std::vector<double>& Rb) {
    const std::vector<double> D = mul3(Ra, transposed(Rb));
    return std::acos(std::clamp((D[0] + D[4] + D[8] - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
}

// Lengths are divided out, so only directions count; neither vector may be zero.
double directionDegrees(const double* a, const double* b) {
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    return std::acos(std::clamp(dot / (na * nb), -1.0, 1.0)) * 180 / M_PI;
}

// Checks the refined cameras against the truth seen from camera 1: rotations and baseline directions.
void expectCloseToTruth(const Rig& rig, const std::vector<std::vector<double>>& refined, double degrees) {
    std::vector<double> K(9), R(9), c(3);
    // Camera 1 has to come back at the origin without rotation, since the other poses are read
    // relative to it.
    decomposeProjectionMatrix(refined[0].data(), K.data(), R.data(), c.data());
    EXPECT_LT(angleDegrees(R, {1, 0, 0, 0, 1, 0, 0, 0, 1}), 1e-9);
    EXPECT_LT(std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]), 1e-12);
    for (int v = 1; v < rig.views; ++v) {
        decomposeProjectionMatrix(refined[v].data(), K.data(), R.data(), c.data());
        EXPECT_LT(angleDegrees(R, mul3(rig.R[v], transposed(rig.R[0]))), degrees) << "view " << v;
        // The baseline in world axes; multiplying by R[0] brings it into camera 1's axes. For view
        // 1 of makeRig this gives back the shift (0.8, 0.1, 0.05). Its length is not compared,
        // because image points alone do not fix the scale.
        const double world[3] = {rig.c[v][0] - rig.c[0][0], rig.c[v][1] - rig.c[0][1], rig.c[v][2] - rig.c[0][2]};
        double expected[3] = {0, 0, 0};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) expected[r] += rig.R[0][3 * r + k] * world[k];
        // Directions get ten times the allowance of rotations: 1e-4 degrees for exact data, 1
        // degree with noise.
        EXPECT_LT(directionDegrees(c.data(), expected), 10 * degrees) << "view " << v;
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(K[i], rig.K[v][i], 1e-6);
    }
}

}  // namespace

TEST(ViewRefinement, TwoViewsConvergeToTheTruePose) {
    // Exact observations: the disturbed camera (about 1.5 degrees and 7 cm off) comes back to the truth; with
    // 0.2 pixels of noise it comes back to within what the noise allows.
    for (double noise : {0.0, 0.2}) {
        SCOPED_TRACE(noise);
        const Rig rig = makeRig(2, 150, noise, 7);
        std::vector<std::vector<double>> cameras{rig.P[0], disturbed(rig, 1)};
        std::vector<unsigned char> mask(150, 1);
        // One point is deselected, so the run covers a mask that is neither full nor empty.
        mask[3] = 0;
        ASSERT_TRUE(refineTwoViews(cameras[0].data(), cameras[1].data(), rig.observed[0].data(), rig.observed[1].data(),
                                   150, mask.data(), 1e-12, 50));
        expectCloseToTruth(rig, cameras, noise == 0 ? 1e-5 : 0.1);
    }
    const Rig rig = makeRig(2, 150, 0.2, 7);

    // Nothing selected: the pair only moves into camera 1's frame.
    std::vector<double> P1 = rig.P[0], P2 = disturbed(rig, 1), Q1 = P1, Q2 = P2;
    toFirstCameraFrame(Q1.data(), Q2.data());
    const std::vector<unsigned char> none(150, 0);
    ASSERT_TRUE(refineTwoViews(P1.data(), P2.data(), rig.observed[0].data(), rig.observed[1].data(), 150, none.data(),
                               1e-10, 50));
    // Equality is exact: with an empty selection the call must succeed and do the same arithmetic
    // as toFirstCameraFrame, with no optimisation step on top.
    EXPECT_EQ(P1, Q1);
    EXPECT_EQ(P2, Q2);
}

TEST(ViewRefinement, ThreeViewsConvergeToTheTruePoses) {
    for (double noise : {0.0, 0.2}) {
        SCOPED_TRACE(noise);
        const Rig rig = makeRig(3, 120, noise, 8);
        // Both other cameras start off their poses, so they have to be recovered together.
        std::vector<std::vector<double>> cameras{rig.P[0], disturbed(rig, 1), disturbed(rig, 2)};
        ASSERT_TRUE(refineThreeViews(cameras[0].data(), cameras[1].data(), cameras[2].data(), rig.observed[0].data(),
                                     rig.observed[1].data(), rig.observed[2].data(), 120, nullptr, 1e-12, 50));
        expectCloseToTruth(rig, cameras, noise == 0 ? 1e-5 : 0.1);
    }
}

TEST(ViewRefinement, EpipolarMaskCountsTheFlippedEntries) {
    Rig rig = makeRig(2, 40, 0.0, 12);
    // Every fifth point of view 2 moves three pixels down, across its epipolar line: the baseline runs sideways.
    for (int i = 0; i < 40; i += 5) rig.observed[1][i].y += 3.0;
    std::vector<unsigned char> mask(40, 1);
    const int flipped = epipolarMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.observed[0].data(),
                                                rig.observed[1].data(), 40, mask.data(), 1.0, 1.0);
    int outliers = 0;
    for (int i = 0; i < 40; ++i) {
        if (i % 5 == 0) {
            // Shifted points are only counted, not required one by one: 8 are moved and at least 6
            // must be marked.
            outliers += mask[i] == 0;
        } else {
            EXPECT_EQ(mask[i], 1) << i;
        }
    }
    // The mask started as all ones, so the number of changes equals the number of zeros.
    EXPECT_EQ(flipped, outliers);
    EXPECT_GE(outliers, 6);
    // Already matching: nothing changes.
    EXPECT_EQ(epipolarMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.observed[0].data(), rig.observed[1].data(), 40,
                                      mask.data(), 1.0, 1.0),
              0);
    // Loose thresholds mark everything again.
    EXPECT_EQ(epipolarMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.observed[0].data(), rig.observed[1].data(), 40,
                                      mask.data(), 100.0, 100.0),
              outliers);
    EXPECT_EQ(epipolarMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.observed[0].data(), rig.observed[1].data(), 0,
                                      mask.data(), 1.0, 1.0),
              0);
}

TEST(ViewRefinement, TrifocalMaskCountsTheFlippedEntries) {
    Rig rig = makeRig(3, 30, 0.0, 13);
    // Points 0, 6, 12, 18 and 24 move sideways, mostly along their epipolar lines, where a
    // two-view check sees little. Two views fix both coordinates in the third, so here the shift
    // shows in full.
    for (int i = 0; i < 30; i += 6) rig.observed[2][i].x += 4.0;
    std::vector<unsigned char> mask(30, 1);
    const int flipped = trifocalMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.P[2].data(), rig.observed[0].data(),
                                                rig.observed[1].data(), rig.observed[2].data(), 30, mask.data(), 1.0);
    EXPECT_EQ(flipped, 5);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(mask[i], i % 6 == 0 ? 0 : 1) << i;
    EXPECT_EQ(trifocalMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.P[2].data(), rig.observed[0].data(),
                                      rig.observed[1].data(), rig.observed[2].data(), 30, mask.data(), 1.0),
              0);
    EXPECT_EQ(trifocalMaskFromCameras(rig.P[0].data(), rig.P[1].data(), rig.P[2].data(), rig.observed[0].data(),
                                      rig.observed[1].data(), rig.observed[2].data(), 0, mask.data(), 1.0),
              0);
}
