/*
 * Turns label rasters into a planar subdivision (DCEL) and checks its structure, face counts and
 * areas. Single tiles go through labelMapToDCEL; larger rasters are cut into tiles, added one by
 * one to a TiledDCEL, and validated after each addition so that a bad merge shows at the tile that
 * caused it. Areas summed per label are then compared with plain pixel counts.
 */
#include "image/label_map_vectorisation.h"

#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/progress_callback.h"
#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;
using P = vector2<double>;



// Label -> total area of its faces.
std::map<double, double> areas(const DCEL& d) {
    std::map<double, double> out;
    for (uint64_t f = 0; f < d.faces.size(); ++f) {
        // Slots without contours must be skipped before contours[0] is read. Empty faces, such as
        // the outside, carry no label area.
        if (d.faces[f].contours.empty() || d.faces[f].empty) continue;
        // The first contour is the outer one, and its value is the face's label.
        out[d.contours[d.faces[f].contours[0]].value] += faceArea(d, f);
    }
    return out;
}


}  // namespace

TEST(LabelMap, SmallTiles) {
    DCEL d;
    labelMapToDCEL(labelTile(1, 1, {7}, 4096, 0), d);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    size_t live = 0;
    for (const auto& v : d.vertices) live += !DCEL::isInvalidPoint(v);
    EXPECT_EQ(live, 4u);
    // One face for the pixel and one for the outside.
    EXPECT_EQ(liveFaces(d), 2u);
    EXPECT_EQ(d.vertices[0].x, 4096);
    EXPECT_EQ(areas(d)[7], 1);

    // Checkerboard: the two pixels of one label meet at a corner only and stay two faces.
    labelMapToDCEL(labelTile(2, 2, {1, 2, 2, 1}), d);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    EXPECT_EQ(liveFaces(d), 5u);

    // An island: the surrounding region's face holds its outer contour first and the island's hole.
    std::vector<uint32_t> island(25, 3);
    // Index 12 is the centre pixel (2, 2). The largest 32-bit label still fits exactly in the
    // double that stores contour values.
    island[12] = 4294967295u;
    labelMapToDCEL(labelTile(5, 5, island), d);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    for (const auto& f : d.faces)
        if (!f.empty && d.contours[f.contours[0]].value == 3) {
            ASSERT_EQ(f.contours.size(), 2u);
            EXPECT_TRUE(d.contours[f.contours[0]].outer);
            EXPECT_FALSE(d.contours[f.contours[1]].outer);
        }
    EXPECT_EQ(areas(d)[4294967295.0], 1);

    typed_image<uint32_t> two(2, 2, 2);
    EXPECT_THROW(labelMapToDCEL(two, d), std::runtime_error);
    typed_image<uint32_t> none(0, 3, 1);
    labelMapToDCEL(none, d);
    EXPECT_TRUE(d.vertices.empty());
}

TEST(LabelMap, TilesMergeIntoRegionsWithExactAreas) {
    std::mt19937 rng(3);
    const int W = 23, H = 17;
    std::vector<uint32_t> v(size_t(W * H));
    for (auto& x : v) x = rng() % 4;
    TiledDCEL tiled;
    ProgressCallback progress;
    for (int y0 = 0; y0 < H; y0 += 6)
        for (int x0 = 0; x0 < W; x0 += 8) {
            // The last column is 23 - 16 = 7 wide and the last row 17 - 12 = 5 high, so uneven
            // tiles are merged too.
            const int w = std::min(8, W - x0), h = std::min(6, H - y0);
            tiled.addLabelTile(cropTile(v, W, x0, y0, w, h), progress);
            ASSERT_NO_THROW(tiled.dcel.validate(false, false, false, false, true)) << x0 << " " << y0;
        }
    DCEL whole;
    labelMapToDCEL(labelTile(W, H, v), whole);
    ASSERT_TRUE(whole.validate(false, false, false, false, true));
    std::map<double, double> counts;
    for (uint32_t x : v) counts[x] += 1;
    // Pixel areas are whole numbers, which doubles add exactly, so equality needs no tolerance.
    EXPECT_EQ(areas(tiled.dcel), counts);
    EXPECT_EQ(areas(whole), counts);
    // areas() adds up faces of equal label and would miss a seam left between tiles; the face
    // count reveals it.
    EXPECT_EQ(liveFaces(tiled.dcel), liveFaces(whole));
    EXPECT_EQ(tiled.tileCount, 9u);
}

TEST(LabelMap, TilesAroundAMissingTileLeaveAHole) {
    std::mt19937 rng(7);
    const int W = 12, H = 12;
    std::vector<uint32_t> v(size_t(W * H));
    for (auto& x : v) x = rng() % 3;
    TiledDCEL tiled;
    ProgressCallback progress;
    double expected = 0;
    for (int y0 = 0; y0 < H; y0 += 4)
        for (int x0 = 0; x0 < W; x0 += 4) {
            // Leaves out the middle of the 3 x 3 tiles, so the eight others must close a ring
            // around it.
            if (x0 == 4 && y0 == 4) continue;
            tiled.addLabelTile(cropTile(v, W, x0, y0, 4, 4), progress);
            expected += 16;
            ASSERT_NO_THROW(tiled.dcel.validate(false, false, false, false, true)) << x0 << " " << y0;
        }
    double area = 0;
    for (const auto& kv : areas(tiled.dcel)) area += kv.second;
    EXPECT_EQ(area, expected);
    // The missing tile is an empty face of its own, bounded by an outer contour.
    size_t emptyFaces = 0;
    for (const auto& f : tiled.dcel.faces) emptyFaces += !f.contours.empty() && f.empty;
    // The outside and the enclosed gap.
    EXPECT_EQ(emptyFaces, 2u);
}
