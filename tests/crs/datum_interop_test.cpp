// Datum shifts and geoid heights through whole coordinate systems, compared with explicit PROJ pipelines run
// by cct: a TOWGS84 shift against a Helmert pipeline, compound systems with a synthetic geoid against
// vgridshift; and what a compound system does without its geoid.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crs/coordinate_operation.h"
#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// Runs points (x y z per line) through a cct pipeline and returns the results.
std::vector<vector3<double>> cct(const TempDir& dir, const std::string& pipeline, const std::vector<vector3<double>>& points) {
    // The points go through a file in the caller's temporary directory, so its TempDir has to live
    // until the command has run.
    const std::string input = dir.file("cct_in.txt");
    std::ofstream out(input);
    // Seventeen significant digits carry a double through text without loss. The zero written
    // after each point is the time coordinate, the fourth column that cct reads.
    out.precision(17);
    for (const auto& p : points) out << p.x << ' ' << p.y << ' ' << p.z << " 0\n";
    out.close();
    // The ASSERT macros need a function returning void, so the checks here are non-fatal and the
    // function carries on after a failure. Callers therefore assert the number of results before
    // they index them.
    EXPECT_TRUE(testing_support::haveTool("cct"));
    // Twelve decimals keep rounding of the printed output well below the 1e-9 degree tolerance of
    // the comparisons.
    const auto result = testing_support::runCommand("cct -d 12 " + pipeline + " " + input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::vector<vector3<double>> values;
    std::istringstream lines(result.output);
    // Reading stops at the first token that is not a number, such as an error message. The size
    // check after the loop then reports the loss together with the whole output.
    double x, y, z, t;
    while (lines >> x >> y >> z >> t) values.push_back({x, y, z});
    EXPECT_EQ(values.size(), points.size()) << result.output;
    return values;
}

TEST(DatumInterop, Towgs84ShiftMatchesAHelmertPipeline) {
    TempDir dir;
    const CoordinateSystem custom(
        "GEOGCS[\"Custom\",DATUM[\"Custom_Datum\",SPHEROID[\"International 1924\",6378388,297],"
        "TOWGS84[-87,-98,-121,0.1,-0.2,0.3,1.5]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
    ASSERT_TRUE(custom.isValid());
    ASSERT_TRUE(custom.towgs84Set);
    const CoordinateSystem wgs84(4979);
    const std::vector<vector3<double>> points = {{5.0, 52.0, 0.0}, {-3.5, 40.2, 850.0}, {24.0, 61.0, -30.0}};
    // The pipeline spells out the steps of a datum shift: degrees to radians, cartesian on the
    // source ellipsoid, seven-parameter shift, then back to angles on WGS 84. The position_vector
    // convention fixes the sign of the rotations to that of TOWGS84; with the opposite convention
    // the same three numbers would turn the other way.
    const auto expected = cct(dir,
                              "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step +proj=cart "
                              "+ellps=intl +step +proj=helmert +x=-87 +y=-98 +z=-121 +rx=0.1 +ry=-0.2 +rz=0.3 "
                              "+s=1.5 +convention=position_vector +step +inv +proj=cart +ellps=WGS84 +step "
                              "+proj=unitconvert +xy_in=rad +xy_out=deg",
                              points);
    ASSERT_EQ(expected.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const vector3<double> ours = CoordinateSystem::transform(points[i], custom, wgs84);
        // A tolerance of 1e-9 degrees is about 0.1 mm on the ground; heights are compared to 1 mm.
        EXPECT_NEAR(ours.x, expected[i].x, 1e-9) << i;
        EXPECT_NEAR(ours.y, expected[i].y, 1e-9) << i;
        EXPECT_NEAR(ours.z, expected[i].z, 1e-3) << i;
        // The way back starts from our own result and is held against the input points, so it
        // tests the inverse shift without a second pipeline.
        const vector3<double> back = CoordinateSystem::transform(ours, wgs84, custom);
        EXPECT_NEAR(back.x, points[i].x, 1e-9);
        EXPECT_NEAR(back.y, points[i].y, 1e-9);
        EXPECT_NEAR(back.z, points[i].z, 1e-3);
    }
}

// Fixture for tests that need a geoid. It generates grid files with a Python script in a temporary
// directory and removes the default and primary geoid contexts while a test runs, so that a grid
// comes only from the context the test installs. Both are put back in TearDown.
class GeoidInterop : public ::testing::Test {
protected:
    void SetUp() override {
        const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                        testing_support::dataPath("crs/make_grids.py") + " " +
                                                        dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        // The setter returns the context it replaces, which is how the old one is kept for
        // restoring.
        saved = setDefaultGeoidContext(nullptr);
        savedPrimary = setPrimaryGeoidContext(nullptr);
    }
    void TearDown() override {
        setDefaultGeoidContext(saved);
        setPrimaryGeoidContext(savedPrimary);
    }
    TempDir dir;
    GeoidContextPtr saved, savedPrimary;
};

TEST_F(GeoidInterop, CompoundSystemsTakeHeightsThroughTheGeoid) {
    auto context = std::make_shared<CoordinateOperationContext>();
    ASSERT_TRUE(context->loadGrid(dir.file("geoid.tif")));
    // The conversions below are not handed the context; they find it because it is installed here,
    // so this object has to stay in scope until the last of them.
    ScopedGeoidContext scoped(context);

    const CoordinateSystem geographic("EPSG::4326+5773");
    const CoordinateSystem projected("EPSG::32631+5773");
    ASSERT_TRUE(geographic.isCompound());
    ASSERT_TRUE(projected.isCompound());
    const CoordinateSystem wgs84(4979);
    const std::vector<vector3<double>> points = {{4.3, 50.4, 100.0}, {5.1, 51.3, 0.0}, {7.77, 52.9, -20.0}};
    // With a multiplier of 1 the forward step adds the grid value, which is the direction from a
    // height above the geoid to one above the ellipsoid.
    const auto expected =
        cct(dir, "+proj=vgridshift +grids=" + dir.file("geoid.tif") + " +multiplier=1", points);
    ASSERT_EQ(expected.size(), points.size());
    const CoordinateSystem utm(32631);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const vector3<double> h = CoordinateSystem::transform(points[i], geographic, wgs84);
        // Both systems are on WGS 84, so only the height may change and the horizontal tolerance
        // can be very tight.
        EXPECT_NEAR(h.x, points[i].x, 1e-12);
        EXPECT_NEAR(h.y, points[i].y, 1e-12);
        EXPECT_NEAR(h.z, expected[i].z, 1e-3) << i;
        const vector3<double> back = CoordinateSystem::transform(h, wgs84, geographic);
        EXPECT_NEAR(back.z, points[i].z, 1e-6);
        // The same heights through the projected compound system.
        vector3<double> grid = CoordinateSystem::transform({points[i].x, points[i].y, 0.0}, wgs84, utm);
        // The position is projected with a height of zero and the original height is put in
        // afterwards, so the projected system receives exactly the height above the geoid that the
        // geographic one received.
        grid.z = points[i].z;
        const vector3<double> viaGrid = CoordinateSystem::transform(grid, projected, wgs84);
        EXPECT_NEAR(viaGrid.x, points[i].x, 1e-9);
        EXPECT_NEAR(viaGrid.z, expected[i].z, 1e-3) << i;
    }
}

TEST_F(GeoidInterop, WithoutItsGeoidOnlyThreeDimensionalConversionsFail) {
    // The context is installed but holds no grids, and the fixture has removed the others, so the
    // lookup has nothing to fall back on.
    ScopedGeoidContext scoped(std::make_shared<CoordinateOperationContext>());
    const CoordinateSystem compound("EPSG::4326+5773");
    const CoordinateSystem wgs84(4979);
    try {
        CoordinateSystem::transform({5.0, 51.0, 10.0}, compound, wgs84);
        FAIL() << "no error without the geoid";
    } catch (const vertical_datum_missing& e) {
        EXPECT_STREQ(e.what(), "Vertical datum missing: WGS 84 (EPSG::4326) to EGM96 height (EPSG::5773)");
        // The exception names the two parts of the compound system, its horizontal system and its
        // height system. The target of the conversion, 4979, does not appear.
        EXPECT_EQ(e.source.code, 4326);
        EXPECT_EQ(e.target.code, 5773);
    }
    // A two-dimensional conversion never needs the geoid height, so the same compound system works
    // here without a grid.
    const vector2<double> flat = CoordinateSystem::transform2D({5.0, 51.0}, compound, CoordinateSystem(32631));
    EXPECT_NEAR(flat.x, 640333.2963, 1e-3);
    OperationOptions skip;
    skip.skipVerticalShifts = true;
    // With the option set the missing grid is no error and the height passes through as it is,
    // hence the exact comparison.
    EXPECT_EQ(CoordinateSystem::transform({5.0, 51.0, 10.0}, compound, wgs84, skip).z, 10.0);

    // A fixed geoid height stands in for the grid.
    CoordinateSystem fixed = compound;
    // The fixed value is set on a copy and added to the height, 10 + 47.5 = 57.5, although the
    // context still has no grid.
    fixed.setGeoidHeight(47.5);
    EXPECT_NEAR(CoordinateSystem::transform({5.0, 51.0, 10.0}, fixed, wgs84).z, 57.5, 1e-9);
}

}  // namespace
