/*
 * Checks how drawn lines and polygons become height profiles from meshes, surfaces, rasters, tiles
 * and point clouds. A typical test builds a record in a LOCAL system, has resampleLine or
 * sampleArea spread samples that carry the no-data height, then lets a height source fill them;
 * point clouds skip the resampling and yield their own points. Expected values come from synthetic
 * data with a closed form, chiefly a tilted plane. The order of sources matters, because a filled
 * sample may no longer be open to a later one. FakeTiles and FakeRaster log what is read from
 * them, so the tests can also check which data was touched.
 */
#include "crs/measurement_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>

#include "crs/section_frame.h"
#include "crs/surface_heights.h"

namespace {

// Marks a sample that has no height yet. It is copied and never computed with, so the tests may
// compare it exactly.
constexpr double kNoData = std::numeric_limits<double>::max();

// With the identity matrix the projected coordinates are the LOCAL coordinates themselves, so
// expected values can be written down directly.
OrthoProjection local() { return OrthoProjection(CoordinateSystem("LOCAL"), matrix4x4<double>::identity()); }

// Sets the no-data height along with the points, because the resampling tests expect new samples
// to start with that value.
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
    // Seven vertices a side bound six cells, which gives 49 positions stored row by row; the face
    // indices below depend on this order.
    for (int j = 0; j <= 6; ++j)
        for (int i = 0; i <= 6; ++i) {
            const float x = -20.0f + 10.0f * float(i), y = -20.0f + 10.0f * float(j);
            mesh.positions.emplace_back(x, y, 2.0f + 0.1f * x + 0.05f * y);
        }
    for (uint32_t j = 0; j < 6; ++j)
        for (uint32_t i = 0; i < 6; ++i) {
            // A row holds 7 vertices, so a + 7 is the vertex one row up and a + 8 the one
            // diagonally across. For i = 2, j = 1 this gives a = 9 and the faces 9, 10, 17 and 9,
            // 17, 16.
            const uint32_t a = j * 7 + i;
            mesh.faces.push_back({a, a + 1, a + 8});
            mesh.faces.push_back({a, a + 8, a + 7});
        }
    return mesh;
}

// The same plane in double precision. The mesh stores floats, so heights taken from it are
// compared with a tolerance. At the centre of the test area, plane(10, 5) = 2 + 1 + 0.25 = 3.25.
double plane(double x, double y) { return 2.0 + 0.1 * x + 0.05 * y; }

}  // namespace

TEST(MeasurementProfile, LineResampling) {
    MeasurementProfile out;
    MeasurementProfile::resampleLine(record({{0, 0, 5}, {6, 8, 5}}), out);
    ASSERT_EQ(out.points.size(), 1000u);
    // 1000 samples have 999 gaps between them, so the last one falls exactly on the end vertex;
    // sample 500 lies at x = 3.003, y = 4.004.
    for (int j : {0, 1, 500, 999}) {
        EXPECT_NEAR(out.points[j].x, 6.0 * j / 999.0, 1e-9);
        EXPECT_NEAR(out.points[j].y, 8.0 * j / 999.0, 1e-9);
        // The drawn height of 5 is not carried over; a sample stays without a height until a
        // source supplies one.
        EXPECT_EQ(out.points[j].z, kNoData);
    }
    // A line of length zero must still give finite samples, all on the one point. The output
    // record is reused, so the call also has to replace the samples of the previous line.
    MeasurementProfile::resampleLine(record({{3, 3, 0}, {3, 3, 0}}), out);
    EXPECT_EQ(out.points[999], vector3<double>(3, 3, kNoData));
}

TEST(MeasurementProfile, AreaSamplesGiveTheVolumeUnderATiltedPlane) {
    MeasurementProfile area;
    // Capturing has to start before the call, since sampleArea reports its triangulation on
    // standard output.
    testing::internal::CaptureStdout();
    MeasurementProfile::sampleArea(record({{0, 0, 0}, {20, 0, 0}, {20, 10, 0}, {0, 10, 0}}), area);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("constructed triangulation from "), std::string::npos);
    // 1000 samples come from the boundary, so more than 9000 have to come from the interior.
    EXPECT_GT(area.points.size(), 1000u + 9000u);
    ASSERT_FALSE(area.faces.empty());
    // The indices are checked here because the volume loop below uses them without a range check.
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
        // Half the cross product of two edges; the absolute value makes the result independent of
        // the winding of the face.
        const double A = 0.5 * std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
        covered += A;
        volume += A * (a.z + b.z + c.z) / 3;
        // The plane is taken at the centroid, where a linear function equals the mean of its three
        // corner values.
        expected += A * plane((a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3);
    }
    EXPECT_GT(covered, 199.0);
    EXPECT_LE(covered, 200.0 + 1e-9);
    EXPECT_NEAR(volume, expected, 1e-3);
    // The full rectangle would give 200 * 3.25 = 650; the tolerance leaves room for the strip
    // missing at the boundary.
    EXPECT_NEAR(volume, 200.0 * plane(10, 5), 3.0);
    // A polygon without area keeps its boundary samples only.
    MeasurementProfile flat;
    // The three vertices are collinear, so there is a boundary of length but nothing inside to
    // triangulate.
    MeasurementProfile::sampleArea(record({{0, 0, 0}, {5, 0, 0}, {9, 0, 0}}), flat);
    EXPECT_EQ(flat.points.size(), 1000u);
    EXPECT_TRUE(flat.faces.empty());
    // Samples that already have a height stay as they are.
    area.points[0].z = -7;
    // The plane runs from 2 to 4.5 over this area, so -7 survives only if the sample is skipped,
    // not if it is overwritten or raised to the higher value.
    heightsFromModel(area, tiltedPlane(), matrix4x4<double>::identity(), CoordinateSystem("LOCAL"), nullptr);
    EXPECT_EQ(area.points[0].z, -7);
}

TEST(MeasurementProfile, ProfileOverTiltedPlaneMesh) {
    // The line bends at its middle vertex and stays within the mesh, so no sample may be left
    // without a height.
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
    // This puts the mesh 4 below its first position. It still crosses the line, so the unchanged
    // height shows that the higher of two models wins, whichever comes last.
    for (auto& v : mesh.positions) v.z -= 5;
    sectionModel(line, out, mesh, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    EXPECT_NEAR(out.points[400].z, plane(out.points[400].x, out.points[400].y) + 1, 1e-3);
}

TEST(MeasurementProfile, CorridorKeepsTheNearestPointsInOrder) {
    // The fixed seed gives the same cloud on each run with a given standard library.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> along(0, 100), across(-40, 40);
    TiledGeometryPoints cloud;
    for (int i = 0; i < 160000; ++i) {
        const float x = along(rng), y = across(rng);
        // Tying z to x lets the loop below detect a point whose height was separated from its
        // distance during sorting.
        cloud.positions.emplace_back(x, y, 0.5f * x);
        // The regular classes run from 0 to 6, which leaves 99 free to identify the extra point.
        cloud.classification.push_back(uint8_t(i % 7));
    }
    cloud.positions.emplace_back(50.0f, 3.0f, 1.0f);  // 3 to the left of the line
    cloud.classification.push_back(99);
    const MeasurementProfile line = record({{0, 0, 0}, {100, 0, 0}});
    MeasurementProfile out;
    // In the resulting points x is the distance along the line, y the signed offset from it and z
    // the height. This line starts at the origin and follows the x axis, so distance and map x
    // agree.
    profileTiePoints(line, out, cloud, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    ASSERT_EQ(out.points.size(), 100000u);
    ASSERT_TRUE(out.attributes);
    // Attributes are parallel arrays to the points, so they have to be cut and sorted together
    // with them.
    ASSERT_EQ(out.attributes->positions.size(), 100000u);
    ASSERT_EQ(out.attributes->classification.size(), 100000u);
    EXPECT_TRUE(out.attributes->colors.empty());
    double largest = 0;
    bool foundLeft = false;
    for (std::size_t i = 0; i < out.points.size(); ++i) {
        if (i) ASSERT_LE(out.points[i - 1].x, out.points[i].x);
        largest = std::max(largest, std::fabs(out.points[i].y));
        // The extra point is left out: its height is 1, not 0.5 * 50 = 25.
        if (out.attributes->classification[i] != 99) EXPECT_NEAR(out.points[i].z, 0.5 * out.points[i].x, 1e-3);
        if (out.attributes->classification[i] == 99) {
            foundLeft = true;
            // Offsets to the left of the line's direction are negative, so map y = 3 becomes -3.
            EXPECT_NEAR(out.points[i].y, -3.0, 1e-5);
        }
    }
    EXPECT_TRUE(foundLeft);
    // The corridor width counts both sides, hence the half.
    EXPECT_LE(largest, out.corridorWidth / 2);
    // Uniform offsets in [-40, 40]: the nearest 100000 of 160001 reach about 25, every one of them kept
    // although the corridor narrowed while they were read.
    EXPECT_NEAR(out.corridorWidth, 50.0, 1.0);
    // Finds the cutoff independently: the 100000th smallest distance has index 99999. By density,
    // 160000 points over 100 x 80 are 20 per unit of area, so 100000 points need 100000 / (20 *
    // 100) = 50 of width.
    std::vector<double> offsets;
    for (const auto& p : cloud.positions) offsets.push_back(std::fabs(p.y));
    std::nth_element(offsets.begin(), offsets.begin() + 99999, offsets.end());
    EXPECT_NEAR(largest, offsets[99999], 1e-4);

    double a = 0, o = 0;
    EXPECT_TRUE(nearestOnPolyline({5, 0}, {{0, 0}, {10, 0}}, a, o, 1));
    EXPECT_EQ(o, 0.0);
    // Both rejected points are 2 away from the segment, more than the last argument of 1: this one
    // past its end, the next one beside it.
    EXPECT_FALSE(nearestOnPolyline({12, 0}, {{0, 0}, {10, 0}}, a, o, 1));
    EXPECT_FALSE(nearestOnPolyline({5, 2}, {{0, 0}, {10, 0}}, a, o, 1));

    // No point near the line: an empty record.
    TiledGeometryPoints far;
    far.positions.emplace_back(50.0f, 500.0f, 0.0f);
    MeasurementProfile none;
    profileTiePoints(line, none, far, matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
    EXPECT_TRUE(none.points.empty());
}

namespace {

// A root with two leaf tiles: one around the line, one far away; each serves a mesh or points.
class FakeTiles : public TiledGeometryReader {
public:
    // Logs tile loads in order. It is mutable because the reader's interface loads tiles through
    // const methods.
    mutable std::vector<uint32_t> loaded;
    uint32_t tileCount() const override { return 3; }
    // Children are numbered consecutively from here, so the root has tiles 1 and 2. Leaves return
    // 1 as well, but their child count of 0 keeps it from mattering.
    uint32_t firstChild(uint32_t) const override { return 1; }
    uint32_t childCount(uint32_t tile) const override { return tile == 0 ? 2 : 0; }
    Bounds nodeBounds(uint32_t tile) const override {
        Bounds b;
        // The root gets the far centre too, so the tests pass only if its children are visited
        // whatever its own bounds say. The sphere of tile 1 covers x from -20 to 40 and with it
        // the whole test line.
        b.centre = tile == 1 ? vector3<double>(10, 0, 0) : vector3<double>(10, 400, 0);
        b.radius = 30;
        return b;
    }
    std::shared_ptr<SectionMesh> tileModel(uint32_t tile) const override {
        loaded.push_back(tile);
        auto mesh = std::make_shared<SectionMesh>(tiltedPlane());
        // This mesh lies over the line as well, despite its distant bounds. Loading it by mistake
        // would therefore raise the heights by 100.
        if (tile == 2)
            for (auto& v : mesh->positions) v.z += 100;
        return mesh;
    }
    std::shared_ptr<TiledGeometryPoints> tilePoints(uint32_t tile) const override {
        loaded.push_back(tile);
        auto points = std::make_shared<TiledGeometryPoints>();
        for (int i = 0; i < 20; ++i) points->positions.emplace_back(float(i), tile == 1 ? 0.5f : 400.0f, 1.0f);
        return points;
    }
    matrix4x4<double> transform() const override { return matrix4x4<double>::identity(); }
    CoordinateSystem crs() const override { return CoordinateSystem("LOCAL"); }
};

class FakeRaster : public ElevationRaster {
public:
    OrthoProjection proj = local();
    // Logs the origin of each block requested, in order.
    mutable std::vector<std::pair<uint64_t, uint64_t>> reads;
    uint64_t width() const override { return 600; }
    uint64_t height() const override { return 10; }
    // One map unit per pixel, so column c spans x from c to c + 1 and has its centre at c + 0.5.
    std::array<double, 4> extent() const override { return {0, 0, 600, 10}; }
    const OrthoProjection& projection() const override { return proj; }
    bool hasNoData() const override { return true; }
    float noData() const override { return -9999; }
    std::vector<float> readBlock(uint64_t x, uint64_t y, uint64_t w, uint64_t h) const override {
        reads.emplace_back(x, y);
        std::vector<float> block(w * h);
        // A pixel's value is its column in the whole raster, not in the block, so a wrong block
        // offset shows up in the heights. Columns 100 to 109 hold no data.
        for (uint64_t r = 0; r < h; ++r)
            for (uint64_t c = 0; c < w; ++c) block[r * w + c] = (x + c >= 100 && x + c < 110) ? -9999.0f : float(x + c);
        return block;
    }
};

}  // namespace

TEST(MeasurementProfile, TiledLayersNearestTilesFirst) {
    const MeasurementProfile line = record({{-5, 0, 0}, {25, 0, 0}});
    MeasurementProfile out;
    MeasurementProfile::resampleLine(line, out);
    FakeTiles tiles;
    sectionTiledModel(line, out, tiles);
    EXPECT_EQ(tiles.loaded, std::vector<uint32_t>{1});
    EXPECT_NEAR(out.points[500].z, plane(out.points[500].x, 0), 1e-3);

    // Meshes and points share one log, so it has to be emptied between the two checks.
    tiles.loaded.clear();
    MeasurementProfile corridor;
    profilePointCloud(line, corridor, tiles);
    EXPECT_EQ(tiles.loaded, std::vector<uint32_t>{1});
    ASSERT_EQ(corridor.points.size(), 20u);
    // Point 3 has x = 3 and the line starts at x = -5, which makes the distance 8.
    EXPECT_NEAR(corridor.points[3].x, 8.0, 1e-9);
    EXPECT_NEAR(corridor.points[3].y, -0.5, 1e-6);

    // The first surface that reaches a sample gives its height.
    MeasurementProfile probed;
    MeasurementProfile::resampleLine(line, probed);
    // The outer lambda is called at once with 3 and returns a surface at that height which ends at
    // x = 10. The height is captured by value because the query outlives that call.
    const LineQuery at = [](double h) {
        return LineQuery([h](const vector3<double>& u, const vector3<double>&, vector3<double>& hit) {
            if (u.x > 10) return false;
            hit = vector3<double>(u.x, u.y, h);
            return true;
        });
    }(3);
    heightsFromSurface(probed, local(), at, nullptr);
    // This surface answers everywhere. Sample 0 at x = -5 already has 3 and keeps it; sample 999
    // at x = 25 was missed by the first surface and takes 8.
    heightsFromSurface(probed, local(), [](const vector3<double>& u, const vector3<double>&, vector3<double>& hit) {
        hit = vector3<double>(u.x, u.y, 8);
        return true;
    }, nullptr);
    EXPECT_EQ(probed.points[0].z, 3);
    EXPECT_EQ(probed.points[999].z, 8);
}

TEST(MeasurementProfile, ElevationRasterSamples) {
    MeasurementProfile out = record({{300.5, 5, kNoData}, {104.5, 5, kNoData}, {50.25, 5, kNoData},
                                     {600.5, 5, kNoData}, {-3, 5, kNoData}});
    FakeRaster raster;
    std::vector<double> progress;
    heightsFromElevation(out, raster, [&](double p) { progress.push_back(p); });
    // Column 300 reads the block at 255; the values are the global columns, interpolated between centres.
    EXPECT_NEAR(out.points[0].z, 300.0, 1e-9);
    EXPECT_EQ(out.points[1].z, kNoData);  // all four neighbours are no-data
    // x = 50.25 lies between the centres 49.5 and 50.5, three quarters of the way from value 49 to
    // 50, hence 49.75.
    EXPECT_NEAR(out.points[2].z, 49.75, 1e-9);
    EXPECT_EQ(out.points[3].z, kNoData);  // beyond the last column
    EXPECT_EQ(out.points[4].z, kNoData);
    ASSERT_FALSE(raster.reads.empty());
    EXPECT_EQ(raster.reads[0], (std::pair<uint64_t, uint64_t>(255, 0)));
    // Progress is 100 * i / 5 for point i, reported for points without a result too, and it does
    // not reach 100.
    EXPECT_EQ(progress, (std::vector<double>{0, 20, 40, 60, 80}));
}

TEST(MeasurementProfile, BasemapHeightsNeedACompatibleDatum) {
    const CoordinateSystem wgs84("EPSG::4326");
    MeasurementProfile geo;
    geo.projection = OrthoProjection(wgs84, matrix4x4<double>::identity());
    geo.noDataHeight = kNoData;
    geo.points = {{13.4, 52.5, kNoData}, {-70.1, -33.4, kNoData}};
    // Geocentric points along the vertical are linear in height: t = 0.75 from the upper point is height 0.25.
    const LineQuery ground = [](const vector3<double>& upper, const vector3<double>& lower, vector3<double>& hit) {
        // The expected 0.25 implies an upper point at height 1 and a lower one at height 0: 1 -
        // 0.75 = 0.25.
        hit = upper + (lower - upper) * 0.75;
        return true;
    };
    MeasurementProfile local = record({{1, 2, kNoData}});
    // The query reports a hit for whatever it is asked, so the missing height comes from the LOCAL
    // system and not from a failed query.
    heightsFromBasemap(local, wgs84, ground, nullptr);
    EXPECT_EQ(local.points[0].z, kNoData);
    heightsFromBasemap(geo, wgs84, ground, nullptr);
    for (const auto& p : geo.points) EXPECT_NEAR(p.z, 0.25, 1e-6);
}

TEST(MeasurementProfile, SectionsOfOneTriangle) {
    SectionMesh mesh;
    mesh.positions = {{0, 0, 4}, {10, 0, 4}, {0, 10, 4}};
    mesh.faces = {{0, 1, 2}};
    // The mesh is captured by reference, so the changes made to it further down apply to later
    // calls.
    const auto sections = [&](std::vector<vector3<double>> vertices) {
        SectionFrame frame;
        frame.setup(record(std::move(vertices)), matrix4x4<double>::identity(), CoordinateSystem("LOCAL"));
        std::vector<SectionSegment> out;
        frame.sectionMesh(mesh, out);
        return out;
    };
    // The triangle's long edge is x + y = 10. At y = 2 the line enters at x = 0 and leaves at x =
    // 8; measured from x = -2 these are distances 2 and 10.
    const std::vector<SectionSegment> across = sections({{-2, 2, 0}, {12, 2, 0}});
    ASSERT_EQ(across.size(), 1u);
    EXPECT_NEAR(across[0].d0, 2.0, 1e-9);
    EXPECT_NEAR(across[0].d1, 10.0, 1e-9);
    EXPECT_NEAR(across[0].z0, 4.0, 1e-9);
    EXPECT_NEAR(across[0].z1, 4.0, 1e-9);
    // Starting inside: the section starts at the line's start.
    const std::vector<SectionSegment> leaving = sections({{2, 2, 0}, {12, 2, 0}});
    ASSERT_EQ(leaving.size(), 1u);
    EXPECT_NEAR(leaving[0].d0, 0.0, 1e-9);
    EXPECT_NEAR(leaving[0].d1, 6.0, 1e-9);
    // Both ends lie inside the triangle and no edge is crossed, which yields no section at all.
    EXPECT_TRUE(sections({{1, 1, 0}, {2, 2, 0}}).empty());
    // Faces outside the ranges and faces with vertex indices out of range are left out.
    mesh.faceRanges = {{1, 2}};
    // The range starts at face 1 while the mesh has only face 0.
    EXPECT_TRUE(sections({{-2, 2, 0}, {12, 2, 0}}).empty());
    // Without ranges all faces take part again, so the next empty result is due to the vertex
    // index 7 alone; the mesh has three vertices.
    mesh.faceRanges.clear();
    mesh.faces = {{0, 1, 7}};
    EXPECT_TRUE(sections({{-2, 2, 0}, {12, 2, 0}}).empty());
}
