/*
 * Builds a small tiled raster pyramid on disk and checks that Orthomosaic reads pixels, masks,
 * camera keys and outlines back from it, then that it survives storing, reloading, editing and
 * copying. The Pyramid fixture writes the tile files, and Stored extends it by writing the zip
 * container that the later tests reload or rewrite. The writer and the region test compute samples
 * with the same reference functions from coordinates of the whole level, so a misplaced tile or a
 * wrong directory shows up as wrong values. The tests call tiffcp, tiffinfo, gdal_translate and
 * Python, which have to be installed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "image/image_helpers.h"
#include "document/asset_base.h"
#include "document/asset_container.h"
#include "document/chunk.h"
#include "document/orthomosaic.h"
#include "image/image_io.h"
#include "stored_frame.h"
#include "support/test_support.h"

namespace {

// Sample c of pixel (X, Y) of level L in the test pyramid.
std::uint8_t reference(std::uint64_t level, std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    // Neighbours differ by 3 across, 7 down and 11 between channels, and the remainder keeps the
    // value within a byte. Level 1, pixel (2, 3), channel 1 gives 50 + 6 + 21 + 11 = 88.
    return static_cast<std::uint8_t>((level * 50 + x * 3 + y * 7 + c * 11) % 251);
}
// One pixel in three is transparent, along diagonals that shift with the level, so a mask taken
// from the wrong level does not match. At level 1, pixel (1, 1) sums to 3 and is transparent.
std::uint8_t referenceAlpha(std::uint64_t level, std::uint64_t x, std::uint64_t y) {
    return (x + y + level) % 3 == 0 ? 0 : 255;
}

// A 40 x 24 raster with 16 x 16 tiles in groups of two levels (0-1 and 2-3), every tile file holding an
// image and an alpha directory per level, coarsest level first, as the builders write them.
struct Pyramid : ::testing::Test {
    void SetUp() override {
        folder = dir.file("orthomosaic");
        filesystem::createDirectories(folder);
        ortho = std::make_shared<Orthomosaic>();
        ortho->setSize(40, 24);
        ortho->setTileSize(16, 16);
        ortho->setTileLevelCount(2);
        ortho->setLevelCount(4);
        ortho->setExtent({100, 200}, {140, 176});
        // g is the first level of a group and a tile spans 16 << g full-size pixels. For g = 0
        // that is 16, which gives 3 x 2 tiles; for g = 2 it is 64, so one tile covers the raster.
        // The seven tiles are added row by row, and the tests address them by that index.
        for (std::uint64_t g = 0; g < 4; g += 2) {
            const std::uint64_t span = 16u << g;
            for (std::uint64_t ty = 0; ty * span < 24; ++ty)
                for (std::uint64_t tx = 0; tx * span < 40; ++tx) ortho->addTile(writeTile(g, tx, ty));
        }
    }

    // Saves every directory as a TIFF file of its own and lets tiffcp join them into the tile
    // file. The file name depends only on g, tx and ty, so calling this again for the same tile
    // replaces its file; one test uses that to swap in another pixel type.
    Orthomosaic::Tile writeTile(std::uint64_t g, std::uint64_t tx, std::uint64_t ty, DataType type = DT_UINT8) {
        const std::uint64_t span = 16u << g;
        const std::uint64_t b = tx * span, d = ty * span;
        // Tiles at the right and bottom edges are cut to the raster. Tile (2, 1) of group 0 starts
        // at (32, 16) and keeps only 8 x 8 pixels.
        const std::uint64_t w0 = std::min<std::uint64_t>(span, 40 - b), h0 = std::min<std::uint64_t>(span, 24 - d);
        std::string pages;
        const std::string stem = folder + "/tile_" + std::to_string(g) + "_" + std::to_string(tx) + "_" + std::to_string(ty);
        int page = 0;
        // The comparison comes before the decrement, so the body sees g + 1 and then g. Written
        // this way the unsigned counter also ends properly for g = 0.
        for (std::uint64_t level = g + 1 + 1; level-- > g;) {
            const std::uint64_t s = 1u << level;
            // Sizes round up, so a partly covered pixel is kept: 40 x 24 at level 3 becomes 5 x 3.
            // The origin divides without remainder, because the tile span is a multiple of s for
            // both levels of the group.
            const std::uint64_t w = (w0 + s - 1) / s, h = (h0 + s - 1) / s, x0 = b / s, y0 = d / s;
            any_image image(w, h, 3, type);
            image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
            any_image alpha(w, h, 1, DT_UINT8);
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x) {
                    for (std::uint64_t c = 0; c < 3; ++c) {
                        const std::uint8_t v = reference(level, x0 + x, y0 + y, c);
                        if (type == DT_UINT8)
                            static_cast<std::uint8_t*>(image.rowAddress(y))[x * 3 + c] = v;
                        else
                            static_cast<std::uint16_t*>(image.rowAddress(y))[x * 3 + c] = v;
                    }
                    static_cast<std::uint8_t*>(alpha.rowAddress(y))[x] = referenceAlpha(level, x0 + x, y0 + y);
                }
            // The image goes first and its alpha second for each level, so the page number, and
            // with it the directory number, rises by two per level.
            for (const any_image* part : {&image, &alpha}) {
                const std::string file = stem + "_" + std::to_string(page++) + ".tif";
                saveImage(file, *part);
                pages += " '" + file + "'";
            }
        }
        Orthomosaic::Tile tile;
        tile.x = tx;
        tile.y = ty;
        // A tile is registered under the finest level it holds, not under the one stored first in
        // its file.
        tile.level = g;
        tile.path = stem + ".tif";
        const auto result = testing_support::runCommand("tiffcp" + pages + " '" + tile.path + "'");
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(result.exit_code, 0) << result.output;
        return tile;
    }

    testing_support::TempDir dir;
    std::string folder;
    std::shared_ptr<Orthomosaic> ortho;
};

TEST_F(Pyramid, TileFilesHoldAnImageAndAnAlphaDirectoryPerLevel) {
    const auto info = testing_support::runCommand("tiffinfo '" + ortho->tiles().front().path + "'");
    ASSERT_EQ(info.exit_code, 0) << info.output;
    std::size_t directories = 0, alpha = 0;
    // Moving on by one character after each hit keeps the search from finding the same text again.
    for (std::size_t at = 0; (at = info.output.find("TIFF Directory at offset", at)) != std::string::npos; ++at) ++directories;
    for (std::size_t at = 0; (at = info.output.find("Samples/Pixel: 1", at)) != std::string::npos; ++at) ++alpha;
    // Two levels with an image and an alpha directory each make four directories, two of which
    // have a single sample per pixel.
    EXPECT_EQ(directories, 4u);
    EXPECT_EQ(alpha, 2u);
    EXPECT_NE(info.output.find("Bits/Sample: 8"), std::string::npos);
}

TEST_F(Pyramid, AnyRegionOfAnyLevelReadsFromTheTiles) {
    struct Region {
        std::uint64_t level, x, y, w, h;
    };
    // Whole levels, regions across tile borders, and regions reaching beyond the raster.
    const Region regions[] = {{0, 0, 0, 40, 24}, {0, 13, 9, 10, 12}, {1, 0, 0, 20, 12}, {1, 15, 3, 10, 10},
                              {2, 0, 0, 10, 6},  {2, 4, 2, 9, 9},    {3, 0, 0, 5, 3},   {3, 3, 1, 4, 4}};
    // Positions and sizes are in pixels of the region's own level. The levels measure 40 x 24, 20
    // x 12, 10 x 6 and 5 x 3, so the region at (15, 3) of level 1 with size 10 x 10 runs past both
    // the right and the bottom edge.
    for (const Region& r : regions) {
        SCOPED_TRACE(::testing::Message() << "level " << r.level << " at " << r.x << "," << r.y);
        any_image image, mask;
        ortho->readTile(r.level, r.x, r.y, r.w, r.h, image, mask);
        ASSERT_EQ(image.width, r.w);
        ASSERT_EQ(image.channels, 3u);
        ASSERT_EQ(mask.channels, 1u);
        EXPECT_EQ(image.role(ChannelRole::R), 0);
        const std::uint64_t lw = ortho->width(r.level), lh = ortho->height(r.level);
        int wrong = 0;
        for (std::uint64_t y = 0; y < r.h; ++y)
            for (std::uint64_t x = 0; x < r.w; ++x) {
                // The result keeps the requested size even where the raster ends. Pixels beyond
                // the edge have to be zero in the image and in the mask.
                const bool inside = r.x + x < lw && r.y + y < lh;
                for (std::uint64_t c = 0; c < 3; ++c) {
                    const std::uint8_t want = inside ? reference(r.level, r.x + x, r.y + y, c) : 0;
                    wrong += static_cast<const std::uint8_t*>(image.rowAddress(y))[x * 3 + c] != want;
                }
                const std::uint8_t alpha = inside ? referenceAlpha(r.level, r.x + x, r.y + y) : 0;
                wrong += static_cast<const std::uint8_t*>(mask.rowAddress(y))[x] != alpha;
            }
        EXPECT_EQ(wrong, 0);
        any_image alone;
        ortho->readImage(r.level, r.x, r.y, r.w, r.h, alone);
        // Reading without a mask must give the same bytes. One comparison over w * h * 3 bytes
        // takes the rows of both images as packed without padding.
        EXPECT_EQ(std::memcmp(alone.data, image.data, r.w * r.h * 3), 0);
    }
}

TEST_F(Pyramid, ARegionEqualsGdalsReadOfTheSameDirectoryWindow) {
    // Level 0 of the second tile of the first row is directory 2; its window (3, 5, 9, 7) lies at (19, 5).
    const Orthomosaic::Tile& tile = ortho->tiles()[1];
    ASSERT_EQ(tile.x, 1u);
    const std::string out = dir.file("window.tif");
    // GDAL counts TIFF directories from one, so directory index 2 is number 3 here.
    const auto result = testing_support::runCommand("gdal_translate -q -srcwin 3 5 9 7 'GTIFF_DIR:3:" + tile.path + "' '" +
                                                    out + "'");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // GDAL returns the array as band, row, column. The transpose brings it into the interleaved
    // order of any_image before both sides are compared as hex text.
    const std::string gdal = stored_frame::python(
        "from osgeo import gdal\n"
        "a = gdal.Open('" + out + "').ReadAsArray()\n"
        "print(bytes(a.transpose(1, 2, 0).flatten().tolist()).hex())\n");
    any_image image;
    ortho->readImage(0, 19, 5, 9, 7, image);
    std::ostringstream ours;
    // A row holds 9 pixels of 3 samples, hence 27 bytes. Going through the row address keeps any
    // row padding out of the text.
    for (std::uint64_t y = 0; y < 7; ++y)
        for (std::uint64_t i = 0; i < 27; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<const std::uint8_t*>(image.rowAddress(y))[i]);
            ours << hex;
        }
    EXPECT_EQ(gdal, ours.str() + "\n");
}

TEST(OrthomosaicLevels, DirectoryIndexTable) {
    struct Case {
        std::uint64_t levelCount, tileLevelCount, level, directory;
    };
    // Directories count down from the coarsest level of the group, two per level. With 10 levels
    // in groups of 5, level 3 is one below the group's top level 4 and gives 2, and level 7 is two
    // below 9 and gives 4. With 7 levels the last group holds only 5 and 6, so level 6 gives 0.
    const Case cases[] = {{10, 5, 3, 2}, {10, 5, 0, 8}, {10, 5, 4, 0}, {10, 5, 7, 4}, {7, 5, 6, 0}, {7, 5, 5, 2}};
    Orthomosaic ortho;
    for (const Case& c : cases) {
        ortho.setLevelCount(c.levelCount);
        ortho.setTileLevelCount(c.tileLevelCount);
        EXPECT_EQ(ortho.tileDirectory(c.level), c.directory) << c.level;
    }
    // The last case left a level count of 7, which makes 6 the highest valid level.
    EXPECT_THROW(ortho.tileDirectory(7), std::runtime_error);
    ortho.setTileLevelCount(0);
    EXPECT_THROW(ortho.tileDirectory(0), std::runtime_error);
    any_image image;
    EXPECT_THROW(ortho.readImage(0, 0, 0, 1, 1, image), std::runtime_error);

    // Level sizes, origins and resolution choice.
    ortho.setSize(5, 4096);
    // Halving rounds up and never reaches zero: a width of 5 becomes 3 at level 1 and 1 at level
    // 3, and 4096 becomes 1 after twelve halvings.
    EXPECT_EQ(ortho.width(1), 3u);
    EXPECT_EQ(ortho.width(3), 1u);
    EXPECT_EQ(ortho.height(12), 1u);
    ortho.setSize(10, 10);
    ortho.setExtent({0, 10}, {10, 0});
    // The grid of a coarser level starts half a full-size pixel outside the extent. At level 1 the
    // 5 pixels of size 2 run from -0.5 to 9.5; with a width of 11 there are 6 pixels, which end at
    // 11.5.
    EXPECT_DOUBLE_EQ(ortho.origin(1).x, -0.5);
    EXPECT_DOUBLE_EQ(ortho.farCorner(1).x, 9.5);
    ortho.setSize(11, 11);
    ortho.setExtent({0, 11}, {11, 0});
    EXPECT_DOUBLE_EQ(ortho.farCorner(1).x, 11.5);
    // A raster without pixels has no camera anywhere.
    ortho.setSize(0, 0);
    EXPECT_EQ(ortho.cameraKeyAt({1, 1}), 0xFFFFFFFFu);
}

TEST_F(Pyramid, RegionViewsAndTilesOfAnotherPixelType) {
    any_image image(4, 3, 2, DT_UINT8);
    // An empty region that starts right at the edge is still valid, while 2 + 3 = 5 columns do not
    // fit into a width of 4.
    EXPECT_NO_THROW(imageRegion(image, 4, 0, 0, 3));
    EXPECT_THROW(imageRegion(image, 2, 0, 3, 1), std::runtime_error);
    const any_image view = imageRegion(image, 1, 2, 2, 1);
    // The view points into the memory of the image instead of holding a copy: column 1 of two
    // channels plus two whole rows. The image therefore has to outlive the view.
    EXPECT_EQ(static_cast<const std::uint8_t*>(view.data) - static_cast<const std::uint8_t*>(image.data),
              static_cast<std::ptrdiff_t>((1 * 2 + 2 * image.stride)));

    // Writes over the file of tile 0 with 16-bit samples. The region read below lies entirely in
    // that tile, so the error must name its path.
    ortho->tiles()[0] = writeTile(0, 0, 0, DT_UINT16);
    any_image out;
    try {
        ortho->readImage(0, 0, 0, 4, 4, out);
        FAIL();
    } catch (const file_io_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't read tile: " + ortho->tiles()[0].path);
    }
    // Camera keys: none where no map is.
    any_image keys;
    ortho->readCameraKeys(0, 0, 3, 2, keys);
    // Index 5 is the last of the 3 x 2 keys. All bits set means that no camera covers the pixel.
    EXPECT_EQ(static_cast<const std::uint32_t*>(keys.data)[5], 0xFFFFFFFFu);
    EXPECT_EQ(ortho->cameraKeyAt({99, 190}), 0xFFFFFFFFu);
    // True although tile 0, which covers this region, is the 16-bit one that readImage() has just
    // refused.
    EXPECT_TRUE(ortho->hasTileData(1, 0, 0, 2, 2));
    EXPECT_FALSE(ortho->hasTileData(0, 100, 100, 2, 2));
}

TEST_F(Pyramid, CameraKeyOutlinesFollowTheKeyMapInProjectionCoordinates) {
    // The first tile's map: camera 7 on its left half, camera 9 on its right; no map elsewhere.
    any_image map(16, 16, 1, DT_UINT32);
    // The change from 7 to 9 at column 8 becomes a vertical line at x = 100 + 8 = 108 in
    // projection coordinates.
    for (std::uint64_t y = 0; y < 16; ++y)
        for (std::uint64_t x = 0; x < 16; ++x) static_cast<std::uint32_t*>(map.rowAddress(y))[x] = x < 8 ? 7 : 9;
    ortho->tiles()[0].mask = folder + "/keys_0_0.tif";
    saveImage(ortho->tiles()[0].mask, map);
    // The map has one key for each full-size pixel, which fits only a tile registered at level 0.
    ASSERT_EQ(ortho->tiles()[0].level, 0u);
    // Pixels are 1 x -1 projection units from (100, 200).
    using Polylines = std::vector<std::vector<vector2<double>>>;
    Polylines lines;
    ortho->cameraKeyOutlines(0, 0, 16, 16, false, lines);
    ASSERT_EQ(lines.size(), 1u);
    // A straight border is reduced to its two end points, here 16 rows apart.
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0].front(), (vector2<double>{108, 200}));
    EXPECT_EQ(lines[0].back(), (vector2<double>{108, 184}));
    // A region reaching past the map also outlines where the covered area ends; one that starts inside
    // the raster is placed by its own origin.
    ortho->cameraKeyOutlines(0, 0, 24, 16, false, lines);
    EXPECT_EQ(lines.size(), 2u);
    // The count falls back from 2 to 1, so a call replaces what the list held before. Rows 4 to 12
    // give y = 196 down to 188.
    ortho->cameraKeyOutlines(4, 4, 8, 8, false, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].front(), (vector2<double>{108, 196}));
    EXPECT_EQ(lines[0].back(), (vector2<double>{108, 188}));
    // With the raster border, the edges of the raster the region touches are drawn as well.
    ortho->cameraKeyOutlines(0, 0, 16, 16, true, lines);
    bool corner = false;
    for (const auto& line : lines)
        for (const auto& p : line) corner = corner || p == vector2<double>{100, 200};
    EXPECT_TRUE(corner);
}

// ---- The container.

struct Stored : Pyramid {
    // The container is written into the folder that already holds the tiles. The alpha band is
    // given on purpose: it is missing from the bands after a reload.
    void SetUp() override {
        Pyramid::SetUp();
        container = folder + "/orthomosaic.zip";
        ortho->setBands({"Red", "Green", "Blue", "alpha"});
        auto patch = std::make_shared<Orthomosaic::Patch>();
        patch->image_keys = {3, 1};
        ortho->setPatch(4, patch);
        ortho->writeContainer(container);
    }
    // Loads a new object from whatever the container member names at that moment, so a test can
    // point it at another file first.
    std::shared_ptr<Orthomosaic> reloaded() {
        auto loaded = std::make_shared<Orthomosaic>(container);
        loaded->load(quietProgress());
        return loaded;
    }
    std::string container;
};

TEST_F(Stored, EditedTilesAreCommittedByRenameOnStore) {
    auto loaded = reloaded();
    EXPECT_EQ(loaded->tiles().size(), ortho->tiles().size());
    EXPECT_EQ(loaded->tileLevelCount, 2u);
    EXPECT_EQ(loaded->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    ASSERT_TRUE(loaded->patch(4));
    EXPECT_EQ(loaded->patch(4)->image_keys, (std::set<std::uint32_t>{1, 3}));
    const std::string committed = loaded->tiles()[2].path;
    const std::string edit = folder + "/edited.tif";
    filesystem::copyFile(loaded->tiles()[0].path, edit);
    const std::string newBytes = testing_support::readFileBytes(edit);
    // The tile now reads from the edited file, while storedPath remembers the committed file that
    // the next store has to replace.
    loaded->setTilePath(2, edit);
    EXPECT_TRUE(loaded->isModified());
    EXPECT_EQ(loaded->tiles()[2].storedPath, committed);
    loaded->writeContainer(container);
    // The edit takes over the committed name and its own file is gone, which shows that it was
    // moved and not copied.
    EXPECT_EQ(testing_support::readFileBytes(committed), newBytes);
    EXPECT_FALSE(testing_support::pathExists(edit));
    EXPECT_EQ(loaded->tiles()[2].path, committed);
    EXPECT_FALSE(loaded->isModified());

    // A tile edit whose file went away fails the store and leaves the container alone.
    const std::string before = testing_support::readFileBytes(container);
    // The new path is accepted without a look at the disk; the missing file is noticed only when
    // the container is written.
    loaded->setTilePath(1, folder + "/gone.tif");
    EXPECT_THROW(loaded->writeContainer(container), file_io_error);
    EXPECT_EQ(testing_support::readFileBytes(container), before);
    // An unedited reload drops nothing and writes nothing.
    const auto again = reloaded();
    again->writeContainer(container);
    EXPECT_EQ(testing_support::readFileBytes(container), before);
}

TEST_F(Stored, AnUnrolledProjectionRoundTripsWithTheNewerVersion) {
    OrthoProjection projection(CoordinateSystem("LOCAL"), matrix4x4<double>::identity());
    // A cylindrical projection makes the document carry version 2.3.0. Type, radius and side all
    // have to come back after loading.
    projection.setType(OrthoProjection::Cylindrical);
    projection.setRadius(12.5);
    projection.setInterior(true);
    ortho->setProjection(projection);
    ortho->writeContainer(folder + "/second.zip");
    EXPECT_EQ(ortho->path(), folder + "/second.zip");
    ZipReader reader;
    reader.open(ortho->path(), true);
    std::string text;
    reader.readMember("doc.xml", text);
    EXPECT_EQ(parseXml(text)->attribute("version"), "2.3.0");
    // From here on reloaded() reads the second container. It lies in the same folder, so both
    // containers refer to the same tile files.
    container = ortho->path();
    const auto loaded = reloaded();
    EXPECT_EQ(loaded->crs().type, OrthoProjection::Cylindrical);
    EXPECT_DOUBLE_EQ(loaded->crs().radius, 12.5);
    EXPECT_TRUE(loaded->crs().interior);
    EXPECT_EQ(loaded->tiles()[0].path, ortho->tiles()[0].path);
}

TEST_F(Stored, CraftedDocumentsAreRefused) {
    // Replaces the document inside the container and returns an object that is not loaded yet, so
    // that the load itself runs within each EXPECT_THROW.
    const auto document = [&](const std::string& params, const std::string& rest = "") {
        stored_frame::rewriteDocument(container, "<orthomosaic version=\"1.2.0\"><params>" + params + "</params>" + rest +
                                                     "</orthomosaic>");
        return std::make_shared<Orthomosaic>(container);
    };
    const std::string sizes = "<dimensions><width>40</width><height>24</height></dimensions>";
    // Both counts fall outside the accepted range: there must be at least one level, and 33 is too
    // many.
    for (const char* count : {"0", "33"})
        EXPECT_THROW(document(sizes + "<levelCount>" + count + "</levelCount>")->load(quietProgress()), std::runtime_error);
    // A tile path may not lead out of the folder of the container.
    EXPECT_THROW(document(sizes + "<levelCount>4</levelCount>", "<tiles><tile x=\"0\" y=\"0\"><path>../../x.tif</path></tile></tiles>")
                     ->load(quietProgress()),
                 std::runtime_error);
    EXPECT_THROW(document("<dimensions><width>-5</width></dimensions><levelCount>4</levelCount>")->load(quietProgress()),
                 std::runtime_error);
    stored_frame::rewriteDocument(container, "<orthomosaic version=\"1.2.0\"/>");
    EXPECT_THROW(std::make_shared<Orthomosaic>(container)->load(quietProgress()), std::runtime_error);
    const auto later = document("<tileLevelCount>2</tileLevelCount><levelCount>4</levelCount>",
                                "<patches><patch><inpaint>true</inpaint></patch>"
                                "<patch shape_id=\"2\"><image_keys>3 1 2</image_keys><inpaint>true</inpaint></patch>"
                                "</patches>");
    later->load(quietProgress());
    // The loaded value is 4, the level count, and not the 2 that this document gives for the
    // tiles.
    EXPECT_EQ(later->tileLevelCount, 4u);
    // A patch without a shape_id has no key to be stored under and is skipped. The other one keeps
    // its inpaint flag, and because that flag is set its image keys are dropped.
    EXPECT_EQ(later->patchKeys(), (std::set<int>{2}));
    EXPECT_TRUE(later->patch(2)->image_keys.empty());
    EXPECT_TRUE(later->patch(2)->inpaint);
    EXPECT_EQ(later->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));

    // Sizes that 32 bits cannot hold are not written.
    Orthomosaic huge;
    // The cast comes before the shift, since shifting a 32-bit int by 33 is undefined.
    huge.setSize(std::uint64_t(1) << 33, 10);
    EXPECT_THROW(huge.writeContainer(dir.file("huge.zip")), std::runtime_error);
    EXPECT_FALSE(testing_support::pathExists(dir.file("huge.zip")));
}

// An orthophoto block of two cameras (3 and 5), two levels each.
std::string writeBlock(const std::string& path) {
    ZipWriter writer;
    writer.open(path);
    std::string doc = "<orthomosaic version=\"1.2.0\"><images level_count=\"2\">";
    for (int camera : {3, 5}) {
        doc += "<image id=\"" + std::to_string(camera) + "\"><extent left=\"0\" top=\"0\" right=\"1\" bottom=\"1\"/><pyramid>";
        for (int level = 0; level < 2; ++level) {
            // Each file's content repeats its own name, so a reader can tell which camera and
            // level the bytes came from.
            const std::string base = "c" + std::to_string(camera) + "_l" + std::to_string(level);
            writer.addFile(base + ".tif", "image " + base, false);
            writer.addFile(base + "_mask.tif", "mask " + base, false);
            doc += "<level index=\"" + std::to_string(level) + "\" path=\"" + base + ".tif\" mask=\"" + base + "_mask.tif\"/>";
        }
        doc += "</pyramid></image>";
    }
    // The document goes in last because the loop builds its text while it adds the files.
    writer.addFile("doc.xml", doc + "</images></orthomosaic>", true);
    writer.close();
    return path;
}

TEST_F(Stored, CopiesCarryTheirFilesAndRenumberBlockCameras) {
    stored_frame::StoredFrame target;
    const std::string block = writeBlock(folder + "/block0.zip");
    ortho->addOrthophotoBlock(block);
    const auto first = target.chunk->addOrthomosaic();
    const auto second = target.chunk->addOrthomosaic();

    // Without a camera map the block is copied byte for byte. The tiles are copied too, into a
    // folder other than the source folder.
    const auto same = ortho->copyToFrame(target.frame, first->key(), nullptr, quietProgress());
    ASSERT_EQ(same->orthophotoBlocks().size(), 1u);
    EXPECT_EQ(testing_support::readFileBytes(same->orthophotoBlocks()[0]), testing_support::readFileBytes(block));
    EXPECT_EQ(testing_support::readFileBytes(same->tiles()[3].path), testing_support::readFileBytes(ortho->tiles()[3].path));
    EXPECT_NE(filesystem::parentPath(same->tiles()[3].path), folder);

    KeyMap cameras;
    // Only camera 5 has an entry. It becomes 12 and keeps its own two files, while camera 3 is not
    // mapped and does not appear in the copied block.
    cameras[5] = 12;
    const auto renumbered = std::static_pointer_cast<Orthomosaic>(
        ortho->copyTransformed(target.frame, second->key(), &cameras, nullptr, quietProgress()));
    const std::string out = stored_frame::python(
        "import zipfile\n"
        "import xml.etree.ElementTree as ET\n"
        "z = zipfile.ZipFile('" + renumbered->orthophotoBlocks()[0] + "')\n"
        "root = ET.fromstring(z.read('doc.xml'))\n"
        "for image in root.iter('image'):\n"
        "    print(image.get('id'), [z.read(l.get('path')).decode() for l in image.iter('level')])\n");
    EXPECT_EQ(out, "12 ['image c5_l0', 'image c5_l1']\n");
    renumbered->store(quietProgress());
    EXPECT_TRUE(testing_support::pathExists(renumbered->path()));
    EXPECT_EQ(target.frame->orthomosaicByKey(second->key()), renumbered);

    // A frame without a folder gets no copy.
    const auto detached = Chunk::createDetached();
    const auto frame = detached->addFrame();
    const auto base = detached->addOrthomosaic();
    EXPECT_THROW(ortho->copyToFrame(frame, base->key(), nullptr, quietProgress()), null_orthomosaic);
    // The refused copy must not leave a half-made orthomosaic behind in the frame.
    EXPECT_EQ(frame->orthomosaicByKeyUnloaded(base->key()), nullptr);
}

}  // namespace
