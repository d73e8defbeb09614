/*
 * Builds a two-camera rig, projects known points through it and checks that
 * geom::triangulateOptimal2 recovers them. One projection helper both produces the measurements
 * and measures how far the result reprojects from them. A second test passes a degenerate camera
 * pair and expects a refusal that leaves the output as it was.
 */
#include "geom/optimal_triangulation.h"
#include "geom/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

struct Pair {
    double P[12], Q[12];
};

// Returns P = K[I | 0] and Q = K[R | t] as row-major 3x4 matrices, so world coordinates are those
// of the first camera.
Pair pair() {
    Pair s;
    const double omega[3] = {0.02, -0.25, 0.05};
    double R[9];
    rotationVectorToMatrix(omega, R);
    const double K[3] = {800, 320, 240};  // focal length and principal point
    const double t[3] = {-1.0, 0.1, 0.05};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) s.P[4 * r + c] = 0.0;
    s.P[0] = K[0];
    s.P[2] = K[1];
    s.P[5] = K[0];
    s.P[6] = K[2];
    s.P[10] = 1.0;
    for (int c = 0; c < 4; ++c) {
        // Column c of [R | t]: the first three come from the row-major R and the last is t. The
        // lines below multiply it by K.
        const double col[3] = {c < 3 ? R[c] : t[0], c < 3 ? R[3 + c] : t[1], c < 3 ? R[6 + c] : t[2]};
        s.Q[c] = K[0] * col[0] + K[1] * col[2];
        s.Q[4 + c] = K[0] * col[1] + K[2] * col[2];
        s.Q[8 + c] = col[2];
    }
    return s;
}

vector2<double> project(const double* P, const double* X) {
    // Dividing by w cancels the scale of X, so Y can be passed in without dividing it by Y[3]
    // first.
    const double w = P[8] * X[0] + P[9] * X[1] + P[10] * X[2] + P[11] * X[3];
    return {(P[0] * X[0] + P[1] * X[1] + P[2] * X[2] + P[3] * X[3]) / w,
            (P[4] * X[0] + P[5] * X[1] + P[6] * X[2] + P[7] * X[3]) / w};
}

TEST(OptimalTriangulation, NoiseFreePointsComeBackAndNoiseIsCorrectedOntoTheEpipolarLines) {
    const Pair s = pair();
    std::mt19937 random(2);
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> noise(0, 1.0);
    for (int k = 0; k < 20; ++k) {
        const double X[4] = {u(random), u(random), 5 + u(random), 1};
        const vector2<double> a = project(s.P, X), b = project(s.Q, X);
        double Y[4];
        ASSERT_TRUE(geom::triangulateOptimal2(Y, s.P, s.Q, a, b));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(Y[i] / Y[3], X[i], 1e-8);

        // With noise the triangulated point reprojects no farther from the measurements than the truth does.
        const vector2<double> na = a + vector2<double>{noise(random), noise(random)};
        const vector2<double> nb = b + vector2<double>{noise(random), noise(random)};
        ASSERT_TRUE(geom::triangulateOptimal2(Y, s.P, s.Q, na, nb));
        const double ours = (project(s.P, Y) - na).squaredNorm() + (project(s.Q, Y) - nb).squaredNorm();
        const double truth = (a - na).squaredNorm() + (b - nb).squaredNorm();
        // The true image points also satisfy the epipolar constraint, so the smallest correction
        // cannot cost more than they do; 1e-9 absorbs rounding.
        EXPECT_LE(ours, truth + 1e-9);
    }
}

TEST(OptimalTriangulation, EpipoleAtInfinityAlongTheViewingAxisIsRefused) {
    // Two cameras displaced along their common optical axis: both epipoles are the image origin, which the
    // correction moves to (0, 0, 1) - the first two coordinates vanish.
    const double P[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const double Q[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1};
    double X[4] = {7, 7, 7, 7};
    EXPECT_FALSE(geom::triangulateOptimal2(X, P, Q, {0.0, 0.0}, {0.0, 0.0}));
    EXPECT_EQ(X[0], 7.0);
}

}  // namespace
