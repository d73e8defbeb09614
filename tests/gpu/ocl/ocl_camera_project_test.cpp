// "camera_project" on the device against the camera library's projection for every sensor type the
// records express, and the unprojection back to the world point.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "camera/calibration.h"
#include "gpu/ocl/ocl_fixture.h"
#include "gpu/ocl_camera_project.h"

namespace {

using ocl_test::OclDeviceTest;

// A rotation about a tilted axis: the columns are the camera axes in world coordinates.
void pose(double rotation[9]) {
    const double ax = 0.3, ay = -0.2, az = 0.1;
    const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
                 sz = std::sin(az);
    const double r[9] = {cy * cz, -cy * sz, sy, sx * sy * cz + cx * sz, -sx * sy * sz + cx * cz, -sx * cy,
                         -cx * sy * cz + sx * sz, cx * sy * sz + sx * cz, cx * cy};
    for (int i = 0; i < 9; ++i) rotation[i] = r[i];
}

TEST_F(OclDeviceTest, CameraProjectAgreesWithTheCameraLibrary) {
    double rotation[9];
    pose(rotation);
    const double center[3] = {1.5, -0.5, 2.0};
    const int n = 200;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> lateral(-0.6, 0.6), depth(2.0, 8.0);
    // Camera-frame points in front of the camera, a few behind it; world points from the pose.
    std::vector<vector3<double>> cameraPoints(n);
    std::vector<float> world(size_t(n) * 4, 0.0f);
    for (int i = 0; i < n; ++i) {
        const double z = i % 25 == 0 ? -depth(rng) : depth(rng);
        cameraPoints[size_t(i)] = {lateral(rng) * std::fabs(z), lateral(rng) * std::fabs(z), z};
        for (int row = 0; row < 3; ++row) {
            const double* R = rotation;
            const auto& X = cameraPoints[size_t(i)];
            world[size_t(i) * 4 + row] = float(center[row] + R[row * 3] * X.x + R[row * 3 + 1] * X.y + R[row * 3 + 2] * X.z);
        }
    }
    gpu::shared_device_buffer points(world.size() * 4), pixels(size_t(n) * 8), back(world.size() * 4);
    points.write(world.data(), world.size() * 4);

    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 10}) {
        Calibration calibration(type, 1200, 800);
        calibration.cx = 7.5;
        calibration.cy = -4.25;
        calibration.b1 = 0.8;
        calibration.b2 = -0.3;
        if (type == 1 || type == 2 || type == 3 || type == 10) {
            calibration.k1 = -0.05;
            calibration.k2 = 0.01;
            calibration.p1 = 0.0004;
            calibration.p2 = -0.0002;
        }
        const ocl::CameraRecords records = ocl::cameraRecords(calibration, rotation, center);
        ocl::projectPoints(records, points, pixels, n);
        std::vector<float> got(size_t(n) * 2);
        pixels.read(got.data(), got.size() * 4);

        std::vector<float> withDepth(size_t(n) * 4, 0.0f);
        for (int i = 0; i < n; ++i) {
            const auto& X = cameraPoints[size_t(i)];
            vector2<double> expected;
            double d = 0;
            const bool projects = calibration.projectWithDepth(X, expected, d);
            const float u = got[size_t(i) * 2], v = got[size_t(i) * 2 + 1];
            if (!projects) {
                EXPECT_EQ(u, FLT_MAX) << "type " << type << " point " << i;
                continue;
            }
            ASSERT_NE(u, FLT_MAX) << "type " << type << " point " << i;
            EXPECT_NEAR(u, expected.x, 1e-3) << "type " << type << " point " << i;
            EXPECT_NEAR(v, expected.y, 1e-3) << "type " << type << " point " << i;
            withDepth[size_t(i) * 4] = u;
            withDepth[size_t(i) * 4 + 1] = v;
            withDepth[size_t(i) * 4 + 2] = float(d);
        }
        // Back to the world point from the pixel and depth, for the points in front: behind a fisheye the
        // distorted radius lies where five fixed-point steps do not invert the distortion.
        gpu::shared_device_buffer pixelsWithDepth(withDepth.size() * 4);
        pixelsWithDepth.write(withDepth.data(), withDepth.size() * 4);
        ocl::unprojectPoints(records, pixelsWithDepth, back, n);
        std::vector<float> unprojected(world.size());
        back.read(unprojected.data(), unprojected.size() * 4);
        for (int i = 0; i < n; ++i) {
            if (withDepth[size_t(i) * 4 + 2] == 0.0f || cameraPoints[size_t(i)].z <= 0) continue;
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(unprojected[size_t(i) * 4 + k], world[size_t(i) * 4 + k], 2e-3)
                    << "type " << type << " point " << i << " axis " << k;
        }
    }

    Calibration orthographic(9, 100, 100);
    ocl::projectPoints(ocl::cameraRecords(orthographic, rotation, center), points, pixels, 1);
    float first[2];
    pixels.read(first, 8);
    EXPECT_EQ(first[0], FLT_MAX) << "the parallel projection is not a kernel type";
    EXPECT_THROW(ocl::cameraRecords(Calibration(8, 100, 100), rotation, center), std::runtime_error);
    // The kernels take no coefficient array: a corrected camera is refused rather than projected uncorrected.
    Calibration corrected(0, 100, 100);
    corrected.corrections.coeffs = {0.5, -0.25};
    const ocl::CameraRecords records = ocl::cameraRecords(corrected, rotation, center);
    EXPECT_NE(records.calibration.fourier_enabled, 0);
    EXPECT_THROW(ocl::projectPoints(records, points, pixels, 1), std::runtime_error);
    EXPECT_THROW(ocl::unprojectPoints(records, pixels, back, 1), std::runtime_error);
}

}  // namespace
