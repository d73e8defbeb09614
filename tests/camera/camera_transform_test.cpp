/*
 * Exercises the path from a world point to a photo pixel and back: inverse pose, rolling shutter
 * motion, calibration, then the pixel transform. Many tests unproject a pixel at a chosen depth
 * and project the result again, so that the two directions check each other. Poses map camera to
 * world, which is why projecting needs the inverse and fails without one. The derivatives are
 * compared with a second projection assembled here from the matrices.
 */
#include "camera/camera_transform.h"
#include "camera/rpc_model.h"
#include "geom/rotation.h"

#include "rpc_test_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

// Builds a camera-to-world matrix with the scaled rotation in the upper left and the camera centre
// in the last column. The bottom row keeps 0 0 0 1 from the identity.
matrix4x4<double> pose(const vector3<double>& rotationVector, const vector3<double>& centre, double scale = 1.0) {
    matrix3x3<double> R;
    rotationVectorToMatrix(rotationVector, R);
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m(r, c) = R(r, c) * scale;
        m(r, 3) = centre[r];
    }
    return m;
}

Calibration lens() {
    Calibration c(1, 4000, 3000);
    c.f = 3000.0;
    c.cx = 11.0;
    c.cy = -7.0;
    c.b1 = 2.0;
    c.k1 = -0.06;
    c.k2 = 0.01;
    c.p1 = 2e-4;
    return c;
}

const matrix4x4<double> kPose = pose({0.1, -0.25, 0.3}, {10.0, -4.0, 2.5});

// Both the type and the exact text count. An exception not derived from std::runtime_error is not
// caught here and passes on to the test framework.
void expectThrowsNonEmptyGrid(const std::function<void()>& fn) {
    try {
        fn();
        ADD_FAILURE() << "expected \"Non-empty distortion grid\"";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Non-empty distortion grid");
    }
}

TEST(CameraTransform, RoundTripsWithAndWithoutRollingShutter) {
    const RollingShutter none;
    const RollingShutter moving(vector3<double>(0.002, -0.001, 0.003), vector3<double>(0.05, 0.03, 0.01));
    for (const RollingShutter& rs : {none, moving}) {
        const CameraTransform camera(kPose, lens(), rs);
        double worst = 0.0;
        for (int i = 0; i <= 8; ++i)
            for (int j = 0; j <= 8; ++j) {
                // The 9 x 9 samples run from 100 to 3900 in x and from 80 to 2920 in y on a 4000 x
                // 3000 image, at depths from 8 to 24.
                const vector2<double> px(100.0 + 475.0 * i, 80.0 + 355.0 * j);
                const double depth = 8.0 + i + j;
                vector3<double> cameraPoint, world;
                ASSERT_TRUE(camera.unprojectPoint(px, depth, cameraPoint));
                ASSERT_TRUE(camera.unprojectWorld(px, depth, world));
                vector2<double> back;
                double d;
                ASSERT_TRUE(camera.project(world, back, d));
                worst = std::max(worst, (back - px).norm());
                // The depth is that of the nominal camera point, whatever the motion.
                EXPECT_NEAR(d, cameraPoint.z, 1e-9);
                if (rs.isZero()) {
                    EXPECT_NEAR(d, depth, 1e-9);
                }
                // The world ray passes through the point.
                vector3<double> origin, direction;
                ASSERT_TRUE(camera.unprojectRay(px, origin, direction));
                // The cross product divided by the length of direction is the distance of world
                // from the ray, so direction need not be a unit vector.
                const vector3<double> offset = world - origin;
                EXPECT_LT(offset.cross(direction).norm() / direction.norm(), 1e-6);
                vector3<double> a, b;
                ASSERT_TRUE(camera.unprojectRayPoints(px, a, b));
                EXPECT_LT((b - a - direction).norm(), 1e-12);
                // Residuals vanish at the observation.
                vector3<double> e;
                ASSERT_TRUE(camera.error(vector4<double>(world, 1.0), vector3<double>(px.x, px.y, d), e));
                EXPECT_LT(std::hypot(e.x, e.y), 1e-3);
            }
        // Within the tolerance at which the undistortion stops.
        EXPECT_LT(worst, 1e-3) << (rs.isZero() ? "still" : "moving");
    }

    // A motion the five passes cannot follow to within a pixel fails.
    const CameraTransform shaking(kPose, lens(), RollingShutter(vector3<double>(0.0, 0.0, 0.0),
                                                                vector3<double>(0.0, 6.0, 0.0)));
    const CameraTransform still(kPose, lens());
    int failed = 0;
    for (int j = 0; j <= 8; ++j) {
        // The points come from the still camera at depth 5, on nine rows from 100 to 2900. At
        // least one must fail for the shaking camera, and a failure has to leave px at its old
        // value.
        vector3<double> world;
        ASSERT_TRUE(still.unprojectWorld({2000.0, 100.0 + 350.0 * j}, 5.0, world));
        vector2<double> px(-1.0, -1.0);
        if (!shaking.project(world, px)) {
            ++failed;
            EXPECT_EQ(px, vector2<double>(-1.0, -1.0));
        }
    }
    EXPECT_GT(failed, 0);
}

TEST(CameraTransform, CentreTestAndSingularPose) {
    const matrix4x4<double> I = matrix4x4<double>::identity();
    Calibration frame = lens();
    Calibration ortho(9, 100, 100);
    ortho.f = 10.0;
    Calibration rpc(8, 0, 0);
    rpc.rpcForWrite() = camera_test::satelliteModel();
    vector2<double> px;
    double depth;
    // A point 1e-8 from the centre is too close for the frame camera, while 1e-6 passes. Parallel
    // and RPC cameras do not project through a centre, so this check must not apply to them; the
    // RPC point even has z = 0.
    const vector3<double> tiny(0.0, 0.0, 1e-8);
    EXPECT_FALSE(CameraTransform(I, frame).projectFromCamera(tiny, px, depth));
    EXPECT_TRUE(CameraTransform(I, frame).projectFromCamera(vector3<double>(0.0, 0.0, 1e-6), px, depth));
    EXPECT_TRUE(CameraTransform(I, ortho).projectFromCamera(tiny, px, depth));
    EXPECT_TRUE(CameraTransform(I, rpc).projectFromCamera(vector3<double>(30.5, 50.2, 0.0), px, depth));

    // The constructor accepts a pose without an inverse, and the failure is reported when
    // projecting.
    const CameraTransform singular(matrix4x4<double>(), frame);
    EXPECT_FALSE(singular.project(vector3<double>(1.0, 2.0, 3.0), px));
}

TEST(CameraTransform, PixelTransformCropAndEffectiveCalibration) {
    // Photo pixels at half the calibration resolution, shifted.
    const matrix3x3<double> H{{0.5, 0, 10, 0, 0.5, -20, 0, 0, 1}};
    const Calibration c = lens();
    // H maps calibration pixels to photo pixels: photo = 0.5 * calibration + (10, -20). Photo
    // pixel (700, 900) is therefore calibration pixel (1380, 1840).
    const CameraTransform camera(kPose, c, RollingShutter(), bbox2<double>(0, 0, 4000, 3000), H, 2000, 1500);
    vector3<double> world;
    ASSERT_TRUE(camera.unprojectWorld({700.0, 900.0}, 12.0, world));
    vector2<double> photo;
    ASSERT_TRUE(camera.project(world, photo));
    EXPECT_LT((photo - vector2<double>(700.0, 900.0)).norm(), 1e-6);
    const CameraTransform plain(kPose, c);
    vector2<double> calibrationPixel;
    ASSERT_TRUE(plain.project(world, calibrationPixel));
    EXPECT_LT((calibrationPixel * 0.5 + vector2<double>(10.0, -20.0) - photo).norm(), 1e-6);
    // The error is in photo pixels.
    vector2<double> e;
    // The residual is projection minus observation, so an observation one pixel to the right gives
    // -1.
    ASSERT_TRUE(camera.error(world, photo + vector2<double>(1.0, 0.0), e));
    EXPECT_NEAR(e.x, -1.0, 1e-6);

    // A calibration with its own size is returned unchanged.
    EXPECT_EQ(camera.effectiveCalibration(), c);
    // A sizeless one is re-expressed for the photo: scale of H, crop centred.
    Calibration film(1, 0, 0);
    film.f = 1000.0;
    // The crop of 100 x 80 becomes 50 x 40 photo pixels under the scale of 0.5, and f becomes 1000
    // * 0.5 = 500. The crop lies evenly around the origin, which makes cx zero.
    const CameraTransform filmCamera(kPose, film, RollingShutter(), bbox2<double>(-50, -40, 50, 40), H, 50, 40);
    const Calibration effective = filmCamera.effectiveCalibration();
    EXPECT_EQ(effective.width, 50u);
    EXPECT_EQ(effective.height, 40u);
    EXPECT_EQ(effective.f, 500.0);
    EXPECT_EQ(effective.cx, 0.0);

    // Cropping keeps every world point on the same photo pixel, moved by the crop corner.
    CameraTransform cropped = plain;
    // The world point moves from (1380, 1840) to (1280, 1640). That is outside the 1000 x 700
    // crop, yet it still projects, as project does not clip.
    cropped.cropTo(bbox2<std::uint64_t>(100, 200, 1100, 900));
    EXPECT_EQ(cropped.width(), 1000u);
    EXPECT_EQ(cropped.height(), 700u);
    EXPECT_EQ(cropped.crop(), bbox2<double>(0, 0, 1000, 700));
    vector2<double> inCrop;
    ASSERT_TRUE(cropped.project(world, inCrop));
    EXPECT_LT((inCrop - (calibrationPixel - vector2<double>(100, 200))).norm(), 1e-6);
    CameraTransform unchanged = plain;
    // Here x runs from 500 down to 100, and such an inverted box leaves the camera as it was.
    unchanged.cropTo(bbox2<std::uint64_t>(500, 200, 100, 900));
    EXPECT_EQ(unchanged, plain);
    CameraTransform filmCrop = filmCamera;
    // The arguments are the corner, then the size. The shift in the pixel transform drops by the
    // corner: 10 - 10 = 0 and -20 - 20 = -40.
    filmCrop.cropTo(10.0, 20.0, 30, 15);
    EXPECT_EQ(filmCrop.pixelTransform()(0, 2), 0.0);
    EXPECT_EQ(filmCrop.pixelTransform()(1, 2), -40.0);
    EXPECT_EQ(filmCrop.width(), 30u);

    // A moved copy: the same pixel for the moved point.
    const matrix4x4<double> M = pose({0.0, 0.2, 0.0}, {1.0, 2.0, 3.0}, 2.0);
    // M acts on the world side of the pose. It also carries a scale of 2, which leaves the pixel
    // alone because the point is scaled along with the camera.
    const CameraTransform moved(plain, M);
    vector3<double> movedWorld;
    {
        const vector4<double> p(world, 1.0);
        double out[4] = {};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) out[r] += M(r, k) * p[k];
        movedWorld = {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
    }
    vector2<double> movedPixel;
    ASSERT_TRUE(moved.project(movedWorld, movedPixel));
    EXPECT_LT((movedPixel - calibrationPixel).norm(), 1e-6);
    // The rigid part of a scaled pose.
    const std::array<double, 12> rigid = moved.rigidWorldToCamera();
    const vector3<double> centre = moved.centerOfProjection();
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(rigid[4 * r] * centre.x + rigid[4 * r + 1] * centre.y + rigid[4 * r + 2] * centre.z + rigid[4 * r + 3],
                    0.0, 1e-12);
        EXPECT_NEAR(rigid[4 * r] * rigid[4 * r] + rigid[4 * r + 1] * rigid[4 * r + 1] + rigid[4 * r + 2] * rigid[4 * r + 2],
                    1.0, 1e-12);
    }
}

TEST(CameraTransform, ImageBordersAndFacing) {
    Calibration c(0, 1000, 1000);
    c.f = 1000.0;
    const CameraTransform camera(matrix4x4<double>::identity(), c);
    // With f = 1000 and the principal point at 500, x = -0.5 at depth 1 lands on 0 and x = 0.5 on
    // 1000. Both borders count as inside, while 0.5001 gives 1000.1 and is out.
    EXPECT_TRUE(camera.isInImage(vector3<double>(-0.5, -0.5, 1.0)));
    EXPECT_TRUE(camera.isInImage(vector3<double>(0.5, 0.5, 1.0)));
    EXPECT_FALSE(camera.isInImage(vector3<double>(0.5001, 0.0, 1.0)));
    EXPECT_FALSE(camera.isInImage(vector3<double>(0.0, 0.0, -1.0)));
    EXPECT_TRUE(camera.isInImage(vector4<double>(0.0, 0.0, 2.0, 2.0)));
    EXPECT_TRUE(camera.facesAway({0.0, 0.0, 5.0}, {0.0, 0.0, 1.0}));
    EXPECT_FALSE(camera.facesAway({0.0, 0.0, 5.0}, {0.0, 0.0, -1.0}));
    // A normal at right angles to the viewing ray already counts as facing away.
    EXPECT_TRUE(camera.facesAwayInCamera({0.0, 0.0, 5.0}, {0.0, 1.0, 0.0}));
    Calibration ortho(9, 100, 100);
    ortho.f = 1.0;
    const CameraTransform parallel(matrix4x4<double>::identity(), ortho);
    EXPECT_FALSE(parallel.facesAway({5.0, 0.0, 5.0}, {0.0, 0.0, -0.1}));
    EXPECT_TRUE(parallel.isSizeless() == false);
}

TEST(CameraTransform, GridsAndEquality) {
    Calibration c = lens();
    c.corrections.extent = bbox2<double>(0, 0, 4000, 3000);
    c.corrections.resize(2, false);
    for (std::size_t i = 0; i < c.corrections.coeffs.size(); ++i) c.corrections.coeffs[i] = 0.2 * std::cos(1.3 * i);
    const CameraTransform series(kPose, c);
    CameraTransform sampled = series;
    // Building the grid drops the series coefficients, so from here on the correction comes from
    // the grid. The two cameras must still agree to within 0.02 pixels.
    sampled.buildDistortionGrid(0.01);
    EXPECT_FALSE(sampled.grid().isEmpty());
    EXPECT_FALSE(sampled.calibration().corrections.hasCoefficients());
    vector3<double> world;
    ASSERT_TRUE(series.unprojectWorld({1234.0, 2345.0}, 9.0, world));
    vector2<double> a, b;
    ASSERT_TRUE(series.project(world, a));
    ASSERT_TRUE(sampled.project(world, b));
    EXPECT_LT((a - b).norm(), 0.02);
    vector3<double> back;
    ASSERT_TRUE(sampled.unprojectWorld(b, 9.0, back));
    EXPECT_LT((back - world).norm(), 1e-4);

    // Grids take no part in comparison; the operations that cannot account for one refuse it.
    CameraTransform copy = sampled;
    // Putting the coefficients back removes the one difference that counts. The grid is still in
    // copy when the two are compared.
    copy.calibration().corrections = c.corrections;
    EXPECT_EQ(copy, series);
    vector2<double> px;
    vector3<double> e;
    double D[9];
    expectThrowsNonEmptyGrid([&] { sampled.undistortPixel(10.0, 10.0, px); });
    expectThrowsNonEmptyGrid([&] { sampled.error(vector4<double>(world, 1.0), vector3<double>(0, 0, 0), e); });
    expectThrowsNonEmptyGrid([&] { sampled.projectDerivatives(world, {0, 0, 0}, D); });
    expectThrowsNonEmptyGrid([&] { sampled.cropTo(0.0, 0.0, 10, 10); });
    CameraTransform other = series;
    other.setSize(1, 1);
    EXPECT_NE(other, series);

    // Without motion, undistortPixel is the calibration's.
    EXPECT_TRUE(series.undistortPixel(100.0, 200.0, px));
    EXPECT_EQ(px, c.undistortPixel({100.0, 200.0}));
}

// Rows 0 and 1 against central differences of the projection, row 2 against those of the scaled depth
// residual; a rolling shutter uses the row of the observation.
TEST(CameraTransform, ProjectionDerivatives) {
    const RollingShutter moving(vector3<double>(0.004, -0.002, 0.003), vector3<double>(0.05, 0.03, -0.02));
    Calibration fisheye(3, 4000, 3000);
    fisheye.f = 1200.0;
    fisheye.k1 = 0.01;
    struct Case {
        Calibration calibration;
        RollingShutter shutter;
    };
    for (const Case& k : {Case{lens(), RollingShutter()}, Case{lens(), moving}, Case{fisheye, RollingShutter()}}) {
        const CameraTransform camera(kPose, k.calibration, k.shutter);
        vector3<double> world;
        ASSERT_TRUE(camera.unprojectWorld({1500.0, 1000.0}, 11.0, world));
        vector2<double> observed;
        double depth;
        ASSERT_TRUE(camera.project(world, observed, depth));
        const vector3<double> observation(observed.x, observed.y, depth);
        double D[9];
        ASSERT_TRUE(camera.projectDerivatives(world, observation, D));

        // The projection at a fixed row: the calibration of the moved camera point.
        matrix4x4<double> F = matrix4x4<double>::identity();
        // The row is frozen at the observed y, so the shutter matrix stays the same while the
        // world point is nudged. Otherwise the differences would contain a change of row that the
        // derivatives leave out.
        if (!k.shutter.isZero()) k.shutter.forwardMatrix(3000, observation.y, F.data());
        matrix4x4<double> W;
        ASSERT_TRUE(invertMatrix4x4(kPose.data(), W.data()));
        // Goes through the inverse pose, the shutter motion and the calibration in turn. The first
        // two outputs are the pixel and the third is the depth residual, matching the three rows
        // of D.
        auto fixedRow = [&](const vector3<double>& p, vector3<double>& out) {
            double c[4] = {}, m[4] = {};
            const double h[4] = {p.x, p.y, p.z, 1.0};
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < 4; ++j) c[r] += W(r, j) * h[j];
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < 4; ++j) m[r] += F(r, j) * c[j];
            vector2<double> px;
            EXPECT_TRUE(k.calibration.project({m[0], m[1], m[2]}, px));
            vector3<double> r;
            k.calibration.residual({m[0], m[1], m[2]}, observation, r);
            out = {px.x, px.y, r.z};
        };
        for (int j = 0; j < 3; ++j) {
            vector3<double> a = world, b = world, fa, fb;
            // The point moves 1e-5 to either side, hence the division by 2e-5. D is stored row by
            // row, so j picks the world axis and 0, 3 and 6 are the starts of the rows.
            a[j] += 1e-5;
            b[j] -= 1e-5;
            fixedRow(a, fa);
            fixedRow(b, fb);
            const vector3<double> d = (fa - fb) / 2e-5;
            // The relative part suits large derivatives, and the fixed 1e-5 keeps the bound above
            // zero where a derivative vanishes.
            EXPECT_NEAR(D[j], d.x, 1e-4 * std::fabs(d.x) + 1e-5) << j;
            EXPECT_NEAR(D[3 + j], d.y, 1e-4 * std::fabs(d.y) + 1e-5) << j;
            EXPECT_NEAR(D[6 + j], d.z, 1e-4 * std::fabs(d.z) + 1e-5) << j;
        }
    }
}

}  // namespace
