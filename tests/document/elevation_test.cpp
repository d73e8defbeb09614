/*
 * Tests the elevation model on a synthetic terrain whose height at a pixel follows from a formula,
 * so that reads can be checked without reference files. The helpers write that terrain as tiles
 * and attach the model to a frame together with the shapes that its patches refer to. The tests
 * then read windows across the tile pyramid, lay patches over the raster, and store and reopen the
 * model. They also feed it malformed documents and tiles, and tiles that lie outside its folder.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/doc_node.h"
#include "core/zip_reader.h"
#include "document/elevation.h"
#include "document/elevation_patches.h"
#include "document/shapes.h"
#include "image/image_io.h"
#include "saved_project_fixture.h"
#include "stored_frame.h"

namespace {

// An empty callback for the calls that want one; the tests do not follow progress.
const ProgressCallback silent;

// The model: 100 x 70 pixels, world x = 1000 + column, world y = 2070 - row. Heights follow a plane with a
// raised block in the middle.
double plane(double column, double row) {
    return 3.0 + 0.1 * column + 0.2 * row;
}

// The block covers columns 40 to 59 and rows 20 to 39. Pixel (50, 25) is 3 + 5 + 5 + 50 = 63,
// while the bare plane gives 13 there.
float terrain(std::int64_t column, std::int64_t row) {
    const bool bump = column >= 40 && column < 60 && row >= 20 && row < 40;
    return static_cast<float>(plane(double(column), double(row)) + (bump ? 50.0 : 0.0));
}

// Takes pixel coordinates in which whole numbers are pixel corners, so the centre of pixel (10,
// 10) is world(10.5, 10.5). Rows grow downwards while world y grows upwards, hence the minus.
vector2<double> world(double column, double row) {
    return {1000.0 + column, 2070.0 - row};
}

// The origin x0, y0 counts pixels of the tile's own level, and step turns them into level 0
// pixels. With step 2, pixel (12, 13) of level 1 holds terrain(24, 26), a picked value and not an
// average.
void writeTile(const std::string& path, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
               std::int64_t step = 1) {
    typed_image<float> image(std::uint64_t(w), std::uint64_t(h), 1);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            image.at(std::uint64_t(x), std::uint64_t(y), 0) = terrain((x0 + x) * step, (y0 + y) * step);
    saveImage(path, image);
}

// The corners are given as column and row, so a test can tell from the numbers which pixels a
// patch covers.
std::shared_ptr<Shape> addSquare(Shapes& shapes, double c0, double r0, double c1, double r1) {
    auto shape = shapes.addShape();
    shape->setGeometry(Geometry::Polygon(
        std::vector<vector2<double>>{world(c0, r0), world(c1, r0), world(c1, r1), world(c0, r1)}, {}));
    return shape;
}

// A stored model with its tiles on disk, attached to a frame that also holds the shapes. Tests add
// patches to it or replace it on the frame with a reopened copy.
struct Model {
    Model() {
        shapes = std::make_shared<Shapes>();
        s.frame->setShapes(shapes);
        elevation = std::make_shared<Elevation>();
        s.frame->setElevation(elevation);
        elevation->setExtent({1000.0, 2070.0}, {1100.0, 2000.0});
        elevation->setDimensions(100, 70);
        elevation->setTileSize(64, 64);
        elevation->setLevelCount(2);
        elevation->setTileLevelCount(1);
        elevation->setValueRange(3.0, 70.0);
        // The folder is asked for and filled after this first store, so the tiles added below are
        // not part of the container until a test stores the model again.
        elevation->store(silent);
        // The builder writes its tiles into the model's folder: level 0 in four tiles, level 1 in one.
        const std::string folder = elevation->folder();
        for (std::int64_t ty = 0; ty < 2; ++ty)
            for (std::int64_t tx = 0; tx < 2; ++tx) {
                const std::string file = folder + "/t" + std::to_string(tx) + std::to_string(ty) + ".tif";
                // Tiles at the right and bottom edges are cut to the raster: the second column is
                // 100 - 64 = 36 pixels wide, the second row 70 - 64 = 6 high.
                writeTile(file, tx * 64, ty * 64, std::min<std::int64_t>(64, 100 - tx * 64),
                          std::min<std::int64_t>(64, 70 - ty * 64));
                elevation->addTile({tx, ty, 0, file, file});
            }
        // Level 1 is half of 100 x 70, which fits into a single 64 x 64 tile.
        writeTile(folder + "/l1.tif", 0, 0, 50, 35, 2);
        elevation->addTile({0, 0, 1, folder + "/l1.tif", folder + "/l1.tif"});
    }

    // Reads one level 0 pixel with the patches applied. The model is a parameter so that the same
    // checks can run on a reopened copy.
    float at(const Elevation& model, std::int64_t column, std::int64_t row) const {
        typed_image<float> image;
        model.readRegion(0, column, row, 1, 1, image);
        return image.at(0, 0, 0);
    }

    stored_frame::StoredFrame s;
    std::shared_ptr<Shapes> shapes;
    std::shared_ptr<Elevation> elevation;
};

}  // namespace

TEST(Elevation, LevelsAndWindowsFollowTheTilePyramid) {
    Model m;
    Elevation& e = *m.elevation;
    EXPECT_EQ(e.width(1), 50);
    EXPECT_EQ(e.height(1), 35);
    Elevation odd;
    odd.setDimensions(1001, 10);
    odd.setExtent({0, 0}, {1001, -10});
    // 1001 / 8 = 125.125 is rounded up, so the last pixel of level 3 reaches past the raster: the
    // far corner lies at 126 * 8 = 1008, not at 1001.
    EXPECT_EQ(odd.width(3), 126);
    EXPECT_DOUBLE_EQ(odd.farCorner(3).x, 1008.0);
    // A legend range that was not set is recognised by its first value being greater than its
    // second.
    EXPECT_GT(odd.legendRange().first, odd.legendRange().second);
    EXPECT_EQ(odd.dataSize(), 1u);

    // A window across all four tiles and past the raster's edge.
    typed_image<float> window;
    // Covers columns 60 to 109 and rows 60 to 79, so it crosses the tile borders at 64 and leaves
    // the raster at column 100 and row 70.
    e.readRegion(0, 60, 60, 50, 20, window);
    ASSERT_EQ(window.width, 50u);
    for (std::int64_t y = 0; y < 20; ++y)
        for (std::int64_t x = 0; x < 50; ++x) {
            const float expected = 60 + x < 100 && 60 + y < 70 ? terrain(60 + x, 60 + y) : e.nodataValue();
            ASSERT_EQ(window.at(std::uint64_t(x), std::uint64_t(y), 0), expected) << x << "," << y;
        }
    e.readRegion(1, 10, 10, 5, 5, window);
    // The window starts at (10, 10), so its pixel (2, 3) is (12, 13) on level 1 and (24, 26) on
    // level 0.
    EXPECT_EQ(window.at(2, 3, 0), terrain(24, 26));
    // The last pixel of the raster has data; a window starting one column further has none.
    EXPECT_TRUE(e.hasTileData(0, 99, 69, 1, 1));
    EXPECT_FALSE(e.hasTileData(0, 100, 0, 5, 5));

    // Tiles of the wrong type or size are refused, not stretched.
    const std::string tile = e.tiles()[0].file;
    const std::string saved = testing_support::readFileBytes(tile);
    // The size is right here and the pixel type wrong; the next case keeps the type and halves the
    // width.
    saveImage(tile, typed_image<unsigned char>(64, 64, 1));
    EXPECT_THROW(e.readRegion(0, 0, 0, 4, 4, window), std::runtime_error);
    saveImage(tile, typed_image<float>(32, 64, 1));
    try {
        e.readRegion(0, 0, 0, 4, 4, window);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Invalid elevation tile size"), std::string::npos) << error.what();
    }
    testing_support::writeFileBytes(tile, saved);
}

TEST(Elevation, PatchesOfEveryKindSurviveTheContainerAndEditReads) {
    Model m;
    Elevation& e = *m.elevation;
    Palette palette;
    palette.entries = {{0.0f, 0, 0, 255}, {1.0f, 255, 16, 0}};
    e.setPalette(palette);
    e.setLegendRange({5.0, 60.0});
    e.setMetaValue("BuildDem/source_data", "cloud");

    const auto constant = addSquare(*m.shapes, 5, 5, 25, 25);
    const auto planar = addSquare(*m.shapes, 35, 15, 65, 45);
    const auto idw = addSquare(*m.shapes, 70, 5, 95, 30);
    const auto natural = addSquare(*m.shapes, 70, 38, 95, 65);
    auto line = m.shapes->addShape();
    // Runs along row 66 from column 2 to 30, clear of the four squares.
    line->setGeometry(Geometry::LineString(std::vector<vector2<double>>{world(2, 66), world(30, 66)}));

    ElevationSampler sampler;
    // The empty key set leaves patches out, as in the raw read further down, so the sampled
    // heights come from the stored raster and not from patches set earlier.
    sampler.setElevation(m.elevation, KeySet{});
    using Fill = Elevation::PatchFill;
    // The second value asks for a densified outline, the third is the power used by the IDW check
    // below, and the fourth is the height of the constant fill, left unset for the others.
    const std::vector<std::pair<std::shared_ptr<Shape>, Fill::Parameters>> fills = {
        {constant, {Fill::Constant, false, 2, 12.5, false}},
        {planar, {Fill::Plane, false, 2, Fill::kUnset, false}},
        {idw, {Fill::IDW, false, 3, Fill::kUnset, false}},
        {natural, {Fill::NaturalNeighbour, true, 2, Fill::kUnset, false}},
    };
    for (const auto& [shape, parameters] : fills) {
        auto fill = std::make_shared<Fill>();
        fill->setParameters(parameters, shape.get(), &sampler);
        // A patch is filed under the key of its shape, which is also how it is found again after
        // reopening.
        e.setPatch(shape->key(), fill);
    }
    // The engine's breakline adjustment, faked: it lifts every value of the band.
    setBreaklineEnforcer([](std::map<std::pair<int, int>, float>& values, const std::vector<vector2<std::int64_t>>& polyline,
                            float) {
        EXPECT_EQ(polyline.size(), 2u);
        for (auto& item : values) item.second += 100.0f;
    });
    auto breakline = std::make_shared<Elevation::PatchBreakline>();
    breakline->update(line.get(), &sampler);
    // Removed again so that the fake does not reach later reads: the reopened model is expected to
    // show no lift.
    setBreaklineEnforcer(nullptr);
    e.setPatch(line->key(), breakline);

    // Runs on the model in memory and on its reopened copy; lift is what the breakline is expected
    // to add to the terrain.
    auto check = [&](const Elevation& model, float lift) {
        SCOPED_TRACE(model.path());
        EXPECT_EQ(m.at(model, 10, 10), 12.5f);
        // The square's corners lie outside the raised block, so the fitted plane cuts the block
        // away: about 13.15 at the centre of pixel (50, 25), where the raster holds 63.
        EXPECT_NEAR(m.at(model, 50, 25), plane(50.5, 25.5), 1e-3);
        // Column 67 lies between the plane fill, which ends at 65, and the IDW fill, which starts
        // at 70, so the raster shows through.
        EXPECT_EQ(m.at(model, 67, 10), terrain(67, 10));
        const auto samples = std::dynamic_pointer_cast<Fill>(model.patch(idw->key()))->samples();
        ASSERT_EQ(samples.size(), 5u);
        double sum = 0, weighted = 0;
        for (const auto& sample : samples) {
            // Samples are in pixel coordinates and are measured from the pixel's centre. The
            // distance is held at 1 or more, so a sample close to the centre cannot take an
            // unbounded weight.
            const double w = 1.0 / std::pow(std::max(1.0, std::hypot(80.5 - sample.x, 20.5 - sample.y)), 3);
            sum += w;
            weighted += w * sample.z;
        }
        EXPECT_NEAR(m.at(model, 80, 20), weighted / sum, 1e-3);
        // Densified outline heights come from the model, so the interpolation stays on the plane.
        const auto densified = std::dynamic_pointer_cast<Fill>(model.patch(natural->key()))->samples();
        // The outline is 2 * (25 + 27) = 104 pixels long, so more than 90 samples means about one
        // per pixel rather than one per corner.
        EXPECT_GT(densified.size(), 90u);
        for (const auto& sample : densified) ASSERT_EQ(sample.z, terrain(std::int64_t(sample.x), std::int64_t(sample.y)));
        // A sample carries the height of the whole pixel it falls in, up to 0.3 below the plane at
        // its exact position, which the tolerance of 0.5 covers.
        EXPECT_NEAR(m.at(model, 82, 51), plane(82.5, 51.5), 0.5);
        // Four rows away from the line and still inside its band, so the lift applies here too.
        EXPECT_EQ(m.at(model, 15, 62), terrain(15, 62) + lift);
        // Without patches the raster reads as stored.
        typed_image<float> raw;
        // The empty key set turns the patches off: 3 + 1 + 2 = 6 instead of the constant 12.5.
        model.readRegion(0, 10, 10, 1, 1, raw, KeySet{});
        EXPECT_EQ(raw.at(0, 0, 0), terrain(10, 10));
    };
    check(e, 100.0f);
    e.store(silent);

    const std::string container = e.path();
    // The tiles stay outside as files in the model's folder; the container has the XML document as
    // its one member.
    EXPECT_EQ(saved_project::zipMembers(container), "doc.xml 0\n");
    auto reopened = std::make_shared<Elevation>(container);
    // The copy takes the first model's place on the frame before it loads, so that the shapes
    // named by its patches can be found there.
    m.s.frame->setElevation(reopened);
    reopened->load(silent);
    EXPECT_EQ(reopened->width(), 100);
    EXPECT_EQ(reopened->tileLevelCount(), 1);
    EXPECT_EQ(reopened->levelCount(), 2);
    EXPECT_EQ(reopened->tiles().size(), 5u);
    EXPECT_EQ(reopened->palette(), palette);
    EXPECT_EQ(reopened->legendRange(), (std::pair<double, double>{5.0, 60.0}));
    EXPECT_EQ(reopened->valueRange(), (std::pair<float, float>{3.0f, 70.0f}));
    EXPECT_EQ(reopened->migratedMeta().value("BuildDem/source_data"), "cloud");
    // The four fills and the breakline.
    EXPECT_EQ(reopened->patches().size(), 5u);
    // The breakline keeps its parameters only; its values come back from the model as it is read.
    check(*reopened, 0.0f);
}

TEST(Elevation, CraftedContainersFailClearlyAndUnreadablePatchesAreKept) {
    Model m;
    const auto square = addSquare(*m.shapes, 5, 5, 25, 25);
    m.elevation->store(silent);
    const std::string container = m.elevation->path();
    const std::string tiles = "<tiles><tile x=\"0\" y=\"0\"><path>t00.tif</path></tile></tiles>";
    const std::string params = "<params><extent><left>1000</left><top>2070</top><right>1100</right>"
                               "<bottom>2000</bottom></extent><dimensions><width>100</width><height>70</height><tileWidth>64</tileWidth>"
                               "<tileHeight>64</tileHeight></dimensions><levelCount>1</levelCount></params>";
    // The error is compared as a prefix, so a message may go on with details after it.
    struct Case {
        const char* name;
        std::string xml;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"outside", "<elevation version=\"1.2.0\">" + params +
                        "<tiles><tile><path>../../chunk.zip</path></tile></tiles></elevation>",
         "Path outside of the asset folder: ../../chunk.zip"},
        {"no path", "<elevation version=\"1.2.0\">" + params + "<tiles><tile/></tiles></elevation>",
         "Path outside of the asset folder: "},
        {"root", "<dem version=\"1.2.0\"/>", "Invalid elevation document"},
        {"params", "<elevation version=\"1.2.0\"/>", "Missing elevation parameters"},
        {"sizes", "<elevation version=\"1.2.0\"><params><dimensions><tileWidth>0</tileWidth></dimensions></params>"
                  "</elevation>",
         "Invalid elevation parameters"},
    };
    const std::string saved = testing_support::readFileBytes(container);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the crafted XML into the container that the model has just stored, so that nothing
        // but the document differs from a valid one.
        stored_frame::rewriteDocument(container, c.xml);
        const std::string crafted = testing_support::readFileBytes(container);
        try {
            std::make_shared<Elevation>(container)->load(silent);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.error).size()), c.error) << e.what();
        }
        // A load that fails must leave the container's bytes as they were.
        EXPECT_EQ(testing_support::readFileBytes(container), crafted);
    }
    testing_support::writeFileBytes(container, saved);

    // A fill patch without its "background" stays as it was read and is written back unchanged.
    const std::string patch = "<patch shape_id=\"" + std::to_string(square->key()) +
                              "\"><type>1</type><interpolation_type>3</interpolation_type>"
                              "<bucket_fill_value>9</bucket_fill_value><children/></patch>";
    // The document is valid apart from the patch, and its one tile is the t00.tif that the fixture
    // has written.
    stored_frame::rewriteDocument(container, "<elevation version=\"1.2.0\">" + params + tiles + "<patches>" + patch +
                                                 "</patches></elevation>");
    auto reopened = std::make_shared<Elevation>(container);
    m.s.frame->setElevation(reopened);
    // The damaged patch is reported as a warning on stderr and does not stop the load.
    testing::internal::CaptureStderr();
    reopened->load(silent);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: "), std::string::npos);
    ASSERT_TRUE(reopened->hasPatch(square->key()));
    // The pixel lies inside the patch's square but keeps the raster's height, 6 and not the 9
    // given in the patch: a patch that could not be read is listed without being applied.
    EXPECT_EQ(m.at(*reopened, 10, 10), terrain(10, 10));
    // The patch has to survive a store that also carries a change made elsewhere in the document.
    reopened->setLegendRange({1.0, 2.0});
    reopened->store(silent);
    ZipReader reader;
    reader.open(reopened->path());
    std::string text;
    reader.readMember("doc.xml", text);
    const auto root = parseXml(text);
    const DocNode* kept = root->findChild("patches")->findChild("patch");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->findChild("bucket_fill_value")->text(), "9");
    // The absent element must stay absent; writing a default in its place would alter a patch that
    // was not understood.
    EXPECT_FALSE(kept->hasChild("background"));

    // A polygon with two corners has no mean height.
    auto sliver = m.shapes->addShape();
    Geometry thin;
    thin.setType(Geometry::PolygonType);
    // The third point repeats the first to close the ring, which leaves two distinct corners.
    thin.setCoordinates({{1001.0, 2069.0, 0.0}, {1003.0, 2067.0, 0.0}, {1001.0, 2069.0, 0.0}});
    sliver->setGeometry(thin);
    ElevationSampler sampler;
    sampler.setElevation(reopened, KeySet{});
    auto fill = std::make_shared<Elevation::PatchFill>();
    try {
        fill->setParameters({}, sliver.get(), &sampler);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Polygon is too short");
    }
}

TEST(Elevation, TilesKeptElsewhereAreCopiedIntoTheModelFolder) {
    stored_frame::StoredFrame s;
    auto elevation = std::make_shared<Elevation>();
    s.frame->setElevation(elevation);
    elevation->setExtent({1000.0, 2070.0}, {1100.0, 2000.0});
    elevation->setDimensions(100, 70);
    // The tile size exceeds the raster, so a single tile of 100 x 70 pixels covers it.
    elevation->setTileSize(128, 128);
    elevation->setLevelCount(1);
    filesystem::createDirectories(s.dir.file("work"));
    const std::string outside = s.dir.file("work/t00.tif");
    writeTile(outside, 0, 0, 100, 70);
    elevation->addTile({0, 0, 0, outside, outside});
    // Storing copies the file into the model's folder and points the tile at the copy; the source
    // stays where it was.
    elevation->store(silent);
    ASSERT_EQ(elevation->tiles().size(), 1u);
    EXPECT_EQ(elevation->tiles()[0].file, elevation->folder() + "/t00.tif");
    EXPECT_TRUE(testing_support::pathExists(outside));
    auto reopened = std::make_shared<Elevation>(elevation->path());
    reopened->load(silent);
    typed_image<float> image;
    // Loading refuses paths outside the folder, so a successful read here shows that the container
    // names the copy. The expected height is 3 + 1 + 4 = 8.
    reopened->readRegion(0, 10, 20, 1, 1, image);
    EXPECT_EQ(image.at(0, 0, 0), terrain(10, 20));
}
