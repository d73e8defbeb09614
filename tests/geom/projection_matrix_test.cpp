/*
 * Checks composing, decomposing, normalising and re-basing of 3x4 projection matrices, stored row
 * by row, mostly on random cameras from a fixed seed. makeCamera builds P from known K, R and
 * centre c, and the tests recover those parts or reproject points to compare. Small matrix helpers
 * written here provide the expected values independently of the tested functions. Further cases
 * cover mirrored, affine and singular left blocks, the essential matrix, and products computed in
 * place.
 */
#include "geom/projection_matrix.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Rotation by |r| about r (Rodrigues), row-major.
std::vector<double> rotation(double rx, double ry, double rz) {
    // The three components must not all be zero: a zero angle would make the axis 0/0 and fill the
    // matrix with NaN.
    const double angle = std::sqrt(rx * rx + ry * ry + rz * rz);
    const double x = rx / angle, y = ry / angle, z = rz / angle;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
            t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

// Multiplies A (m x k) by B (k x n), both row-major. Points are passed as one-column matrices with
// n = 1, and a row vector as A with m = 1.
std::vector<double> multiply(const std::vector<double>& A, int m, int k, const std::vector<double>& B, int n) {
    std::vector<double> C(size_t(m) * n, 0.0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            for (int q = 0; q < k; ++q) C[size_t(i) * n + j] += A[size_t(i) * k + q] * B[size_t(q) * n + j];
    return C;
}

// For a rotation the transpose is also the inverse, which is how the tests undo one.
std::vector<double> transpose3(const std::vector<double>& R) {
    return {R[0], R[3], R[6], R[1], R[4], R[7], R[2], R[5], R[8]};
}

// The size assertion returns from this helper only: it prevents reading past the shorter vector,
// but the calling test goes on.
void expectNear(const std::vector<double>& a, const std::vector<double>& b, double tol, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " [" << i << "]";
}

// Tells a rotation (+1) from a reflection (-1), which a check of R R^T alone cannot do.
double det3(const std::vector<double>& R) {
    return R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) + R[2] * (R[3] * R[7] - R[4] * R[6]);
}

// Projects the homogeneous point X with P and dehomogenises.
std::vector<double> project(const std::vector<double>& P, const std::vector<double>& X) {
    // X needs four entries, and its third projected coordinate must not be zero. A common scale or
    // sign of P cancels in the divisions.
    const std::vector<double> x = multiply(P, 3, 4, X, 1);
    return {x[0] / x[2], x[1] / x[2]};
}

// The centre c is in world coordinates, so the translation column of P is -K R c, not c.
struct Camera {
    std::vector<double> K, R, c, P;
};

Camera makeCamera(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    Camera cam;
    // K is upper triangular with a positive diagonal and K[8] = 1. That makes the split of P into
    // K and R unique, so the tests can compare the recovered parts with these directly.
    cam.K = {800 + 100 * u(rng), 0.5 * u(rng), 320 + 10 * u(rng), 0, 780 + 100 * u(rng), 240 + 10 * u(rng), 0, 0, 1};
    // The order in which function arguments are evaluated is unspecified, so the same seed may
    // give different rotations with another compiler. The tests must hold for whichever come out.
    cam.R = rotation(u(rng) * 2, u(rng) * 2, u(rng) * 2);
    cam.c = {5 * u(rng), 5 * u(rng), 5 * u(rng)};
    cam.P.resize(12);
    composeProjectionMatrix(cam.P.data(), cam.K.data(), cam.R.data(), cam.c.data());
    return cam;
}

}  // namespace

TEST(ProjectionMatrix, ComposeAndDecomposeRoundTrip) {
    std::mt19937_64 rng(4);
    for (int round = 0; round < 20; ++round) {
        const Camera cam = makeCamera(rng);
        // P = K [R | -R c] maps the centre to zero.
        const std::vector<double> centre{cam.c[0], cam.c[1], cam.c[2], 1};
        for (double v : multiply(cam.P, 3, 4, centre, 1)) EXPECT_NEAR(v, 0, 1e-9);
        std::vector<double> K(9), R(9), c(3);
        decomposeProjectionMatrix(cam.P.data(), K.data(), R.data(), c.data());
        expectNear(K, cam.K, 1e-9, "K");
        expectNear(R, cam.R, 1e-12, "R");
        expectNear(c, cam.c, 1e-12, "c");
        projectionCameraCentre(cam.P.data(), c.data());
        expectNear(c, cam.c, 1e-12, "centre");

        // Scaling P changes K alone; normalising divides it out again.
        std::vector<double> scaled = cam.P;
        // A negative factor flips the determinant of the left 3x3 block, since (-3.5)^3 = -42.875.
        // R must keep determinant +1, so K has to take the sign.
        for (double& v : scaled) v *= -3.5;
        decomposeProjectionMatrix(scaled.data(), K.data(), R.data(), c.data());
        EXPECT_NEAR(det3(R), 1, 1e-12);
        std::vector<double> back(12);
        composeProjectionMatrix(back.data(), K.data(), R.data(), c.data());
        expectNear(back, scaled, 1e-9, "recomposed");
        normalizeProjectionMatrix(scaled.data());
        expectNear(scaled, cam.P, 1e-9, "normalised");
    }
}

TEST(ProjectionMatrix, NegativeDeterminantAndAffineCameras) {
    // A mirror in the left block: R stays a rotation, K takes the negative diagonal, K [R | -R c] is still P.
    std::vector<double> P{-700, 2, 300, 10, 0, 650, 200, 20, 0, 0, 1, 3};
    std::vector<double> K(9), R(9), c(3), back(12);
    decomposeProjectionMatrix(P.data(), K.data(), R.data(), c.data());
    EXPECT_NEAR(det3(R), 1, 1e-12);
    expectNear(multiply(R, 3, 3, transpose3(R), 3), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12, "R R^T");
    // The left block has determinant -700 * 650 * 1 = -455000. With det R = +1, the product of K's
    // diagonal must be negative too.
    EXPECT_LT(K[0] * K[4] * K[8], 0);
    EXPECT_TRUE(K[0] < 0 || K[4] < 0 || K[8] < 0);
    // The entries below the diagonal must be stored as exact zeros, not as rounding residue.
    EXPECT_EQ(K[3], 0);
    EXPECT_EQ(K[6], 0);
    EXPECT_EQ(K[7], 0);
    composeProjectionMatrix(back.data(), K.data(), R.data(), c.data());
    expectNear(back, P, 1e-9, "recomposed");

    // Third row of the left block zero: a camera at infinity.
    const std::vector<double> affine{2, 0.5, 0.1, 7, 0.3, 1.5, -0.2, -4, 0, 0, 0, 1};
    decomposeProjectionMatrix(affine.data(), K.data(), R.data(), c.data());
    // An affine camera has no finite centre, so c is set to zero and the translation column (7,
    // -4) goes into the last column of K.
    EXPECT_EQ(K[8], 1);
    EXPECT_EQ(K[2], 7);
    EXPECT_EQ(K[5], -4);
    EXPECT_EQ(c, (std::vector<double>{0, 0, 0}));
    EXPECT_NEAR(det3(R), 1, 1e-12);
    // The first two rows of K R reproduce the affine block.
    const std::vector<double> KR = multiply({K[0], K[1], 0, 0, K[4], 0, 0, 0, 0}, 3, 3, R, 3);
    expectNear({KR[0], KR[1], KR[2], KR[3], KR[4], KR[5]}, {2, 0.5, 0.1, 0.3, 1.5, -0.2}, 1e-12, "affine block");

    // A singular left block has no centre.
    const std::vector<double> flat{1, 2, 3, 4, 2, 4, 6, 5, 1, 1, 1, 1};
    // The second row of the left block is twice the first, so its determinant is zero and no
    // unique centre exists.
    projectionCameraCentre(flat.data(), c.data());
    EXPECT_EQ(c, (std::vector<double>{0, 0, 0}));
}

TEST(ProjectionMatrix, FirstCameraFrameKeepsTheRelativeGeometry) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int round = 0; round < 10; ++round) {
        const Camera a = makeCamera(rng), b = makeCamera(rng), d = makeCamera(rng);
        std::vector<double> P1 = a.P, P2 = b.P, P3 = d.P, Q1 = a.P, Q2 = b.P;
        // The matrices are changed in place and the third is optional. The two-matrix call must
        // give the same first two results.
        toFirstCameraFrame(P1.data(), P2.data(), P3.data());
        toFirstCameraFrame(Q1.data(), Q2.data());
        expectNear(Q1, P1, 1e-12, "pair P1");
        expectNear(Q2, P2, 1e-12, "pair P2");

        std::vector<double> K(9), R(9), c(3);
        decomposeProjectionMatrix(P1.data(), K.data(), R.data(), c.data());
        expectNear(R, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12, "R1");
        expectNear(c, {0, 0, 0}, 1e-12, "c1");
        expectNear(K, a.K, 1e-9, "K1");
        decomposeProjectionMatrix(P2.data(), K.data(), R.data(), c.data());
        // With camera 1 as the reference, the second rotation becomes R2 R1^T. The baseline keeps
        // its length because a rigid motion preserves distances.
        expectNear(R, multiply(b.R, 3, 3, transpose3(a.R), 3), 1e-12, "relative rotation");
        const double baseline = std::hypot(b.c[0] - a.c[0], b.c[1] - a.c[1], b.c[2] - a.c[2]);
        EXPECT_NEAR(std::hypot(c[0], c[1], c[2]), baseline, 1e-9);

        // A world point moved into camera 1's frame projects as before in all three cameras.
        const std::vector<double> X{u(rng) * 3, u(rng) * 3, u(rng) * 3 + 10};
        // Camera 1 coordinates are R1 (X - c1), the same motion that the matrices have absorbed.
        const std::vector<double> local3 = multiply(a.R, 3, 3, {X[0] - a.c[0], X[1] - a.c[1], X[2] - a.c[2]}, 1);
        const std::vector<double> local{local3[0], local3[1], local3[2], 1};
        const std::vector<double> world{X[0], X[1], X[2], 1};
        expectNear(project(P1, local), project(a.P, world), 1e-7, "view 1");
        expectNear(project(P2, local), project(b.P, world), 1e-7, "view 2");
        expectNear(project(P3, local), project(d.P, world), 1e-7, "view 3");
    }
}

TEST(ProjectionMatrix, EssentialAndProducts) {
    const std::vector<double> R = rotation(0.1, -0.3, 0.2);
    const std::vector<double> t{0.5, -1, 2};
    std::vector<double> E(9);
    essentialFromPose(E.data(), R.data(), t.data());
    // [t]x R applied to a point, then the epipolar constraint of the point seen from both cameras.
    const std::vector<double> X{0.3, -0.2, 4};
    const std::vector<double> RX = multiply(R, 3, 3, X, 1);
    const std::vector<double> x2{RX[0] + t[0], RX[1] + t[1], RX[2] + t[2]};
    // E X is t x (R X), which is perpendicular to both t and R X and therefore to their sum x2.
    // The product x2^T E X must vanish.
    EXPECT_NEAR(multiply(x2, 1, 3, multiply(E, 3, 3, X, 1), 1)[0], 0, 1e-12);
    // R^T t is the direction that R turns into t, and t x t = 0, so E maps it to zero.
    expectNear(multiply(E, 3, 3, multiply(transpose3(R), 3, 3, t, 1), 1), {0, 0, 0}, 1e-12, "E R^T t");

    std::vector<double> P{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<double> A{0, 1, 0, 2, 0, 0, 0, 0, -1};
    const std::vector<double> B{1, 0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::vector<double> out(12);
    leftMultiplyProjection(P.data(), A.data(), out.data());
    // Small integers multiply without rounding, so exact equality holds. A swaps the first two
    // rows, doubles the new second and negates the third: the first row becomes 5 6 7 8, the
    // second 2 4 6 8.
    EXPECT_EQ(out, multiply(A, 3, 3, P, 4));
    rightMultiplyProjection(P.data(), B.data(), out.data());
    EXPECT_EQ(out, multiply(P, 3, 4, B, 4));
    std::vector<double> inPlace = P;
    // A null output means that the product replaces P itself.
    leftMultiplyProjection(inPlace.data(), A.data(), nullptr);
    rightMultiplyProjection(inPlace.data(), B.data(), nullptr);
    EXPECT_EQ(inPlace, multiply(multiply(A, 3, 3, P, 4), 3, 4, B, 4));
}
