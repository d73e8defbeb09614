/*
 * Tests the rectification of image pairs on synthetic cameras whose geometry is known exactly.
 * Random camera pairs project shared scene points, and the homographies computed from the two
 * projection matrices must bring both images of a point onto one row. Further cases check the
 * local shape of the balanced mapping, a pair that is already aligned, and the bounds of a mapped
 * image when part or all of it has a non-positive divisor. A Camera has to be composed before its
 * P is handed to any of the functions.
 */
#include "geom/projection_matrix.h"
#include "support/test_support.h"
#include "tasks/framework/helpers/stereo_rectification.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace {

// Multiplies the three axis rotations with x on the left, so a column vector is turned about z
// first. Angles are in radians.
matrix3x3<double> rotation(double ax, double ay, double az) {
    auto about = [](int axis, double a) {
        matrix3x3<double> r = matrix3x3<double>::identity();
        // The two axes that turn, in cyclic order. For axis 2 they are 0 and 1, which puts -sin at
        // (0, 1) and sin at (1, 0); the remaining diagonal entry stays 1.
        const int i = (axis + 1) % 3, j = (axis + 2) % 3;
        r(i, i) = r(j, j) = std::cos(a);
        r(i, j) = -std::sin(a);
        r(j, i) = std::sin(a);
        return r;
    };
    return about(0, ax) * about(1, ay) * about(2, az);
}

// P is derived from K, R and centre and does not follow later changes to them, so compose() must
// run after the last change and before project().
struct Camera {
    matrix3x3<double> K, R;
    vector3<double> centre;
    double P[12];
    void compose() { composeProjectionMatrix(P, K.m, R.m, &centre.x); }
    vector2<double> project(const vector3<double>& X) const {
        double p[3];
        // P is a 3x4 matrix stored by rows, so row 2 is P[8] to P[11]. The division below needs a
        // point with a nonzero third coordinate.
        for (int i = 0; i < 3; ++i) p[i] = P[4 * i] * X.x + P[4 * i + 1] * X.y + P[4 * i + 2] * X.z + P[4 * i + 3];
        return {p[0] / p[2], p[1] / p[2]};
    }
};

// Maps a pixel through a homography, with the entries taken by rows. The caller must keep away
// from the line where w is zero.
vector2<double> apply(const matrix3x3<double>& H, const vector2<double>& p) {
    const double w = H[6] * p.x + H[7] * p.y + H[8];
    return {(H[0] * p.x + H[1] * p.y + H[2]) / w, (H[3] * p.x + H[4] * p.y + H[5]) / w};
}

// Two cameras looking roughly along +z at a scene 10 to 20 units away, the second displaced mostly along x.
std::pair<Camera, Camera> randomPair(std::mt19937& random) {
    std::uniform_real_distribution<double> small(-0.15, 0.15), focal(800, 1200);
    Camera a, b;
    for (Camera* c : {&a, &b}) {
        c->K = matrix3x3<double>::identity();
        c->K(0, 0) = focal(random);
        // The two focal lengths differ by at most 1.5 percent, as 0.15 / 10 = 0.015.
        c->K(1, 1) = c->K(0, 0) * (1 + small(random) / 10);
        c->K(0, 2) = 640 + 100 * small(random);
        c->K(1, 2) = 480 + 100 * small(random);
        c->R = rotation(small(random), small(random), small(random));
    }
    a.centre = {small(random), small(random), small(random)};
    // The baseline is 0.85 to 1.15 along x and at most 0.15 along y and z, which keeps the second
    // camera on the right for the test of x order below.
    b.centre = a.centre + vector3<double>(1 + small(random), small(random), small(random));
    a.compose();
    b.compose();
    return {a, b};
}

// The braces evaluate the three draws from left to right, so x, y and z take a fixed order from
// the generator.
vector3<double> scenePoint(std::mt19937& random) {
    std::uniform_real_distribution<double> lateral(-4, 4), depth(10, 20);
    return {lateral(random), lateral(random), depth(random)};
}

TEST(StereoRectification, CorrespondingPointsShareARow) {
    std::mt19937 random(17);
    for (int pair = 0; pair < 20; ++pair) {
        auto [a, b] = randomPair(random);
        matrix3x3<double> H1, H2, C1, C2, B1, B2;
        rectifyPairHomographies(a.P, b.P, 1280, 960, 2, H1, H2);
        rectifyPairCentred(a.P, b.P, 1280, 960, C1, C2);
        const vector3<double> X0 = scenePoint(random);
        // The balanced variant also needs one pair of matching pixels, made here by projecting the
        // same scene point into both cameras.
        rectifyPairBalanced(a.P, b.P, a.project(X0), b.project(X0), B1, B2);
        for (int i = 0; i < 50; ++i) {
            const vector3<double> X = scenePoint(random);
            const vector2<double> p = a.project(X), q = b.project(X);
            EXPECT_NEAR(apply(H1, p).y, apply(H2, q).y, 1e-6);
            EXPECT_NEAR(apply(C1, p).y, apply(C2, q).y, 1e-6);
            EXPECT_NEAR(apply(B1, p).y, apply(B2, q).y, 1e-6);
            // The second camera lies to the right, so points appear further left in its image.
            EXPECT_GT(apply(H1, p).x, apply(H2, q).x);
        }
        // The centred variant keeps the middle of a 1280 by 960 image in column 640 for both
        // images; its row is left unchecked.
        EXPECT_NEAR(apply(C1, {640, 480}).x, 640, 1e-6);
        EXPECT_NEAR(apply(C2, {640, 480}).x, 640, 1e-6);
    }
}

TEST(StereoRectification, BalancedHomographiesHaveNoShearAtTheirPoints) {
    std::mt19937 random(5);
    std::vector<double> data;
    for (int pair = 0; pair < 10; ++pair) {
        auto [a, b] = randomPair(random);
        const vector3<double> X = scenePoint(random);
        const vector2<double> p1 = a.project(X), p2 = b.project(X);
        matrix3x3<double> H1, H2;
        ASSERT_TRUE(rectifyPairBalanced(a.P, b.P, p1, p2, H1, H2));
        // Each image adds eleven numbers, nine of the homography and two of its point, which is
        // the row length the script expects.
        data.insert(data.end(), H1.m, H1.m + 9);
        data.insert(data.end(), {p1.x, p1.y});
        data.insert(data.end(), H2.m, H2.m + 9);
        data.insert(data.end(), {p2.x, p2.y});
    }
    // Numerical Jacobians of the mapped point, their singular values.
    const std::vector<double> out = testing_support::runPython(R"(
import numpy as np
d = np.array(data).reshape(-1, 11)
def f(H, p):
    q = H @ np.array([p[0], p[1], 1.0])
    return q[:2] / q[2]
for row in d:
    H = row[:9].reshape(3, 3); p = row[9:11]; h = 1e-3
    J = np.column_stack([(f(H, p + h * e) - f(H, p - h * e)) / (2 * h) for e in np.eye(2)])
    out.extend(np.linalg.svd(J, compute_uv=False))
)",
                                                               data);
    // 10 pairs times 2 images times 2 singular values.
    ASSERT_EQ(out.size(), 40u);
    // NumPy returns singular values in descending order. Equal ones mean that the mapping near the
    // point only turns and scales evenly, so a small circle stays a circle.
    for (std::size_t i = 0; i < out.size(); i += 2) EXPECT_NEAR(out[i] / out[i + 1], 1.0, 1e-6) << i / 2;
}

TEST(StereoRectification, SideBySideCamerasNeedOnlyNewIntrinsics) {
    Camera a, b;
    a.K = matrix3x3<double>::identity();
    a.K(0, 0) = a.K(1, 1) = 1000;
    a.K(0, 2) = 600;
    a.K(1, 2) = 400;
    a.R = b.R = matrix3x3<double>::identity();
    b.K = a.K;
    b.centre = {2, 0, 0};
    a.compose();
    b.compose();
    matrix3x3<double> R1, R2;
    ASSERT_TRUE(rectifyPairRotations(a.P, b.P, R1, R2));
    for (int i = 0; i < 9; ++i) {
        // Indices 0, 4 and 8 are the diagonal of a 3x3 matrix, so this compares with the identity.
        EXPECT_NEAR(R1[i], i % 4 == 0 ? 1 : 0, 1e-12);
        EXPECT_NEAR(R2[i], i % 4 == 0 ? 1 : 0, 1e-9);
    }
    matrix3x3<double> H1, H2;
    // The divisor scales the focal length only.
    EXPECT_NEAR(rectifyPairHomographies(a.P, b.P, 1280, 960, 4, H1, H2), 250, 1e-9);
    // The old principal point moves to the middle of the 1280 by 960 image, even though the
    // divisor is 4.
    const vector2<double> centre = apply(H1, {600, 400});
    EXPECT_NEAR(centre.x, 640, 1e-9);
    EXPECT_NEAR(centre.y, 480, 1e-9);
    // 1000 pixels beside the principal point at focal length 1000 become 250 pixels at focal
    // length 250.
    EXPECT_NEAR(apply(H1, {1600, 400}).x, 640 + 250, 1e-9);
}

TEST(StereoRectification, BoundsBehindAndAcrossTheHorizon) {
    // Straight: the mapped corners.
    matrix3x3<double> shift = matrix3x3<double>::identity();
    shift(0, 2) = 10;
    // The bounds are ordered left, top, right, bottom. A limit of 0 leaves them uncapped.
    const RectifiedBounds plain = rectifiedBounds(100, 50, shift, 0);
    EXPECT_EQ(plain, (RectifiedBounds{10, 0, 110, 50}));

    // Everything behind: the bounds stay inverted.
    matrix3x3<double> behind = matrix3x3<double>::identity();
    // Makes w equal to -1 for each pixel, so no corner has a valid image.
    behind(2, 2) = -1;
    const RectifiedBounds none = rectifiedBounds(100, 50, behind, 0);
    EXPECT_GT(none[0], none[2]);
    EXPECT_GT(none[1], none[3]);

    // The horizon w = x - 30 crosses the top and bottom borders: the image runs off to infinity, and a
    // limit brings it back around the mapped centre.
    matrix3x3<double> tilted = matrix3x3<double>::identity();
    tilted(2, 0) = 1;
    tilted(2, 2) = -30;
    const RectifiedBounds open = rectifiedBounds(100, 50, tilted, 0);
    EXPECT_EQ(open[2], 3.4028234663852886e38);
    EXPECT_EQ(open[3], 3.4028234663852886e38);
    // The centre (50, 25) has w = 20 and maps to (2.5, 1.25), so a limit of 5 caps the right at
    // 7.5 and the bottom at 6.25.
    const RectifiedBounds limited = rectifiedBounds(100, 50, tilted, 5);
    const vector2<double> centre = apply(tilted, {50, 25});
    EXPECT_DOUBLE_EQ(limited[2], centre.x + 5);
    EXPECT_DOUBLE_EQ(limited[3], centre.y + 5);
    EXPECT_LE(limited[0], limited[2]);

    // Sampling of a uniform scale: half a source pixel per rectified pixel.
    matrix3x3<double> zoom = matrix3x3<double>::identity();
    zoom(0, 0) = zoom(1, 1) = 2;
    const vector2<double> step = homographySamplingAt(zoom, {3, 4});
    EXPECT_DOUBLE_EQ(step.x, 0.5);
    EXPECT_DOUBLE_EQ(step.y, 0.5);
}

}  // namespace
