/*
 * Checks that trifocal tensors estimated from point triples fit the synthetic three-view geometry
 * they came from. scene() builds known cameras and projects points through them, and incidence()
 * measures how well a tensor explains those points whatever its scale. The first test feeds exact
 * points to the linear and six-point solvers. The second displaces some points and takes one
 * tensor through robust estimation, refinement and camera recovery, with the inlier mask of the
 * robust step selecting the points for the later ones.
 */
#include "geom/rotation.h"
#include "geom/trifocal.h"
#include "geom/trifocal_estimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// P[v] is a row-major 3x4 camera, and x[v][k] is the image of 3D point k in view v, so one index
// names a match across the three lists.
struct Scene {
    double P[3][12];
    std::vector<vector2<double>> x[3];
};

// Three calibrated views of 40 points in front of them.
Scene scene(uint32_t seed, double noise = 0.0) {
    Scene s;
    const double omega[3][3] = {{0, 0, 0}, {0.05, -0.2, 0.03}, {-0.1, 0.15, 0.05}};
    const double centre[3][3] = {{0, 0, 0}, {1.0, 0.1, 0.0}, {-0.8, 0.3, 0.2}};
    for (int v = 0; v < 3; ++v) {
        double R[9];
        rotationVectorToMatrix(omega[v], R);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) s.P[v][4 * r + c] = R[3 * r + c];
            // The last column is -R * centre, so the camera maps its own centre to zero. View 0
            // becomes [I | 0].
            s.P[v][4 * r + 3] = -(R[3 * r] * centre[v][0] + R[3 * r + 1] * centre[v][1] + R[3 * r + 2] * centre[v][2]);
        }
    }
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> n(0, 1);
    for (int k = 0; k < 40; ++k) {
        const double X[4] = {2 * u(random), 2 * u(random), 6 + 2 * u(random), 1};
        for (int v = 0; v < 3; ++v) {
            const double* P = s.P[v];
            const double d = P[8] * X[0] + P[9] * X[1] + P[10] * X[2] + P[11];
            // The noise is drawn even when its factor is zero, so a seed gives the same 3D points
            // at every noise level.
            s.x[v].push_back({(P[0] * X[0] + P[1] * X[1] + P[2] * X[2] + P[3]) / d + noise * n(random),
                              (P[4] * X[0] + P[5] * X[1] + P[6] * X[2] + P[7]) / d + noise * n(random)});
        }
    }
    return s;
}

// Largest incidence residual over all correspondences of the tensor scaled to unit norm.
double incidence(const double* T, const Scene& s) {
    double norm = 0.0;
    for (int k = 0; k < 27; ++k) norm += T[k] * T[k];
    norm = std::sqrt(norm);
    double worst = 0.0;
    for (size_t q = 0; q < s.x[0].size(); ++q) {
        const double x[3] = {s.x[0][q].x, s.x[0][q].y, 1.0};
        // Each row is a line through the image point, (1, 0, -x) vertical and (0, 1, -y)
        // horizontal. The tensor contracted with the first point and one such line from each other
        // view is zero for a true match, which gives 2 * 2 = 4 equations per point.
        const double a[2][3] = {{1, 0, -s.x[1][q].x}, {0, 1, -s.x[1][q].y}};
        const double b[2][3] = {{1, 0, -s.x[2][q].x}, {0, 1, -s.x[2][q].y}};
        for (const auto& ar : a)
            for (const auto& br : b) {
                double sum = 0.0;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        for (int k = 0; k < 3; ++k) sum += x[i] * ar[j] * br[k] * T[9 * i + 3 * j + k];
                worst = std::max(worst, std::fabs(sum) / norm);
            }
    }
    return worst;
}

TEST(TrifocalEstimation, NoiseFreeTensorsSatisfyTheIncidenceEquations) {
    const Scene s = scene(3);
    double T[27];
    EXPECT_FALSE(geom::trifocalLinear(T, s.x[0].data(), s.x[1].data(), s.x[2].data(), 6, nullptr));
    // Seven points give 28 equations for 27 entries known up to scale; six give only 24. The fit
    // is then judged on all 40 points, not just the seven used.
    ASSERT_TRUE(geom::trifocalLinear(T, s.x[0].data(), s.x[1].data(), s.x[2].data(), 7, nullptr));
    EXPECT_LT(incidence(T, s), 1e-9);
    ASSERT_TRUE(geom::trifocalLinear(T, s.x[0].data(), s.x[1].data(), s.x[2].data(), 40, nullptr));
    EXPECT_LT(incidence(T, s), 1e-9);

    double views[3][12];
    for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 6; ++k) {
            views[v][2 * k] = s.x[v][k].x;
            views[v][2 * k + 1] = s.x[v][k].y;
        }
    // Room for three candidate tensors of 27 entries each.
    double tensors[81];
    const int count = geom::trifocalSixPoint(tensors, views[0], views[1], views[2]);
    ASSERT_GE(count, 1);
    // At least one of the candidates is the tensor of the scene; each satisfies its own six points.
    double best = 1e300;
    for (int q = 0; q < count; ++q) best = std::min(best, incidence(tensors + 27 * q, s));
    EXPECT_LT(best, 1e-7);

    std::vector<vector2<double>> same(7, vector2<double>{1, 1});
    EXPECT_FALSE(geom::trifocalLinear(T, same.data(), s.x[1].data(), s.x[2].data(), 7, nullptr));
}

TEST(TrifocalEstimation, RansacRefinementAndMetricCameras) {
    Scene s = scene(8);
    // Five gross outliers in view 3.
    for (int k = 0; k < 5; ++k) s.x[2][3 * k + 1] += vector2<double>{0.3, -0.2};
    double T[27] = {};
    std::vector<uint8_t> mask(40, 0);
    EXPECT_EQ(geom::trifocalRansac(T, s.x[0].data(), s.x[1].data(), s.x[2].data(), 7, mask.data(), 1e-6, 0.99), 0u);
    // The displaced points are 1, 4, 7, 10 and 13, which leaves 40 - 5 = 35 exact matches.
    const uint64_t inliers =
        geom::trifocalRansac(T, s.x[0].data(), s.x[1].data(), s.x[2].data(), 40, mask.data(), 1e-6, 0.99, 5);
    EXPECT_EQ(inliers, 35u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(mask[3 * k + 1], 0);
    // The same seed gives the same tensor.
    double again[27] = {};
    geom::trifocalRansac(again, s.x[0].data(), s.x[1].data(), s.x[2].data(), 40, nullptr, 1e-6, 0.99, 5);
    for (int k = 0; k < 27; ++k) EXPECT_EQ(again[k], T[k]);

    // Refinement of a consistent tensor gives a multiple of it.
    double R[27];
    std::copy(T, T + 27, R);
    ASSERT_TRUE(geom::refineTrifocal(R, s.x[0].data(), s.x[1].data(), s.x[2].data(), 40, mask.data(), 1e-12, 20));
    // Despite its name and type, this holds the index of the largest entry of T. Taking the scale
    // there avoids dividing by an entry near zero.
    double ratio = 0.0;
    for (int k = 0; k < 27; ++k)
        if (std::fabs(T[k]) > std::fabs(T[int(ratio)])) ratio = k;
    const double scale = R[int(ratio)] / T[int(ratio)];
    for (int k = 0; k < 27; ++k) EXPECT_NEAR(R[k], scale * T[k], 1e-6 * std::fabs(scale * T[int(ratio)]));

    // The scene's image points are already normalised, so every calibration is the identity. Only
    // rotations are compared below, since a tensor leaves the overall length of the translations
    // open.
    const matrix3x3<double> K = matrix3x3<double>::identity();
    double M[12], Mp[12], Ms[12];
    ASSERT_TRUE(geom::metricCamerasFromTrifocal(T, M, Mp, Ms, K, K, K, s.x[0].data(), s.x[1].data(), nullptr, 40,
                                                mask.data()));
    const double first[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(M[k], first[k], 1e-12);
    // The rotations of the metric cameras are those of the scene.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(Mp[4 * r + c], s.P[1][4 * r + c], 1e-6);
            EXPECT_NEAR(Ms[4 * r + c], s.P[2][4 * r + c], 1e-6);
        }
}

}  // namespace
