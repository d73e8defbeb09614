/*
 * Checks the conversions between camera triples and trifocal tensors, and the point error and
 * inlier marking built on them. Random cameras give a tensor, which is turned back into cameras,
 * moved by image maps or tested against projected points. Tensors that have gone through such a
 * step are defined only up to scale, so they are compared with scaleMismatch(). The closed-form
 * and identity-map checks compare entries directly.
 */
#include "geom/trifocal.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geom/projection_matrix.h"
#include "geom/rotation.h"

namespace {

using geom::camerasFromTrifocal;
using geom::transformTrifocal;
using geom::trifocalFromCameras;

// The centre lies at z between -6 and -4 and each rotation component stays within 0.3, so the
// camera looks roughly along +z at points near the origin. The generator is shared, so the order
// of calls decides which camera comes out.
std::vector<double> randomCamera(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    const double r[3] = {0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng)};
    double R[9];
    rotationVectorToMatrix(r, R);
    const double K[9] = {800 + 50 * u(rng), 0.2, 300, 0, 820, 250, 0, 0, 1};
    const double c[3] = {u(rng), u(rng), u(rng) - 5};
    std::vector<double> P(12);
    composeProjectionMatrix(P.data(), K, R, c);
    return P;
}

// Largest |a - s b| over the best scale s, relative to the size of a.
double scaleMismatch(const std::vector<double>& a, const std::vector<double>& b) {
    double ab = 0, bb = 0, aa = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        bb += b[i] * b[i];
        aa += a[i] * a[i];
    }
    const double s = ab / bb;
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - s * b[i]));
    return worst / std::sqrt(aa);
}

vector2<double> project(const std::vector<double>& P, const double* X) {
    double h[3];
    for (int r = 0; r < 3; ++r) h[r] = P[4 * r] * X[0] + P[4 * r + 1] * X[1] + P[4 * r + 2] * X[2] + P[4 * r + 3] * X[3];
    return {h[0] / h[2], h[1] / h[2]};
}

}  // namespace

TEST(Trifocal, TensorOfCanonicalCamerasFollowsTheClosedForm) {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> P{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, A(12), B(12);
    for (double& v : A) v = u(rng);
    for (double& v : B) v = u(rng);
    std::vector<double> T(27);
    trifocalFromCameras(T.data(), P.data(), A.data(), B.data());
    // Sign and scale are fixed here, unlike in the later tests. For i = 0, j = 1, k = 2 the entry
    // T[5] must be A[4] * B[11] - A[7] * B[8].
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(T[9 * i + 3 * j + k], A[4 * j + i] * B[4 * k + 3] - A[4 * j + 3] * B[4 * k + i], 1e-14);
}

TEST(Trifocal, CanonicalCamerasReproduceTheTensor) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 10; ++round) {
        const std::vector<double> P = randomCamera(rng), Q = randomCamera(rng), S = randomCamera(rng);
        std::vector<double> T(27), back(27), C1(12), C2(12), C3(12);
        trifocalFromCameras(T.data(), P.data(), Q.data(), S.data());
        // The recovered cameras are not P, Q and S but differ from them by a projective change of
        // space. That change leaves the tensor the same up to scale, so the tensors are compared
        // and not the cameras.
        camerasFromTrifocal(T.data(), C1.data(), C2.data(), C3.data());
        EXPECT_EQ(C1, (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
        trifocalFromCameras(back.data(), C1.data(), C2.data(), C3.data());
        EXPECT_LT(scaleMismatch(back, T), 1e-9);

        // Image maps: the tensor of the mapped cameras, up to scale.
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<double> H(9), H2(9), H3(9);
        // Indices 0, 4 and 8 are the diagonal. It stays at 0.8 or more while the other two entries
        // of a row sum to at most 0.4, so each map is invertible.
        for (int i = 0; i < 9; ++i) {
            H[i] = (i % 4 == 0 ? 1 : 0) + 0.2 * u(rng);
            H2[i] = (i % 4 == 0 ? 1 : 0) + 0.2 * u(rng);
            H3[i] = (i % 4 == 0 ? 1 : 0) + 0.2 * u(rng);
        }
        std::vector<double> mapped = T, HP = P, HQ = Q, HS = S, expected(27);
        transformTrifocal(mapped.data(), H.data(), H2.data(), H3.data());
        leftMultiplyProjection(HP.data(), H.data(), nullptr);
        leftMultiplyProjection(HQ.data(), H2.data(), nullptr);
        leftMultiplyProjection(HS.data(), H3.data(), nullptr);
        trifocalFromCameras(expected.data(), HP.data(), HQ.data(), HS.data());
        EXPECT_LT(scaleMismatch(mapped, expected), 1e-9);
    }
    std::vector<double> T(27, 0.5), same = T;
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    transformTrifocal(same.data(), I, I, I);
    EXPECT_EQ(same, T);
    // The second row is twice the first, so this map has no inverse. The expected answer is an
    // all-zero tensor.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    transformTrifocal(same.data(), singular, I, I);
    EXPECT_EQ(same, std::vector<double>(27, 0.0));
}

TEST(Trifocal, PointErrorAndInlierUpdate) {
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::vector<double> P = randomCamera(rng), Q = randomCamera(rng), S = randomCamera(rng);
    std::vector<double> T(27);
    trifocalFromCameras(T.data(), P.data(), Q.data(), S.data());
    std::vector<vector2<double>> x1, x2, x3;
    for (int i = 0; i < 20; ++i) {
        const double X[4] = {u(rng), u(rng), u(rng) + 2, 1};
        x1.push_back(project(P, X));
        x2.push_back(project(Q, X));
        x3.push_back(project(S, X));
    }
    EXPECT_LT(geom::trifocalPointError(P.data(), Q.data(), S.data(), x1[0], x2[0], x3[0]), 1e-12);
    // Keeping the 3D point where it was would cost 5 * 5 = 25 in squared pixels. Moving it to
    // share the shift among the views can only lower that, hence the upper bound.
    x2[4].y += 5;
    const double moved = geom::trifocalPointError(P.data(), Q.data(), S.data(), x1[4], x2[4], x3[4]);
    EXPECT_GT(moved, 1.0);
    EXPECT_LT(moved, 25.0);

    std::vector<uint8_t> mask(20, 0);
    EXPECT_EQ(geom::updateTrifocalInliers(T.data(), x1.data(), x2.data(), x3.data(), 20, mask.data(), 0.5), 19u);
    EXPECT_EQ(mask[4], 0);
    // The count covers newly marked points only: the first call marks 19, and repeating it with
    // the same mask adds none.
    EXPECT_EQ(geom::updateTrifocalInliers(T.data(), x1.data(), x2.data(), x3.data(), 20, mask.data(), 0.5), 0u);
    EXPECT_EQ(geom::updateTrifocalInliers(T.data(), x1.data(), x2.data(), x3.data(), 0, mask.data(), 0.5), 0u);
}
