/*
 * Checks conversions between rotation matrices and Euler angles in degrees, the derivatives of
 * those angles, and the spread of rotation covariances into angle accuracies. The first test goes
 * from angles to matrices and back, then pins special poses, rejected convention numbers and angle
 * wrapping. The later tests build on those conversions: dmat2euler is held against central
 * differences of mat2euler, and then itself supplies the reference for yprAccuracy and
 * opkAccuracy.
 */
#include "camera/euler_angles.h"
#include "geom/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace {

void expectNear(const vector3<double>& a, const vector3<double>& b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(EulerAngles, ConventionsRoundTrip) {
    std::mt19937 rng(9);
    // The ranges stay off the places where angles are not unique. Near a middle angle of 90
    // degrees the outer two merge into one turn, for ank2mat the same happens near 0 and 180, and
    // at 180 an outer angle could return with the other sign.
    std::uniform_real_distribution<double> angle(-179.0, 179.0), middle(-85.0, 85.0), nu(1.0, 179.0);
    for (int i = 0; i < 200; ++i) {
        const double a = angle(rng), b = middle(rng), c = angle(rng);
        const vector3<double> ypr = mat2ypr(ypr2mat(a, b, c));
        // Yaw comes back in 0 to 360, so an input of -30 is expected as 330; the other two angles
        // keep their sign.
        expectNear(ypr, {a < 0.0 ? a + 360.0 : a, b, c}, 1e-9);
        expectNear(mat2opk(opk2mat(a, b, c)), {a, b, c}, 1e-9);
        expectNear(mat2pok(pok2mat(a, b, c)), {a, b, c}, 1e-9);
        const double n = nu(rng);
        expectNear(mat2ank(ank2mat(a, n, c)), {a, n, c}, 1e-9);
        for (unsigned convention = 1; convention <= 4; ++convention) {
            const vector3<double> t = convention == 4 ? vector3<double>(a, n, c) : vector3<double>(a, b, c);
            const matrix3x3<double> R = euler2mat(t, convention);
            // Comparing matrices instead of angles makes the result independent of how an angle is
            // wrapped.
            const matrix3x3<double> again = euler2mat(mat2euler(R, convention), convention);
            for (int k = 0; k < 9; ++k) EXPECT_NEAR(again[k], R[k], 1e-12);
        }
    }
    // Definitions: yaw turns the other way about z.
    const matrix3x3<double> yaw90 = ypr2mat(90.0, 0.0);
    // A counterclockwise quarter turn about z would have -1 in this element.
    EXPECT_NEAR(yaw90(0, 1), 1.0, 1e-15);
    EXPECT_EQ(mat2ypr(matrix3x3<double>::identity()), vector3<double>(0.0, 0.0, 0.0));
    // Beyond |sin pitch| = 0.9999 the roll comes back as 0.
    const vector3<double> steep = mat2ypr(ypr2mat(30.0, 89.5, 10.0));
    // The sine of 89.5 degrees is about 0.99996, above the limit, so the roll of 10 is not
    // recovered while the pitch still is.
    EXPECT_EQ(steep.z, 0.0);
    EXPECT_NEAR(steep.y, 89.5, 1e-9);
    // At the pole of omega-phi-kappa: phi 90, omega 0, kappa from R10 and R11.
    const matrix3x3<double> pole{{0, 0, 1, std::sin(0.5), std::cos(0.5), 0, -std::cos(0.5), std::sin(0.5), 0}};
    // Kappa is the angle with sine R10 and cosine R11, here 0.5 rad or about 28.65 degrees.
    expectNear(mat2opk(pole), {0.0, 90.0, 0.5 * 180.0 / std::numbers::pi}, 1e-12);

    const vector2<double> ht = mat2headingTilt(ypr2mat(45.0, 30.0, 0.0));
    EXPECT_NEAR(ht.x, 45.0, 1e-12);
    EXPECT_NEAR(mat2headingTilt(matrix3x3<double>::identity()).y, 0.0, 1e-15);

    for (unsigned bad : {0u, 5u}) {
        try {
            euler2mat({1, 2, 3}, bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported euler angles");
        }
        EXPECT_THROW(mat2euler(matrix3x3<double>::identity(), bad), std::runtime_error);
        EXPECT_THROW(dmat2euler(matrix3x3<double>::identity(), matrix3x3<double>(), bad), std::runtime_error);
    }
    // The result lies in the half-open range from -180 up to but excluding 180: 540 - 720 = -180,
    // and 180 itself becomes -180.
    EXPECT_EQ(wrapAngle(540.0), -180.0);
    EXPECT_EQ(wrapAngle(-190.0), 170.0);
    EXPECT_EQ(wrapAngle(180.0), -180.0);
    EXPECT_EQ(wrapAngles({370.0, -370.0, 10.0}), vector3<double>(10.0, -10.0, 10.0));
}

TEST(EulerAngles, DerivativesAlongATangent) {
    const vector3<double> samples[] = {{20.0, 35.0, -40.0}, {-120.0, -10.0, 75.0}};
    for (const vector3<double>& t : samples)
        for (unsigned convention = 1; convention <= 4; ++convention) {
            // The second sample's middle angle of -10 lies outside the 1 to 179 used for
            // convention 4, so that convention gets 60.
            const vector3<double> angles = convention == 4 ? vector3<double>(t.x, 60.0, t.z) : t;
            const matrix3x3<double> R = euler2mat(angles, convention);
            // A tangent: rotate a little about a fixed axis on the camera side.
            const vector3<double> axis(0.3, -0.5, 0.8);
            matrix3x3<double> plus, minus;
            const double h = 1e-6;
            rotationVectorToMatrix(axis * h, plus);
            rotationVectorToMatrix(axis * -h, minus);
            // This is the exact derivative at h = 0 of R times the rotation by axis * h, which the
            // difference quotient below approximates.
            const matrix3x3<double> dR = R * crossProductMatrix(axis);
            const vector3<double> d = dmat2euler(R, dR, convention);
            vector3<double> diff = (mat2euler(R * plus, convention) - mat2euler(R * minus, convention)) / (2 * h);
            expectNear(d, diff, 1e-5);
        }
}

TEST(EulerAngles, AngleAccuracy) {
    EXPECT_EQ(yprAccuracy(matrix3x3<double>(), {10.0, 20.0, 30.0}), vector3<double>(0.0, 0.0, 0.0));
    // At the zero pose pitch turns about x, roll about y and yaw about -z.
    const double deg = 180.0 / std::numbers::pi;
    // The diagonal holds variances in square radians about x, y and z, so the deviations are 1e-3,
    // 2e-3 and 3e-3 rad. Yaw takes the z value, pitch the x value and roll the y value.
    const matrix3x3<double> Q{{1e-6, 0, 0, 0, 4e-6, 0, 0, 0, 9e-6}};
    expectNear(yprAccuracy(Q, {0.0, 0.0, 0.0}), {3e-3 * deg, 1e-3 * deg, 2e-3 * deg}, 1e-12);
    expectNear(opkAccuracy(Q, {0.0, 0.0, 0.0}), {1e-3 * deg, 2e-3 * deg, 3e-3 * deg}, 1e-12);

    // Elsewhere: against the first-order propagation through the angle derivatives.
    const matrix3x3<double> C{{4e-6, 1e-6, -5e-7, 1e-6, 2e-6, 3e-7, -5e-7, 3e-7, 1e-6}};
    for (unsigned convention : {1u, 2u}) {
        const vector3<double> angles(35.0, -20.0, 60.0);
        const matrix3x3<double> R = euler2mat(angles, convention);
        double G[3][3];
        for (int k = 0; k < 3; ++k) {
            vector3<double> e;
            e[k] = 1.0;
            // Column k of G is the response to a unit turn about camera axis k. dmat2euler answers
            // in degrees per radian, so dividing by deg leaves a pure ratio.
            const vector3<double> d = dmat2euler(R, R * crossProductMatrix(e), convention) / deg;
            for (int r = 0; r < 3; ++r) G[r][k] = d[r];
        }
        vector3<double> expected;
        for (int r = 0; r < 3; ++r) {
            // v becomes the diagonal element r of G * C * G transposed, the variance of angle r in
            // square radians.
            double v = 0.0;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) v += G[r][a] * C(a, b) * G[r][b];
            expected[r] = std::sqrt(v) * deg;
        }
        const vector3<double> got = convention == 1 ? yprAccuracy(C, angles) : opkAccuracy(C, angles);
        expectNear(got, expected, 1e-9);
    }

    // Rotation to parameters and back is the identity on the covariance.
    const matrix3x3<double> R = opk2mat(10.0, 20.0, 30.0);
    const vector3<double> a(10.0, 20.0, 30.0);
    matrix3x3<double> dR[3];
    const double h = 1e-6;
    for (int k = 0; k < 3; ++k) {
        vector3<double> p = a, m = a;
        // The step is h radians expressed in degrees, so dividing by 2 * h below gives derivatives
        // per radian.
        p[k] += h * deg;
        m[k] -= h * deg;
        const matrix3x3<double> A = euler2mat(p, 2), B = euler2mat(m, 2);
        for (int i = 0; i < 9; ++i) dR[k][i] = (A[i] - B[i]) / (2 * h);
    }
    const matrix3x3<double> back = paramToRotationCovariance(rotationToParamCovariance(C, R, dR), R, dR);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], C[i], 1e-12);
    // A perturbation between two rotations seen after their product.
    const matrix3x3<double> between = rotationCovarianceBetween(C, matrix3x3<double>::identity(), R);
    const matrix3x3<double> Rt = R.transposed();
    const matrix3x3<double> rotated = Rt * C * R;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(between[i], rotated[i], 1e-15);
}

}  // namespace
