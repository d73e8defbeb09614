/*
 * Projects one known 3D point into four synthetic cameras and checks that linear, least-squares
 * and iterative triangulation find it again. The makeViews helper supplies the cameras both one by
 * one and as a contiguous array, with the matching image points. Results are homogeneous, so they
 * are mostly compared after division by the fourth coordinate. Further tests cover the trace
 * output, the conditioning measure and the intersection of rays.
 */
#include "geom/triangulation.h"

#include "geom/rotation.h"
#include "geom/solver_verbosity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// K [R | -R c] for a camera at centre c with the rotation vector w.
std::vector<double> camera(const vector3<double>& w, const vector3<double>& c, double f = 800.0) {
    matrix3x3<double> R;
    rotationVectorToMatrix(w, R);
    // With this translation the camera centre itself maps to zero, which places it at c.
    const vector3<double> t = -(R * c);
    const double K[9] = {f, 0, 320, 0, f, 240, 0, 0, 1};
    std::vector<double> P(12);
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 4; ++col) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += K[3 * r + k] * (col < 3 ? R.m[3 * k + col] : t[k]);
            P[4 * r + col] = s;
        }
    return P;
}

// The division drops the scale of both P and X, but the point must not lie in the plane through
// the camera centre where h[2] is zero.
vector2<double> project(const std::vector<double>& P, const double* X) {
    double h[3];
    for (int r = 0; r < 3; ++r) h[r] = P[4 * r] * X[0] + P[4 * r + 1] * X[1] + P[4 * r + 2] * X[2] + P[4 * r + 3] * X[3];
    return {h[0] / h[2], h[1] / h[2]};
}

struct Views {
    std::vector<std::vector<double>> P;
    std::vector<double> all;  // contiguous cameras
    double X[4] = {0.4, -0.3, 6.0, 1.0};
    std::vector<vector2<double>> x;
};

Views makeViews() {
    Views v;
    v.P = {camera({0, 0, 0}, {0, 0, 0}), camera({0.02, -0.15, 0.01}, {1.0, 0.1, 0}),
           camera({-0.05, 0.12, 0.0}, {-0.8, 0.3, 0.2}), camera({0.1, 0.05, -0.02}, {0.2, -0.9, 0.1})};
    for (const auto& P : v.P) {
        // Twelve numbers per camera, in the same order as x. The calls for N views depend on the
        // two lists matching.
        v.all.insert(v.all.end(), P.begin(), P.end());
        v.x.push_back(project(P, v.X));
    }
    return v;
}

// Dividing by the fourth coordinate makes any nonzero multiple of the true point pass, including
// one of opposite sign.
void expectPoint(const double* got, const double* X, double tol) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i] / got[3], X[i] / X[3], tol) << i;
}

TEST(Triangulation, LinearMembersRecoverTheNoiseFreePoint) {
    const Views v = makeViews();
    double X[4];
    ASSERT_TRUE(geom::triangulateLinear2(X, v.P[0].data(), v.P[1].data(), v.x[0], v.x[1]));
    // The linear solution is scaled to unit length, so its entries cannot be compared with v.X
    // directly.
    EXPECT_NEAR(X[0] * X[0] + X[1] * X[1] + X[2] * X[2] + X[3] * X[3], 1.0, 1e-14);
    expectPoint(X, v.X, 1e-10);
    // Factors 2 and -1 leave the image points the same, so the result must not depend on the scale
    // or sign of homogeneous input.
    const vector3<double> h0{2 * v.x[0].x, 2 * v.x[0].y, 2.0}, h1{-v.x[1].x, -v.x[1].y, -1.0};
    ASSERT_TRUE(geom::triangulateLinear2Homogeneous(X, v.P[0].data(), v.P[1].data(), h0, h1));
    expectPoint(X, v.X, 1e-10);
    ASSERT_TRUE(geom::triangulateLinear3(X, v.P[0].data(), v.P[1].data(), v.P[2].data(), v.x[0], v.x[1], v.x[2]));
    expectPoint(X, v.X, 1e-10);
    ASSERT_TRUE(geom::triangulateLinearN(X, v.all.data(), v.x.data(), 4));
    expectPoint(X, v.X, 1e-9);
    std::vector<vector3<double>> hs;
    for (const auto& p : v.x) hs.push_back({p.x * 3, p.y * 3, 3});
    ASSERT_TRUE(geom::triangulateLinearNHomogeneous(X, v.all.data(), hs.data(), 4));
    expectPoint(X, v.X, 1e-9);

    ASSERT_TRUE(geom::triangulateLeastSquares2(X, v.P[0].data(), v.P[1].data(), v.x[0], v.x[1]));
    // This variant fixes the third coordinate at 1 instead: (0.4, -0.3, 6, 1) comes back as about
    // (0.067, -0.05, 1, 0.167).
    EXPECT_EQ(X[2], 1.0);
    expectPoint(X, v.X, 1e-9);
    ASSERT_TRUE(geom::triangulateLeastSquares3(X, v.P[0].data(), v.P[1].data(), v.P[2].data(), v.x[0], v.x[1], v.x[2]));
    expectPoint(X, v.X, 1e-9);

    // A singular normal matrix: zero cameras give (0, 0, 1, 0).
    const double zero[12] = {};
    ASSERT_TRUE(geom::triangulateLeastSquares2(X, zero, zero, v.x[0], v.x[1]));
    EXPECT_EQ(X[0], 0.0);
    EXPECT_EQ(X[1], 0.0);
    EXPECT_EQ(X[2], 1.0);
    EXPECT_EQ(X[3], 0.0);
}

TEST(Triangulation, RefinementImprovesAndKeepsAnExactPoint) {
    Views v = makeViews();
    double X[4] = {v.X[0], v.X[1], v.X[2], v.X[3]};
    ASSERT_TRUE(geom::refinePoint2(X, v.P[0].data(), v.P[1].data(), v.x[0], v.x[1], 10, 1e-12));
    // Compared without dividing, so starting from a perfect fit must also preserve the scale of X.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(X[i], v.X[i], 1e-12);

    // Noisy observations from a perturbed start: the reprojection error falls to the noise level.
    std::vector<double> obs;
    const double noise[8] = {0.3, -0.2, 0.1, 0.25, -0.3, 0.05, 0.2, -0.1};
    for (int i = 0; i < 4; ++i) {
        obs.push_back(v.x[i].x + noise[2 * i]);
        obs.push_back(v.x[i].y + noise[2 * i + 1]);
    }
    auto error = [&](const double* P) {
        double e = 0.0;
        for (int i = 0; i < 4; ++i) {
            const vector2<double> p = project(v.P[i], P);
            e += (p.x - obs[2 * i]) * (p.x - obs[2 * i]) + (p.y - obs[2 * i + 1]) * (p.y - obs[2 * i + 1]);
        }
        return e;
    };
    double Y[4] = {0.5, -0.2, 6.4, 1.0};
    const double before = error(Y);
    ASSERT_TRUE(geom::refinePointN(Y, v.all.data(), obs.data(), 4, 50, 1e-14));
    // The squares of the noise add up to 0.345, which is the error of the true point. The best fit
    // cannot be worse, so 0.5 leaves room for incomplete convergence.
    EXPECT_LT(error(Y), 0.5);
    EXPECT_LT(error(Y), before / 100);

    double Z[4] = {0.5, -0.2, 6.4, 1.0};
    std::vector<vector2<double>> o3 = {{obs[0], obs[1]}, {obs[2], obs[3]}, {obs[4], obs[5]}};
    ASSERT_TRUE(geom::refinePoint3(Z, v.P[0].data(), v.P[1].data(), v.P[2].data(), o3[0], o3[1], o3[2], 50, 1e-14));
    // The observations are noisy, so the refined point lies near the true one but not on it.
    expectPoint(Z, v.X, 1e-2);
}

TEST(Triangulation, RefinementTracesAtTheSolverVerbosity) {
    Views v = makeViews();
    double X[4] = {0.5, -0.2, 6.4, 1.0};
    geom::setSolverVerbosity(1);
    testing::internal::CaptureStdout();
    geom::refinePoint2(X, v.P[0].data(), v.P[1].data(), v.x[0], v.x[1], 5, 0.0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The verbosity is shared state that outlives the call, so it is set back before the checks to
    // keep later tests quiet.
    geom::setSolverVerbosity(0);
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    EXPECT_EQ(out.rfind("lm optimize: ", 0), 0u) << out;
    EXPECT_EQ(geom::solverVerbosity(), 0);
}

TEST(Triangulation, Conditioning) {
    const Views v = makeViews();
    EXPECT_EQ(geom::triangulationConditioning(v.X, v.all.data(), 1), 0.0);
    const double c = geom::triangulationConditioning(v.X, v.all.data(), 4);
    EXPECT_GT(c, 0.0);
    // The upper bound is about 0.577, with a little slack for rounding.
    EXPECT_LE(c, 1.0 / std::sqrt(3.0) + 1e-15);
    // Two cameras with one centre cannot fix the depth.
    std::vector<double> same = camera({0, 0, 0}, {0, 0, 0});
    const std::vector<double> turned = camera({0.1, 0.2, 0}, {0, 0, 0});
    same.insert(same.end(), turned.begin(), turned.end());
    // Turning a camera about its centre leaves its ray to the point unchanged, so the second view
    // adds no information about depth.
    EXPECT_NEAR(geom::triangulationConditioning(v.X, same.data(), 2), 0.0, 1e-12);
}

TEST(Triangulation, RayIntersection) {
    EXPECT_EQ(geom::intersectRays({}), (vector3<double>{0, 0, 0}));
    const std::vector<geom::Ray> single = {{{0, 0, 0}, {0, 0, 2}}};
    EXPECT_EQ(geom::intersectRays(single), (vector3<double>{0, 0, 0}));
    const vector3<double> p{1, 2, 3};
    // A ray is an origin and a direction, and the directions here are deliberately not unit
    // vectors. The rays reach p at the parameters 2 and 1.
    const std::vector<geom::Ray> two = {{{0, 0, 0}, p * 0.5}, {{5, 0, 0}, p - vector3<double>{5, 0, 0}}};
    const vector3<double> q = geom::intersectRays(two);
    EXPECT_NEAR(q.x, 1.0, 1e-12);
    EXPECT_NEAR(q.y, 2.0, 1e-12);
    EXPECT_NEAR(q.z, 3.0, 1e-12);
}

}  // namespace
