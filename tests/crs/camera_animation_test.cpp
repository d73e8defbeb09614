/*
 * Checks how a camera path is timed, interpolated, generated around a region and read from text,
 * along with the quaternion conversions it rests on. A viewpoint holds a location, a rotation with
 * the scalar part last, and a speed. Key times follow from the distances, the speeds, the duration
 * and the loop flag, so changing one of these between two expectations changes the next result.
 * The conversion test needs Python with NumPy and SciPy for its reference values.
 */
#include "crs/camera_animation.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "crs/crs_transformer.h"
#include "support/test_support.h"

namespace {

// Builds a viewpoint with the identity rotation, so that tests concerned with positions needn't
// set one.
CameraAnimation::Viewpoint at(double x, double y, double z, double speed = 1.0) {
    CameraAnimation::Viewpoint v;
    v.location = vector3<double>(x, y, z);
    v.rotation = {0, 0, 0, 1};
    v.speed = speed;
    return v;
}

// Uses one fixed name, so each call replaces the track written before it in the same folder; read
// a track before writing the next.
std::string writeFile(const testing_support::TempDir& dir, const std::string& text) {
    const std::string path = dir.file("track.txt");
    testing_support::writeFileBytes(path, text);
    return path;
}

}  // namespace

TEST(CameraAnimation, TimingAndLinearMode) {
    CameraAnimation a;
    EXPECT_TRUE(a.viewpoints.empty());
    EXPECT_EQ(a.duration, 30.0);
    EXPECT_EQ(a.field_of_view, 30.0);
    EXPECT_FALSE(a.loop);
    // Without viewpoints the rotation comes back as four zeros, which is not the identity 0, 0, 0,
    // 1.
    EXPECT_EQ(a.interpolate(0, 1.0).rotation, (std::array<double, 4>{0, 0, 0, 0}));
    a.viewpoints = {at(0, 0, 0), at(10, 0, 0)};
    EXPECT_DOUBLE_EQ(a.keyframeTime(1), 30.0);
    EXPECT_EQ(a.keyframeTime(0), 0.0);
    // Index 2 is past the last viewpoint and is answered with 0, not with an error.
    EXPECT_EQ(a.keyframeTime(2), 0.0);
    EXPECT_DOUBLE_EQ(a.interpolate(0, 15.0).location.x, 5.0);
    // A time past the duration is held at the last viewpoint.
    EXPECT_DOUBLE_EQ(a.interpolate(0, 99.0).location.x, 10.0);
    // Mode 0 is linear and 1 is smooth. Mode 2 is neither and doesn't interpolate: linear mode
    // would give x = 1/3 here.
    EXPECT_EQ(a.interpolate(2, 1.0).location.x, 0.0);
    a.loop = true;
    // Looping adds the way back to the first viewpoint, another 10 units, so the second one is
    // reached after half of the 30.
    EXPECT_DOUBLE_EQ(a.keyframeTime(1), 15.0);
    a.loop = false;
    a.viewpoints[1].speed = 3.0;
    a.duration = 5.0;
    // The speed rises evenly from 1 to 3. In the first half it goes from 1 to 2 and covers 1.5 *
    // 2.5 = 3.75, while the whole leg covers 2 * 5 = 10, the full distance, so no rescaling is
    // needed and x is 3.75.
    EXPECT_DOUBLE_EQ(a.interpolate(0, 2.5).location.x, 3.75);
    // A negated neighbour quaternion interpolates along the short arc.
    a.viewpoints[1].rotation = {0, 0, -std::sin(0.1), -std::cos(0.1)};
    const auto q = a.interpolate(0, 2.5).rotation;
    // The second rotation is a turn of 0.2 radians with all four signs flipped, so a result on the
    // short arc keeps its scalar part close to 1.
    EXPECT_GT(q[3], 0.99);
}

TEST(CameraAnimation, SmoothModeEndsAndStillPaths) {
    CameraAnimation a;
    a.viewpoints = {at(0, 0, 0), at(4, 1, 0), at(9, -2, 1)};
    a.viewpoints[2].rotation = {0, std::sin(0.4), 0, std::cos(0.4)};
    // Smooth mode must still meet the ends: time 0 gives the first location, and the full duration
    // gives the last location and rotation.
    const auto first = a.interpolate(1, 0.0), last = a.interpolate(1, a.duration);
    EXPECT_NEAR(first.location.x, 0.0, 1e-9);
    EXPECT_NEAR(last.location.x, 9.0, 1e-9);
    EXPECT_NEAR(last.location.y, -2.0, 1e-9);
    EXPECT_NEAR(last.rotation[1], std::sin(0.4), 1e-9);
    CameraAnimation single;
    single.viewpoints = {at(1, 2, 3)};
    EXPECT_EQ(single.interpolate(1, 7.0).location.z, 3.0);
    // All viewpoints at one place: linear stays on the first, smooth gives the default pose.
    CameraAnimation still;
    still.viewpoints = {at(1, 1, 1), at(1, 1, 1), at(1, 1, 1)};
    // A different rotation in the middle shows that linear mode really stays on the first
    // viewpoint when there is no distance to cover.
    still.viewpoints[1].rotation = {1, 0, 0, 0};
    EXPECT_EQ(still.interpolate(0, 12.0).rotation, (std::array<double, 4>{0, 0, 0, 1}));
    EXPECT_EQ(still.interpolate(1, 12.0).location.x, 0.0);
    // ... and its key times are spread evenly, so key times give a playable duration.
    EXPECT_DOUBLE_EQ(still.keyframeTime(1), 15.0);
    // The duration becomes the span between the first and last key time, 8 - 0.
    still.applyKeyTimes({0, 4, 8});
    EXPECT_DOUBLE_EQ(still.duration, 8.0);
    still.applyKeyTimes({3, 3, 3});  // no span: refused
    EXPECT_DOUBLE_EQ(still.duration, 8.0);
}

TEST(CameraAnimation, QuaternionConversionsMatchScipy) {
    // The fixed seed repeats the same quaternions on every run with the same standard library, so
    // a failure can be reproduced.
    std::mt19937 rng(2);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<double> data;
    for (int i = 0; i < 20; ++i)
        for (int k = 0; k < 4; ++k) data.push_back(n(rng));
    // SciPy also puts the scalar part last and normalises its input, so its matrices, flattened by
    // rows into nine numbers each, can be compared directly.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np\nfrom scipy.spatial.transform import Rotation\n"
        "q = np.array(data).reshape(-1, 4)\n"
        "out.extend(Rotation.from_quat(q).as_matrix().reshape(-1).tolist())\n",
        data);
    ASSERT_EQ(out.size(), 20u * 9);
    for (int i = 0; i < 20; ++i) {
        // Any length: the conversion scales by the squared norm.
        const std::array<double, 4> q = {data[i * 4] * 3, data[i * 4 + 1] * 3, data[i * 4 + 2] * 3, data[i * 4 + 3] * 3};
        const matrix3x3<double> m = quaternionToMatrix(q);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(m(r, c), out[i * 9 + r * 3 + c], 1e-12);
        // q and -q describe the same rotation, so the matrix can't tell which one it came from.
        // Aligning with q picks the matching sign before the components are compared; the length
        // is lost too, hence the division by the norm.
        const auto back = quaternionAlign(q, matrixToQuaternion(m));
        const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(back[k], q[k] / norm, 1e-12);
    }
    // The result agrees with 2 (p . q) q - p, the reflection of p across q: the two are orthogonal
    // here, so only -p remains.
    const auto d = quaternionDouble({1, 0, 0, 0}, {0, 0, 0, 1});
    EXPECT_EQ(d, (std::array<double, 4>{-1, 0, 0, 0}));
}

TEST(CameraAnimation, PresetsAroundARegion) {
    oriented_bbox3<double> region;
    region.size = vector3<double>(10, 4, 2);
    CameraAnimation a;
    a.createPreset(CameraAnimation::Horizontal, region, 5);
    EXPECT_EQ(a.label, "Horizontal");
    ASSERT_EQ(a.viewpoints.size(), 5u);
    const auto& v = a.viewpoints[0].location;
    // The first viewpoint lies 10 from the centre, as far as the longest side of the region is
    // long: 9.51 and 3.09 squared add up to about 100.
    EXPECT_NEAR(v.x, 0.0, 1e-9);
    EXPECT_NEAR(v.y, -9.51, 0.005);
    EXPECT_NEAR(v.z, 3.09, 0.005);
    // The last viewpoint returns to where the first one is, so the circle is closed.
    EXPECT_NEAR(a.viewpoints[4].location.y, v.y, 1e-9);
    // The viewing direction (third column) points at the centre.
    const matrix3x3<double> R = quaternionToMatrix(a.viewpoints[0].rotation);
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    EXPECT_NEAR(R(1, 2), -v.y / len, 1e-9);
    EXPECT_NEAR(R(2, 2), -v.z / len, 1e-9);
    a.createPreset(CameraAnimation::Vertical, region, 3);
    // The path runs along x from one length before the near edge, -5 - 10 = -15, to the far edge
    // at 5.
    EXPECT_NEAR(a.viewpoints[0].location.x, -15.0, 1e-9);
    EXPECT_NEAR(a.viewpoints[0].location.z, 10.0, 1e-9);
    EXPECT_NEAR(a.viewpoints[2].location.x, 5.0, 1e-9);
    // The third column is (0, 0, -1) here: the camera looks straight down.
    EXPECT_NEAR(quaternionToMatrix(a.viewpoints[2].rotation)(2, 2), -1.0, 1e-9);
    EXPECT_THROW(a.createPreset(3, region, 4), std::invalid_argument);
    EXPECT_THROW(a.createPreset(1, region, 1), std::invalid_argument);
}

TEST(CameraAnimation, PathFiles) {
    testing_support::TempDir dir;
    CrsTransformer identity(matrix4x4<double>::identity());
    CameraAnimation a;
    // A line holds a time, a location and a quaternion. Blank lines are skipped, and the last line
    // needs no newline.
    ASSERT_TRUE(readCameraPath(writeFile(dir, "0 0 0 0 0 0 0 1\n\n5 10 0 0 0 0 0 1"), a, identity));
    ASSERT_EQ(a.viewpoints.size(), 2u);
    EXPECT_DOUBLE_EQ(a.viewpoints[0].speed, 1.0);
    EXPECT_DOUBLE_EQ(a.viewpoints[1].speed, 1.0);
    EXPECT_DOUBLE_EQ(a.duration, 5.0);

    CameraAnimation b;
    ASSERT_TRUE(readCameraPath(writeFile(dir, "0 0 0 0 0 0 0 1\n10 10 0 0 0 0 0 1\n20 30 0 0 0 0 0 1\n"), b, identity));
    // The legs are 10 and 20 long and take equal time. Speeds 1/3, 1 and 5/3 average 2/3 and 4/3
    // over them, so each leg takes 15, and scaling the total of 30 to the duration of 20 puts the
    // middle key at 10. Only the ratios of the speeds matter for timing.
    EXPECT_NEAR(b.viewpoints[0].speed, 1.0 / 3, 1e-12);
    EXPECT_NEAR(b.viewpoints[1].speed, 1.0, 1e-12);
    EXPECT_NEAR(b.viewpoints[2].speed, 5.0 / 3, 1e-12);
    EXPECT_NEAR(b.duration, 20.0, 1e-12);
    EXPECT_NEAR(b.keyframeTime(1), 10.0, 1e-12);

    // A shifted chunk frame: the file's coordinates come back into chunk coordinates.
    matrix4x4<double> shift = matrix4x4<double>::identity();
    shift(0, 3) = 100.0;
    CameraAnimation c;
    ASSERT_TRUE(readCameraPath(writeFile(dir, "0 1 2 3 0 0 0 1 7 [fast] tail\n"), c, CrsTransformer(shift)));
    ASSERT_EQ(c.viewpoints.size(), 1u);
    // The frame adds 100 to x on the way out, so reading takes it off: 1 - 100 = -99. The call to
    // toCrs below adds it again.
    EXPECT_NEAR(c.viewpoints[0].location.x, -99.0, 1e-9);
    EXPECT_EQ(c.viewpoints[0].location.y, 2.0);
    // The identity in the file arrives as a half turn about x, which flips the y and z axes. Its
    // sign is not fixed, so it is aligned before the comparison.
    const auto q = quaternionAlign({1, 0, 0, 0}, c.viewpoints[0].rotation);
    EXPECT_NEAR(q[0], 1.0, 1e-12);
    EXPECT_EQ(c.viewpoints[0].meta.value("options"), "fast");
    c.viewpoints[0].toCrs(CrsTransformer(shift));
    EXPECT_NEAR(c.viewpoints[0].location.x, 1.0, 1e-9);

    CameraAnimation d;
    testing::internal::CaptureStderr();
    // The second line has seven numbers where eight are needed.
    const std::string bad = writeFile(dir, "0 0 0 0 0 0 0 1\n1 2 3 4 5 6 7\n");
    EXPECT_FALSE(readCameraPath(bad, d, identity));
    EXPECT_FALSE(readCameraPath(dir.file("missing.txt"), d, identity));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Wrong track format: " + bad), std::string::npos);
    EXPECT_NE(err.find("Can't open track file: "), std::string::npos);
    // The viewpoint read before the bad line stays, and the failed open doesn't remove it either,
    // so a false return doesn't mean an empty path.
    EXPECT_EQ(d.viewpoints.size(), 1u);

    CameraAnimation e;
    EXPECT_TRUE(readCameraPath(writeFile(dir, ""), e, identity));
    EXPECT_TRUE(e.viewpoints.empty());
}
