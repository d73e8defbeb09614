#include "crs/measurement_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>

#include "crs/section_frame.h"
#include "crs/surface_heights.h"

namespace {

constexpr double kNoData = std::numeric_limits<double>::max();

OrthoProjection local() { return OrthoProjection(CoordinateSystem("LOCAL"), matrix4x4<double>::identity()); }

MeasurementProfile record(std::vector<vector3<double>> points) {
    MeasurementProfile r;
    r.projection = local();
    r.noDataHeight = kNoData;
    r.points = std::move(points);
    return r;
}

// z = 2 + 0.1 x + 0.05 y over [-20, 40] x [-20, 40], two triangles per cell of a 6 x 6 grid.
SectionMesh tiltedPlane() {
    SectionMesh mesh;
    for (int j = 0; j <= 6; ++j)
        for (int i = 0; i <= 6; ++i) {
            const float x = -20.0f + 10.0f * float(i), y = -20.0f + 10.0f * float(j);
            mesh.positions.emplace_back(x, y, 2.0f + 0.1f * x + 0.05f * y);
        }
    for (uint32_t j = 0; j < 6; ++j)
        for (uint32_t i = 0; i < 6; ++i) {
            const uint32_t a = j * 7 + i;
            mesh.faces.push_back({a, a + 1, a + 8});
            mesh.faces.push_back({a, a + 8, a + 7});
        }
    return mesh;
}

double plane(double x, double y) { return 2.0 + 0.1 * x + 0.05 * y; }

}  // namespace

TEST(MeasurementProfile, LineResampling) {
    MeasurementProfile out;
    MeasurementProfile::resampleLine(record({{0, 0, 5}, {6, 8, 5}}), out);
    ASSERT_EQ(out.points.size(), 1000u);
    for (int j : {0, 1, 500, 999}) {
        EXPECT_NEAR(out.points[j].x, 6.0 * j / 999.0, 1e-9);
        EXPECT_NEAR(out.points[j].y, 8.0 * j / 999.0, 1e-9);
        EXPECT_EQ(out.points[j].z, kNoData);
    }
    MeasurementProfile::resampleLine(record({{3, 3, 0}, {3, 3, 0}}), out);
    EXPECT_EQ(out.points[999], vector3<double>(3, 3, kNoData));
}

TEST(MeasurementProfile, AreaSamplesGiveTheVolumeUnderATiltedPlane) {
    MeasurementProfile area;
    testing::internal::CaptureStdout();
    MeasurementProfile::sampleArea(record({{0, 0, 0}, {20, 0, 0}, {20, 10, 0}, {0, 10, 0}}), area);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("constructed triangulation from "), std::string::npos);
    EXPECT_GT(area.points.size(), 1000u + 9000u);
    ASSERT_FALSE(area.faces.empty());
    for (const auto& f : area.faces)
        for (int k : f) ASSERT_LT(std::size_t(k), area.points.size());

    heightsFromModel(area, tiltedPlane(), matrix4x4<double>::identity(), CoordinateSystem("LOCAL"), nullptr);
    for (const vector3<double>& p : area.points) ASSERT_NEAR(p.z, plane(p.x, p.y), 1e-4) << p.x << "," << p.y;
    // Volume over z = 0 of the triangulated area: the plane's mean height (at the centre) times the area.
    // Volume over z = 0 of the triangulated area: exact for a plane when each face takes its mean height.
    // The boundary runs along the drawn vertices, not back to the first, so the area falls short of the
    // square by less than a grid column.
    double volume = 0, covered = 0, expected = 0;
    for (const auto& f : area.faces) {
        const vector3<double>& a = area.points[f[0]];
        const vector3<double>& b = area.points[f[1]];
        const vector3<double>& c = area.points[f[2]];
        const double A = 0.5 * std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
        covered += A;
        volume += A * (a.z + b.z + c.z) / 3;
        expected += A * plane((a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3);
    }
    EXPECT_GT(covered, 199.0);
    EXPECT_LE(covered, 200.0 + 1e-9);
    EXPECT_NEAR(volume, expected, 1e-3);
    EXPECT_NEAR(volume, 200.0 * plane(10, 5), 3.0);
    // Samples that already have a height stay as they are.
    area.points[0].z = -7;
    heightsFromModel(area, tiltedPlane(), matrix4x4<double>::identity(), CoordinateSystem("LOCAL"), nullptr);
    EXPECT_EQ(area.points[0].z, -7);
}

TEST(MeasurementProfile, ProfileOverTiltedPlaneMesh) {
    const MeasurementProfile line = record({{-5, 0, 0}, {10, 10, 0}, {25, 5, 0}});
    MeasurementProfile out;
    MeasurementProfile::resampleLine(line, out);
    SectionMesh mesh = tiltedPlane();
    sectionModel(line, out, mesh, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    for (const vector3<double>& p : out.points) ASSERT_NEAR(p.z, plane(p.x, p.y), 1e-3) << p.x << "," << p.y;

    // A higher second model raises the heights; a model off the line leaves them.
    for (auto& v : mesh.positions) v.z += 1;
    sectionModel(line, out, mesh, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    EXPECT_NEAR(out.points[400].z, plane(out.points[400].x, out.points[400].y) + 1, 1e-3);
    for (auto& v : mesh.positions) v.z -= 5;
    sectionModel(line, out, mesh, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    EXPECT_NEAR(out.points[400].z, plane(out.points[400].x, out.points[400].y) + 1, 1e-3);
}

TEST(MeasurementProfile, CorridorKeepsTheNearestPointsInOrder) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> along(0, 100), across(-40, 40);
    TiledGeometryPoints cloud;
    for (int i = 0; i < 160000; ++i) {
        const float x = along(rng), y = across(rng);
        cloud.positions.emplace_back(x, y, 0.5f * x);
        cloud.classification.push_back(uint8_t(i % 7));
    }
    cloud.positions.emplace_back(50.0f, 3.0f, 1.0f);  // 3 to the left of the line
    cloud.classification.push_back(99);
    const MeasurementProfile line = record({{0, 0, 0}, {100, 0, 0}});
    MeasurementProfile out;
    profileTiePoints(line, out, cloud, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    ASSERT_EQ(out.points.size(), 100000u);
    ASSERT_TRUE(out.attributes);
    ASSERT_EQ(out.attributes->positions.size(), 100000u);
    ASSERT_EQ(out.attributes->classification.size(), 100000u);
    EXPECT_TRUE(out.attributes->colors.empty());
    double largest = 0;
    bool foundLeft = false;
    for (std::size_t i = 0; i < out.points.size(); ++i) {
        if (i) ASSERT_LE(out.points[i - 1].x, out.points[i].x);
        largest = std::max(largest, std::fabs(out.points[i].y));
        if (out.attributes->classification[i] != 99) EXPECT_NEAR(out.points[i].z, 0.5 * out.points[i].x, 1e-3);
        if (out.attributes->classification[i] == 99) {
            foundLeft = true;
            EXPECT_NEAR(out.points[i].y, -3.0, 1e-5);
        }
    }
    EXPECT_TRUE(foundLeft);
    EXPECT_LE(largest, out.corridorWidth / 2);
    // Uniform offsets in [-40, 40]: the nearest 100000 of 160001 reach about 25, every one of them kept
    // although the corridor narrowed while they were read.
    EXPECT_NEAR(out.corridorWidth, 50.0, 1.0);
    std::vector<double> offsets;
    for (const auto& p : cloud.positions) offsets.push_back(std::fabs(p.y));
    std::nth_element(offsets.begin(), offsets.begin() + 99999, offsets.end());
    EXPECT_NEAR(largest, offsets[99999], 1e-4);

    double a = 0, o = 0;
    EXPECT_TRUE(nearestOnPolyline({5, 0}, {{0, 0}, {10, 0}}, a, o, 1));
    EXPECT_EQ(o, 0.0);
    EXPECT_FALSE(nearestOnPolyline({12, 0}, {{0, 0}, {10, 0}}, a, o, 1));
    EXPECT_FALSE(nearestOnPolyline({5, 2}, {{0, 0}, {10, 0}}, a, o, 1));

    // No point near the line: an empty record.
    TiledGeometryPoints far;
    far.positions.emplace_back(50.0f, 500.0f, 0.0f);
    MeasurementProfile none;
    profileTiePoints(line, none, far, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    EXPECT_TRUE(none.points.empty());
}
