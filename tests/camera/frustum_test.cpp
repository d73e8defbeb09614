#include "camera/camera_transform.h"
#include "camera/rpc_model.h"

#include "rpc_test_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

const matrix4x4<double> kIdentity = matrix4x4<double>::identity();

Calibration frameCamera(int type = 1) {
    Calibration c(type, 1000, 800);
    c.f = type == 1 ? 1000.0 : 400.0;
    c.k1 = -0.05;
    return c;
}

TEST(Frustum, FrameTypesBuildFivePlanes) {
    for (int type : {0, 1, 2, 3, 10}) {
        const CameraTransform camera(kIdentity, frameCamera(type));
        vector4<double> planes[5];
        ASSERT_EQ(camera.frustumPlanes(planes), 5) << type;
        EXPECT_EQ(planes[4], vector4<double>(0.0, 0.0, 1.0, 0.0));
        for (const vector4<double>& p : planes) {
            EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1.0, 1e-12);
            EXPECT_EQ(p.w, 0.0);
            // The optical axis lies inside every plane.
            EXPECT_GT(p.z, 0.0);
        }
    }
    // The planes bound the undistorted crop border: its points lie inside or on them, and with barrel
    // distortion the corner reaches furthest and lies on two of them.
    const CameraTransform camera(kIdentity, frameCamera(1));
    vector4<double> planes[5];
    camera.frustumPlanes(planes);
    const Calibration& c = camera.calibration();
    const matrix3x3<double> Kinv = c.toInverseIntrinsicMatrix();
    auto ideal = [&](double x, double y) {
        const vector2<double> u = c.undistortPixel({x, y});
        return Kinv * vector3<double>(u.x, u.y, 1.0);
    };
    auto side = [](const vector4<double>& p, const vector3<double>& r) { return p.x * r.x + p.y * r.y + p.z * r.z; };
    for (double t = 0.0; t <= 1.0; t += 0.125)
        for (const vector3<double>& r : {ideal(1000.0 * t, 0.0), ideal(1000.0 * t, 800.0), ideal(0.0, 800.0 * t),
                                         ideal(1000.0, 800.0 * t)})
            for (int k = 0; k < 4; ++k) EXPECT_GT(side(planes[k], r), -1e-12);
    EXPECT_NEAR(side(planes[0], ideal(0.0, 0.0)), 0.0, 1e-12);
    EXPECT_NEAR(side(planes[3], ideal(0.0, 0.0)), 0.0, 1e-12);
}

TEST(Frustum, PointsAndBoxes) {
    // A camera at (0, 0, -10) looking along +z.
    matrix4x4<double> pose = kIdentity;
    pose(2, 3) = -10.0;
    for (int type : {1, 3}) {
        const CameraTransform camera(pose, frameCamera(type));
        EXPECT_TRUE(camera.isVisible(-1.0, -1.0, -1.0, 1.0, 1.0, 1.0)) << type;
        // Straddling the image border.
        EXPECT_TRUE(camera.isVisible(4.0, -1.0, -1.0, 40.0, 1.0, 1.0)) << type;
        // Entirely behind the camera.
        EXPECT_FALSE(camera.isVisible(-5.0, -5.0, -30.0, 5.0, 5.0, -12.0)) << type;
        EXPECT_FALSE(camera.isVisible(std::vector<vector3<double>>{})) << type;
        // A box turned inside out is the point at the origin, in view.
        EXPECT_TRUE(camera.isVisible(1.0, 1.0, 1.0, -1.0, -1.0, -1.0)) << type;
    }
    const CameraTransform frame(pose, frameCamera(1));
    // Each point lies outside one plane, but every plane has a point inside.
    const std::vector<vector3<double>> spread = {{-100.0, 0.0, 0.0}, {100.0, 0.0, 0.0}, {0.0, -100.0, 0.0},
                                                 {0.0, 100.0, 0.0}};
    EXPECT_TRUE(frame.isVisible(spread));
    EXPECT_FALSE(frame.isVisible(std::vector<vector3<double>>{{-100.0, 0.0, 0.0}, {-90.0, 5.0, 1.0}}));
    // A point exactly on the plane in front of the camera does not count as inside.
    EXPECT_FALSE(frame.isVisible(std::vector<vector3<double>>{{0.0, 0.0, -10.0}}));
    // Homogeneous points and oriented boxes.
    EXPECT_TRUE(frame.isVisible(std::vector<vector4<double>>{{0.0, 0.0, 0.0, 1.0}}));
    EXPECT_FALSE(frame.isVisible(std::vector<vector4<double>>{{0.0, 0.0, -40.0, 2.0}}));
    oriented_bbox3<double> box;
    box.center = {0.0, 0.0, 20.0};
    box.size = {1.0, 1.0, 1.0};
    EXPECT_TRUE(frame.isVisible(box));
    box.center = {0.0, 200.0, 20.0};
    EXPECT_FALSE(frame.isVisible(box));
}

TEST(Frustum, OtherTypesFallBackToProjection) {
    // A spherical camera whose crop covers the whole panorama builds no planes.
    Calibration sphere(4, 4000, 2000);
    const CameraTransform panorama(kIdentity, sphere);
    vector4<double> planes[5];
    EXPECT_EQ(panorama.frustumPlanes(planes), 0);
    EXPECT_TRUE(panorama.isVisible(std::vector<vector3<double>>{{0.0, 0.0, -5.0}}));
    // A crop of less than half a turn does.
    const CameraTransform part(kIdentity, sphere, RollingShutter(), bbox2<double>(1500, 700, 2500, 1300));
    const int n = part.frustumPlanes(planes);
    EXPECT_GE(n, 3);
    EXPECT_TRUE(part.isVisible(std::vector<vector3<double>>{{0.0, 0.0, 5.0}}));
    EXPECT_FALSE(part.isVisible(std::vector<vector3<double>>{{0.0, 0.0, -5.0}}));

    Calibration cylinder(6, 4000, 2000);
    const CameraTransform cylindrical(kIdentity, cylinder, RollingShutter(), bbox2<double>(1500, 700, 2500, 1300));
    EXPECT_EQ(cylindrical.frustumPlanes(planes), 0);
    EXPECT_TRUE(cylindrical.isVisible(std::vector<vector3<double>>{{0.0, 0.0, 5.0}}));
    EXPECT_FALSE(cylindrical.isVisible(std::vector<vector3<double>>{{0.0, 0.0, -5.0}}));

    Calibration rpc(8, 0, 0);
    rpc.rpcForWrite() = camera_test::satelliteModel();
    const CameraTransform satellite(kIdentity, rpc, RollingShutter(), bbox2<double>(0, 0, 10000, 8000));
    EXPECT_EQ(satellite.frustumPlanes(planes), 0);
    EXPECT_TRUE(satellite.isVisible(std::vector<vector3<double>>{{30.5, 50.2, 200.0}}));
    EXPECT_FALSE(satellite.isVisible(std::vector<vector3<double>>{{31.5, 50.2, 200.0}}));
    // The projected points' rectangle may meet the crop although no point lies in it.
    EXPECT_TRUE(satellite.isVisible(std::vector<vector3<double>>{{30.3, 50.2, 200.0}, {30.7, 50.2, 200.0}}));
    EXPECT_FALSE(satellite.isVisible(std::vector<vector3<double>>{}));
}

}  // namespace
