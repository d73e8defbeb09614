// Geodetic grids read from synthetic GeoTIFF grid files (written by GDAL and tifffile), their sampling and
// tile cache, and the lookup contexts that conversions find them in.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// One folder of grid files per test program.
class GridFiles : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, and has the Python script write the grid
    // files into the shared folder. The ASSERT can stand here because the function returns void;
    // the script's output is shown if it fails.
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                        testing_support::dataPath("crs/make_grids.py") + " " +
                                                        folder_->path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::string file(const std::string& name) { return folder_->file(name); }

    // A failed load is only recorded and the grid is returned all the same, because ASSERT cannot
    // be used in a function that returns a value. The grid is not registered here: tests that
    // sample a file's grid call registerGrid first.
    static std::shared_ptr<GeodeticGrid> load(const std::string& name) {
        auto grid = std::make_shared<GeodeticGrid>();
        EXPECT_TRUE(grid->load(file(name))) << name;
        return grid;
    }

private:
    static TempDir* folder_;
};

TempDir* GridFiles::folder_ = nullptr;

// The height expected at the samples of geoid.tif, with longitude and latitude in degrees: at (4,
// 50) it is about 39.675. The sine and cosine term is not bilinear, so between samples an
// interpolated height differs from this formula.
double undulation(double lon, double lat) {
    return 40.0 + 2.0 * (lon - 4.0) + 3.0 * (lat - 50.0) + 0.7 * std::sin(lon * 1.3) * std::cos(lat * 0.9);
}

// Restores the three context slots after a test that changes them.
struct SlotGuard {
    // The slots are read when the guard is constructed, so it must be declared before a test
    // changes them. The destructor puts them back even when a failed ASSERT leaves the test early,
    // which keeps one test's contexts out of the next.
    GeoidContextPtr own = getGeoidContext(), primary = primaryGeoidContext(), defaults = defaultGeoidContext();
    ~SlotGuard() {
        setGeoidContext(own);
        setPrimaryGeoidContext(primary);
        setDefaultGeoidContext(defaults);
    }
};

TEST_F(GridFiles, GeoidGridReadsItsSystemsAndSamplesBilinearly) {
    auto grid = load("geoid.tif");
    EXPECT_EQ(grid->crs.code, 4326);
    EXPECT_EQ(grid->targetCrs.code, 5773);
    EXPECT_TRUE(grid->targetCrs.isVertical());
    EXPECT_EQ(grid->zBand, 0);
    EXPECT_EQ(grid->xBand, -1);
    ASSERT_EQ(grid->levels.size(), 1u);
    // Levels keep the outer edges of the raster, not the sample centres: the first centre is at
    // longitude 4.0 and samples are 0.25 degrees apart, so the edge lies half a step out, at
    // 3.875.
    EXPECT_DOUBLE_EQ(grid->levels[0].x0, 3.875);
    EXPECT_DOUBLE_EQ(grid->levels[0].y1, 50.0 - 0.125);
    EXPECT_EQ(grid->levels[0].value, 3.4028235e38f);
    registerGrid(*grid);

    vector3<double> s;
    // On a sample: its value; between samples: the bilinear mean (as PROJ's vgridshift gives it).
    ASSERT_TRUE(grid->sampleOffsets(4.25, 52.75, s));
    EXPECT_EQ(s.x, 0.0);
    EXPECT_EQ(s.y, 0.0);
    EXPECT_NEAR(s.z, undulation(4.25, 52.75), 1e-5);
    ASSERT_TRUE(grid->sampleOffsets(5.1, 51.3, s));
    // A fixed number, since the formula itself gives about 45.9624 at this point; the difference
    // from 45.964781 is the error of bilinear interpolation.
    EXPECT_NEAR(s.z, 45.964781, 1e-6);
    // Up to 0.001 pixel beyond the outer sample centres still samples; further out does not.
    EXPECT_TRUE(grid->sampleOffsets(4.0 - 0.0009 * 0.25, 50.0 - 0.0009 * 0.25, s));
    EXPECT_NEAR(s.z, undulation(4.0, 50.0), 0.01);
    // 0.002 of a 0.25 degree step is 0.0005 degrees, twice the allowed overshoot. Longitude 3.9995
    // is still inside the raster edge at 3.875, so the limit is set by the sample centres and not
    // by the edges.
    EXPECT_FALSE(grid->sampleOffsets(4.0 - 0.002 * 0.25, 51.0, s));
    EXPECT_FALSE(grid->sampleOffsets(8.0 + 0.002 * 0.25, 51.0, s));
    EXPECT_FALSE(grid->sampleOffsets(6.0, 60.0, s));

    // The same samples georeferenced by their centres.
    auto point = load("geoid_point.tif");
    registerGrid(*point);
    // The edge has to come out as for geoid.tif. Taking the centre coordinates for corners would
    // give 4.0 here and move each sampled height by half a step.
    EXPECT_DOUBLE_EQ(point->levels[0].x0, 3.875);
    vector3<double> q;
    ASSERT_TRUE(point->sampleOffsets(5.1, 51.3, q));
    EXPECT_NEAR(q.z, 45.964781, 1e-6);
}

TEST_F(GridFiles, NoDataSamplesAndOtherFilesAreRefused) {
    auto holes = load("geoid_nodata.tif");
    registerGrid(*holes);
    EXPECT_EQ(holes->levels[0].value, -9999.0f);
    vector3<double> s;
    // A position that needs a no-data sample yields false instead of a height mixed with -9999; a
    // position away from the hole still samples normally.
    EXPECT_FALSE(holes->sampleOffsets(4.5, 50.5, s));
    EXPECT_TRUE(holes->sampleOffsets(7.5, 52.5, s));

    GeodeticGrid grid;
    // Two kinds of failure are kept apart: a TIFF that can be opened but is no usable grid makes
    // load return false, while a file that cannot be opened raises file_io_error.
    EXPECT_FALSE(grid.load(file("plain.tif")));
    EXPECT_FALSE(grid.load(file("byte.tif")));
    try {
        grid.load(file("missing.tif"));
        FAIL() << "no error for a missing file";
    } catch (const file_io_error& e) {
        // rfind with start position 0 can match only at the beginning, so this tests the prefix of
        // the message and leaves the rest of it free.
        EXPECT_EQ(std::string(e.what()).rfind("Can't open file: ", 0), 0u) << e.what();
    }
}

TEST_F(GridFiles, HorizontalShiftsInArcSecondsBecomeDegrees) {
    auto grid = load("hshift.tif");
    registerGrid(*grid);
    EXPECT_EQ(grid->crs.code, 4258);
    EXPECT_EQ(grid->targetCrs.code, 4326);
    // The bands are stored latitude first: band 0 moves y and band 1 moves x. Swapping them would
    // still give plausible small offsets, which is why the two expected values below differ in
    // sign and size.
    EXPECT_EQ(grid->xBand, 1);
    EXPECT_EQ(grid->yBand, 0);
    vector3<double> s;
    ASSERT_TRUE(grid->sampleOffsets(5.1, 51.3, s));
    // The offsets that PROJ's hgridshift applies to this point.
    EXPECT_NEAR(5.1 + s.x, 5.099227778, 1e-9);
    // The latitude offset of 0.000591667 degrees is 2.13 arc-seconds divided by 3600; the
    // longitude offset above is -2.78 arc-seconds, or -0.000772222 degrees.
    EXPECT_NEAR(51.3 + s.y, 51.300591667, 1e-9);
    EXPECT_EQ(s.z, 0.0);
}

TEST_F(GridFiles, SubgridsAreSampledWhereTheyLie) {
    auto grid = load("nested.tif");
    registerGrid(*grid);
    ASSERT_EQ(grid->levels.size(), 3u);
    vector3<double> s;
    // Each level holds its own constant height, so the value tells which level answered: 1 for the
    // outer grid where no subgrid lies, 2 and 3 for the subgrids.
    ASSERT_TRUE(grid->sampleOffsets(7.0, 47.0, s));
    EXPECT_EQ(s.z, 1.0);
    ASSERT_TRUE(grid->sampleOffsets(2.5, 42.5, s));
    EXPECT_EQ(s.z, 2.0);
    // In the overlap of the two subgrids the later one wins.
    ASSERT_TRUE(grid->sampleOffsets(3.5, 43.5, s));
    EXPECT_EQ(s.z, 3.0);
}

TEST_F(GridFiles, LongitudesAreBroughtNearTheGridsMiddle) {
    auto grid = load("grid360.tif");
    registerGrid(*grid);
    vector3<double> s;
    // Longitude -10 is looked up as -10 + 360 = 350, and the height expected there is that same
    // number, so a wrong turn of the circle would show in the result.
    ASSERT_TRUE(grid->sampleOffsets(-10.0, 5.0, s));
    EXPECT_NEAR(s.z, 350.0, 1e-9);
}

TEST_F(GridFiles, VerticalDatumDescriptionNamesTheTarget) {
    auto grid = load("vertdatum.tif");
    EXPECT_EQ(grid->targetCrs.code, 5773);
    EXPECT_EQ(grid->zBand, 0);
    EXPECT_EQ(grid->zFactor, 1.0);
}

TEST(GeodeticGrid, ConstantGridGivesItsHeightEverywhere) {
    GeodeticGrid grid;
    ASSERT_TRUE(grid.initConstant(CoordinateSystem(4326), CoordinateSystem(5773), 12.5));
    vector3<double> s;
    // Coordinates far outside any longitude and latitude range show that a constant grid has no
    // bounds to check.
    ASSERT_TRUE(grid.sampleOffsets(1000.0, -500.0, s));
    EXPECT_EQ(s.x, 0.0);
    EXPECT_EQ(s.y, 0.0);
    EXPECT_EQ(s.z, 12.5);
}

TEST_F(GridFiles, TileCacheKeepsTheMostRecentTilesAndForgetsDestroyedGrids) {
    const std::string path = file("tiles_copy.tif");
    // The test overwrites its grid file later, so it works on a copy and leaves the folder's
    // shared files as they are.
    std::filesystem::copy_file(file("tiles.tif"), path, std::filesystem::copy_options::overwrite_existing);
    auto grid = std::make_shared<GeodeticGrid>();
    ASSERT_TRUE(grid->load(path));
    registerGrid(*grid);
    // The centre of tile (tx, ty); the grid's rows run from latitude 16 down.
    auto at = [](int tx, int ty) { return vector2<double>{(tx * 16 + 8) / 16.0, 16.0 - (ty * 16 + 8) / 16.0}; };
    vector3<double> s;
    // A tile is 16 samples wide with 16 samples to a degree, so it covers one degree: tile (0, 0)
    // is sampled at (0.5, 15.5) and tile (1, 0) at (1.5, 15.5).
    ASSERT_TRUE(grid->sampleOffsets(at(0, 0).x, at(0, 0).y, s));
    EXPECT_EQ(s.z, 0.0);
    // The file is replaced under the loaded grid. Heights in the new file are higher by 1000, so a
    // result shows whether its tile was read before or after this line: tile 1 gives 1001, while a
    // cached tile 0 still gives 0.
    std::filesystem::copy_file(file("tiles2.tif"), path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(grid->sampleOffsets(at(1, 0).x, at(1, 0).y, s));
    EXPECT_EQ(s.z, 1001.0);
    // Tile 0 still comes from the cache.
    ASSERT_TRUE(grid->sampleOffsets(at(0, 0).x, at(0, 0).y, s));
    EXPECT_EQ(s.z, 0.0);
    // 128 other tiles push it out.
    for (int i = 1; i <= 128; ++i) ASSERT_TRUE(grid->sampleOffsets(at(i % 16, i / 16).x, at(i % 16, i / 16).y, s));
    // The loop walks tiles 1 to 128 in rows of 16, so i = 17 is tile (1, 1). Together with tile 0
    // that makes 129 different tiles, and the count must stop at the capacity.
    EXPECT_EQ(GeodeticGridCache::instance().storedTiles(grid->id), GeodeticGridCache::capacity);
    ASSERT_TRUE(grid->sampleOffsets(at(0, 0).x, at(0, 0).y, s));
    EXPECT_EQ(s.z, 1000.0);
    // The id is copied first because reset destroys the grid, whose only owner is this pointer;
    // its cached tiles have to go with it.
    const std::int32_t id = grid->id;
    grid.reset();
    EXPECT_EQ(GeodeticGridCache::instance().storedTiles(id), 0u);
}

TEST_F(GridFiles, LookupContextsFindGridsBySystemsAndNames) {
    SlotGuard guard;
    // All three slots are emptied so that contexts set elsewhere in the program cannot answer the
    // lookups below.
    setGeoidContext(nullptr);
    setPrimaryGeoidContext(nullptr);
    setDefaultGeoidContext(nullptr);
    EXPECT_EQ(effectiveGeoidContext(), nullptr);

    auto own = std::make_shared<CoordinateOperationContext>();
    auto grid = own->loadGrid(file("geoid.tif"));
    ASSERT_TRUE(grid);
    EXPECT_GE(grid->id, 0);
    // Adding a grid that is already in the context returns it without listing it twice, and a file
    // that fails to load leaves the list unchanged.
    EXPECT_EQ(own->addGrid(grid), grid);
    EXPECT_EQ(own->grids.size(), 1u);
    EXPECT_EQ(own->loadGrid(file("plain.tif")), nullptr);
    EXPECT_EQ(own->grids.size(), 1u);

    // Two vertical systems on one datum match whatever their units.
    CoordinateSystem feet(5773);
    crsdb::unitByCode(9002, feet.unit);
    EXPECT_EQ(own->findGrid(CoordinateSystem(4326), feet, false), grid);
    // The tolerance for units applies to the vertical side only; the horizontal system still has
    // to match, and 4258 is not 4326.
    EXPECT_EQ(own->findGrid(CoordinateSystem(4258), feet, false), nullptr);
    EXPECT_EQ(own->findGridByName(file("geoid.tif"), false), grid);
    EXPECT_EQ(own->findGridByName(file("geoid.tif") + "x", false), nullptr);

    // The thread's override shadows the primary and default contexts; the default is still searched.
    auto primary = std::make_shared<CoordinateOperationContext>();
    setPrimaryGeoidContext(primary);
    EXPECT_EQ(effectiveGeoidContext(), primary);
    {
        ScopedGeoidContext scoped(own);
        EXPECT_EQ(effectiveGeoidContext(), own);
        // The override belongs to one thread, so a new thread sees none while this one has it set.
        // Joining at once keeps the captured state alive and the check inside the scope.
        std::thread([&] { EXPECT_EQ(getGeoidContext(), nullptr); }).join();
    }
    EXPECT_EQ(getGeoidContext(), nullptr);
    auto shifts = std::make_shared<CoordinateOperationContext>();
    auto hshift = shifts->loadGrid(file("hshift.tif"));
    setDefaultGeoidContext(shifts);
    // The last argument decides whether the default context is searched too: own holds only the
    // geoid, so the shift grid is found with true and not with false.
    EXPECT_EQ(own->findGrid(CoordinateSystem(4258), CoordinateSystem(4326), true), hshift);
    EXPECT_EQ(own->findGrid(CoordinateSystem(4258), CoordinateSystem(4326), false), nullptr);

    // Removal reports the index at which the grid stood, here 0, and an empty optional when no
    // grid has that name.
    EXPECT_EQ(own->removeGridByName(file("geoid.tif")), std::optional<std::size_t>(0));
    EXPECT_FALSE(own->removeGridByName(file("geoid.tif")).has_value());
}

TEST_F(GridFiles, AddingAGeoidPublishesANewDefaultContext) {
    SlotGuard guard;
    auto first = std::make_shared<CoordinateOperationContext>();
    auto shift = first->loadGrid(file("hshift.tif"));
    setDefaultGeoidContext(first);
    // A file that is no grid must leave the default slot holding the very same context, not an
    // equal copy.
    EXPECT_EQ(addGeoid(file("plain.tif")), nullptr);
    EXPECT_EQ(defaultGeoidContext(), first);
    auto geoid = addGeoid(file("geoid.tif"));
    ASSERT_TRUE(geoid);
    const GeoidContextPtr published = defaultGeoidContext();
    // The grid goes into a new context that takes over the earlier grids in their order. The old
    // context keeps its single grid, so code still holding it sees no change in the middle of its
    // work.
    ASSERT_NE(published, first);
    ASSERT_EQ(published->grids.size(), 2u);
    EXPECT_EQ(published->grids[0], shift);
    EXPECT_EQ(published->grids[1], geoid);
    EXPECT_EQ(first->grids.size(), 1u);
}

}  // namespace
