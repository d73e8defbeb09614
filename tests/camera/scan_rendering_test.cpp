#include "camera/scan_rendering.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const vector3<double> kCentre(2, 1, 0.5);
const double kRadius = 10;

// A scan from inside a sphere: rows run over polar angle, columns over azimuth, one degree apart.
ScanImageSet sphereScan() {
    ScanImageSet set;
    const uint64_t W = 360, H = 179;
    set.points = any_image(W, H, 3, DT_FLOAT32);
    set.intensity = typed_image<float>(W, H, 1);
    for (uint64_t r = 0; r < H; ++r)
        for (uint64_t c = 0; c < W; ++c) {
            const double polar = double(r + 1) * M_PI / 180, azimuth = double(c) * M_PI / 180;
            const vector3<double> d(std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth), std::cos(polar));
            const double b = d.x * kCentre.x + d.y * kCentre.y + d.z * kCentre.z;
            const double cc = kCentre.x * kCentre.x + kCentre.y * kCentre.y + kCentre.z * kCentre.z;
            const double t = b + std::sqrt(b * b - cc + kRadius * kRadius);
            float* p = static_cast<float*>(set.points.rowAddress(r)) + 3 * c;
            p[0] = float(t * d.x), p[1] = float(t * d.y), p[2] = float(t * d.z);
            set.intensity.at(c, r, 0) = 100;
        }
    // Turned upright as every scan grid is before rendering: columns of increasing azimuth run to the left
    // when seen from the scanner, so the grid is mirrored.
    set.cropAndOrient();
    return set;
}

// How far the rendered depths put their pixels from the sphere, and how many pixels were covered.
// Pixels within `margin` of the image border are not counted: grid points that project outside the image
// are dropped, so the last cells before the border are missing.
void checkOnSphere(const ScanImageSet& set, const Calibration& calibration, const matrix4x4<double>& pose,
                   double& worst, double& covered, uint64_t margin = 0) {
    worst = 0;
    uint64_t hits = 0;
    for (uint64_t y = margin; y < set.depth.height - margin; ++y)
        for (uint64_t x = margin; x < set.depth.width - margin; ++x) {
            const float depth = set.depth.at(x, y, 0);
            if (depth == 0)
                continue;
            ++hits;
            vector3<double> P;
            ASSERT_TRUE(calibration.unprojectAtDepth({double(x) + 0.5, double(y) + 0.5}, depth, P));
            const vector3<double> p(pose(0, 0) * P.x + pose(0, 1) * P.y + pose(0, 2) * P.z + pose(0, 3),
                                    pose(1, 0) * P.x + pose(1, 1) * P.y + pose(1, 2) * P.z + pose(1, 3),
                                    pose(2, 0) * P.x + pose(2, 1) * P.y + pose(2, 2) * P.z + pose(2, 3));
            const double d = std::sqrt(std::pow(p.x - kCentre.x, 2) + std::pow(p.y - kCentre.y, 2) +
                                       std::pow(p.z - kCentre.z, 2));
            worst = std::max(worst, std::fabs(d - kRadius));
        }
    covered = double(hits) / double((set.depth.width - 2 * margin) * (set.depth.height - 2 * margin));
}

}  // namespace

TEST(ScanRendering, SphereScanBecomesAnEquirectangularDepthImage) {
    ScanImageSet set = sphereScan();
    // One degree per row: about 180 rows per half turn, rounded to a multiple of 8.
    size_t rows = 0;
    ASSERT_TRUE(set.angularResolution(rows));
    EXPECT_TRUE(rows == 176 || rows == 184) << rows;
    ASSERT_TRUE(renderScanStation(set));
    ASSERT_EQ(set.depth.width, 2 * rows);
    ASSERT_EQ(set.depth.height, rows);
    EXPECT_EQ(set.intensity.width, 2 * rows);
    EXPECT_TRUE(set.coverage.empty());
    double worst, covered;
    checkOnSphere(set, Calibration(4, 2 * rows, rows), scanStationPose(), worst, covered, 2);
    EXPECT_GT(covered, 0.97);
    // A one-degree grid on a sphere of radius 10: flat triangles stray by far less than a grid step.
    EXPECT_LT(worst, 0.05);
    EXPECT_FLOAT_EQ(set.intensity.at(100, rows / 2, 0), 100.0f);
}

TEST(ScanRendering, FrameCameraSeesItsPartOfTheSphere) {
    ScanImageSet set = sphereScan();
    set.color = any_image(360, 179, 3, DT_UINT8);
    set.color.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    for (uint64_t y = 0; y < 179; ++y)
        for (uint64_t x = 0; x < 360; ++x)
            for (int k = 0; k < 3; ++k)
                static_cast<uint8_t*>(set.color.rowAddress(y))[3 * x + k] = uint8_t(40 * (k + 1));
    Calibration frame(1, 120, 90);
    frame.f = 150;
    // Looking along +y from the scanner (away from the grid's first and last columns): camera axes x, y, z
    // are scan x, -z and y.
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose(1, 1) = 0, pose(2, 1) = -1;
    pose(1, 2) = 1, pose(2, 2) = 0;
    ASSERT_TRUE(projectScanToCamera(set, pose, frame));
    double worst, covered;
    checkOnSphere(set, frame, pose, worst, covered, 4);
    EXPECT_GT(covered, 0.99);
    // A pixel spans about 0.07 at the sphere: depths stay within two pixels' footprint.
    EXPECT_LT(worst, 0.15);
    EXPECT_EQ(set.coverage.at(60, 45, 0), 255);
    EXPECT_EQ(static_cast<const uint8_t*>(set.color.rowAddress(45))[3 * 60 + 2], 120);
}

TEST(ScanRendering, PlaneFitSlopes) {
    const float points[12] = {0, 0, 1, 1, 0, 3, 0, 1, 1.5f, 1, 1, 3.5f};
    float centre[3], slopes[2];
    fitPlaneSlopes(points, 4, centre, slopes);
    EXPECT_FLOAT_EQ(centre[2], 2.25f);
    EXPECT_FLOAT_EQ(slopes[0], 2.0f);
    EXPECT_FLOAT_EQ(slopes[1], 0.5f);
    fitPlaneSlopes(points, 0, centre, slopes);
    EXPECT_TRUE(std::isnan(centre[0]));
    EXPECT_EQ(slopes[0], 0.0f);
}

namespace {

// A plane 10 units in front of a frame camera of focal length 100: grid steps of `spacing` project to
// 10 x spacing pixels; `mirrored` runs the columns the other way (the cells are then seen from behind).
ScanImageSet planeGrid(uint64_t columns, uint64_t rows, double spacing, bool mirrored) {
    ScanImageSet set;
    set.points = any_image(columns, rows, 3, DT_FLOAT32);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c) {
            float* p = static_cast<float*>(set.points.rowAddress(r)) + 3 * c;
            const double x = (double(c) - double(columns) / 2) * spacing;
            p[0] = float(mirrored ? -x : x), p[1] = float((double(r) - double(rows) / 2) * spacing), p[2] = 10;
        }
    return set;
}

uint64_t coveredPixels(const ScanImageSet& set) {
    uint64_t n = 0;
    for (uint64_t y = 0; y < set.depth.height; ++y)
        for (uint64_t x = 0; x < set.depth.width; ++x)
            n += set.depth.at(x, y, 0) != 0 ? 1 : 0;
    return n;
}

}  // namespace

TEST(ScanRendering, CellsFacingAwayOrTooLargeDrawNothing) {
    Calibration frame(1, 64, 64);
    frame.f = 100;
    const matrix4x4<double> I = matrix4x4<double>::identity();
    // 2-pixel cells over 20 x 20 pixels in the middle: all of it covered, at the plane's depth.
    ScanImageSet facing = planeGrid(11, 11, 0.2, false);
    ASSERT_TRUE(projectScanToCamera(facing, I, frame));
    EXPECT_GE(coveredPixels(facing), 400u);
    EXPECT_FLOAT_EQ(facing.depth.at(32, 32, 0), 10.0f);
    ScanImageSet behind = planeGrid(11, 11, 0.2, true);
    ASSERT_TRUE(projectScanToCamera(behind, I, frame));
    EXPECT_EQ(coveredPixels(behind), 0u);
    // 5-pixel cells are not drawn, and their points, used by the cells, are not drawn alone either.
    ScanImageSet coarse = planeGrid(5, 5, 0.5, false);
    ASSERT_TRUE(projectScanToCamera(coarse, I, frame));
    EXPECT_EQ(coveredPixels(coarse), 0u);
    // Points of no triangle are drawn as single pixels.
    ScanImageSet sparse = planeGrid(3, 3, 0.2, false);
    for (uint64_t r = 0; r < 3; ++r)
        for (uint64_t c = 0; c < 3; ++c)
            if ((r + c) % 2)
                std::fill_n(static_cast<float*>(sparse.points.rowAddress(r)) + 3 * c, 3, 0.0f);
    ASSERT_TRUE(projectScanToCamera(sparse, I, frame));
    EXPECT_EQ(coveredPixels(sparse), 5u);
}
