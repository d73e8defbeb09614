/*
 * Checks contour tracing from a single cell side up to subdivisions merged from tiles. The first
 * test places level crossings between two samples; the others trace whole tiles into a DCEL, let
 * it validate itself, and then look at the value and area of its faces. Loops over faces skip
 * those without contours and those marked empty, so that just the bounded regions count. Areas are
 * measured between pixel centres, which is why a tile of w by h pixels covers (w - 1) * (h - 1)
 * and why neighbouring tiles must share a column or row.
 */
#include "image/contour_tracing.h"

#include <cmath>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "image/label_map_vectorisation.h"
#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;
using P = vector2<double>;





}  // namespace

TEST(ContourCrossings, PlacedInOrderFromTheFirstPixel) {
    const std::vector<double> levels{12, 15, 18};
    for (bool rising : {true, false}) {
        DCEL d;
        ContourSample a, b;
        a.value = rising ? 10 : 20;
        b.value = rising ? 20 : 10;
        // The index names the last level below the sample, or -1 if there is none: 10 gives -1 and
        // 20 gives 2, so three levels lie between them.
        a.level = levelIndex(levels, a.value);
        b.level = levelIndex(levels, b.value);
        a.addCrossings(b, {0, 0}, true, levels, d, 3);
        ASSERT_EQ(a.endCrossing - a.firstCrossing, 3);
        // Rising, level 12 is crossed at (12 - 10) / 10 = 0.2; falling, level 18 is met first at
        // (20 - 18) / 10 = 0.2. The positions are the same in both directions, and only the order
        // of the levels is reversed.
        const double expected[3] = {0.2, 0.5, 0.8};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(d.vertices[size_t(i)].x, expected[i], 1e-12);
            EXPECT_EQ(d.vertices[size_t(i)].y, 0);
        }
        a.addCrossings(b, {0, 0}, true, levels, d, 3);  // already set: nothing more
        EXPECT_EQ(d.vertices.size(), 3u);
    }
    // Vertical sides run towards smaller y; equal levels give an empty range.
    DCEL d;
    ContourSample a, b, c;
    a.value = 10, a.level = 0;
    b.value = 13, b.level = 0;
    // Both samples lie above the only level, 5, so nothing is crossed.
    a.addCrossings(b, {3, 7}, false, {5}, d, 1);
    EXPECT_EQ(a.firstCrossing, a.endCrossing);
    ContourSample e;
    e.value = 1, e.level = -1;
    c.value = 13, c.level = 0;
    // Level 7 lies halfway between 1 and 13, so the crossing belongs near y = 6.5, between the
    // rows 7 and 6.
    e.addCrossings(c, {3, 7}, false, {7}, d, 1);
    ASSERT_EQ(d.vertices.size(), 1u);
    EXPECT_EQ(d.vertices[0].x, 3);
    EXPECT_GT(d.vertices[0].y, 6);
    EXPECT_LT(d.vertices[0].y, 7);
    // Far from the origin the doubles cannot separate ten crossings.
    std::vector<double> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(i + 0.5);
    ContourSample lo, hi;
    lo.value = 0, lo.level = -1, hi.value = 10, hi.level = 9;
    try {
        lo.addCrossings(hi, {1e13, 0}, true, ten, d, 1);
        // By default FAIL returns from the test instead of throwing, so the handler below sees
        // only what addCrossings throws.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Not enough precision: 9 10");
    }
}

TEST(ContourTracing, DegenerateInputsGiveEmptySubdivisions) {
    DCEL d;
    // Cells span neighbouring pixel centres, so a tile one pixel wide has none.
    traceContours(floatTile(1, 4, {1, 2, 3, 4}), {2.5}, d, -9999);
    EXPECT_TRUE(d.vertices.empty());
    traceContours(floatTile(3, 3, std::vector<float>(9, 1)), {}, d, -9999);
    EXPECT_TRUE(d.edges.empty());
    typed_image<float> two(3, 3, 2);
    // Contours need a single channel; an image with two is refused.
    EXPECT_THROW(traceContours(two, {1}, d, 0), std::runtime_error);
}

TEST(ContourTracing, ConstantTileIsOneBandInsideTheUnboundedFace) {
    DCEL d;
    traceContours(floatTile(5, 4, std::vector<float>(20, 7), 10, 20), {0, 5, 10}, d, -9999);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    // A constant tile has no crossings on its sides, so just the corners of the rectangle remain.
    EXPECT_EQ(liveVertices(d), 4u);
    int bands = 0, empties = 0;
    for (uint64_t f = 0; f < d.faces.size(); ++f) {
        if (d.faces[f].contours.empty()) continue;
        if (d.faces[f].empty) {
            ++empties;
            continue;
        }
        ++bands;
        // A band carries the level below it: 7 lies between 5 and 10.
        EXPECT_EQ(d.contours[d.faces[f].contours[0]].value, 5);
        EXPECT_DOUBLE_EQ(faceArea(d, f), 4 * 3);
    }
    EXPECT_EQ(bands, 1);
    EXPECT_EQ(empties, 1);
}

TEST(ContourTracing, SaddleCellsFollowTheMeanValue) {
    // Case 10 with the mean on the level: the two high corners stay apart (two band faces above 5).
    for (float high : {10.f, 20.f}) {
        DCEL d;
        traceContours(floatTile(2, 2, {0, high, high, 0}), {5}, d, -9999);
        ASSERT_TRUE(d.validate(false, false, false, false, true));
        int above = 0, below = 0;
        for (const auto& f : d.faces) {
            if (f.contours.empty() || f.empty) continue;
            (d.contours[f.contours[0]].value == 5 ? above : below)++;
        }
        // The corners 0, 10, 10, 0 have the mean 5 and leave the high corners separate. With 20
        // the mean is 10, above the level, so the high corners join into one band and cut the two
        // low ones apart.
        EXPECT_EQ(above, high == 10 ? 2 : 1);
        EXPECT_EQ(below, high == 10 ? 1 : 2);
    }
}

TEST(ContourTracing, RandomTilesWithNoDataPassTheConsistencyCheck) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0, 10);
    for (int round = 0; round < 20; ++round) {
        // Sides run from 3 to 11 pixels.
        const int w = 3 + int(rng() % 9), h = 3 + int(rng() % 9);
        std::vector<float> v(size_t(w * h));
        for (auto& x : v) {
            x = value(rng);
            // Both forms of no-data are mixed in, NaN and the marker value passed to
            // traceContours. The next line may overwrite either with 5.
            if (rng() % 9 == 0) x = rng() % 2 ? NAN : -9999.f;
            if (rng() % 7 == 0) x = 5;  // exactly on a level
        }
        DCEL d;
        traceContours(floatTile(w, h, v), {2, 5, 8}, d, -9999);
        EXPECT_NO_THROW(d.validate(false, false, false, false, true)) << "round " << round;
        // The bands and the no-data regions tile the rectangle of pixel centres.
        double area = 0;
        for (uint64_t f = 0; f < d.faces.size(); ++f)
            if (!d.faces[f].contours.empty() && !d.faces[f].empty) area += faceArea(d, f);
        // A gap between faces would make the sum too small and an overlap would make it too large.
        EXPECT_NEAR(area, double((w - 1) * (h - 1)), 1e-9) << "round " << round;
    }
}

TEST(ContourTracing, OverlappingTilesMergeIntoOneSubdivision) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(0, 10);
    const int W = 13, H = 11;
    std::vector<float> v(size_t(W * H));
    for (auto& x : v) x = rng() % 10 == 0 ? NAN : value(rng);
    // Tiles of 5 x 4 pixels overlapping by one column and one row.
    TiledDCEL tiled;
    ProgressCallback progress;
    // The steps are one less than the tile size, so neighbours share a row or column of pixels.
    // Tiles start at x = 0, 4, 8 and y = 0, 3, 6, 9; the last row of tiles is only two pixels
    // high.
    for (int y0 = 0; y0 + 1 < H; y0 += 3)
        for (int x0 = 0; x0 + 1 < W; x0 += 4) {
            const int w = std::min(5, W - x0), h = std::min(4, H - y0);
            tiled.addContourTile(cropTile(v, W, x0, y0, w, h), {2, 5, 8}, progress, -9999);
            // Validating after each tile makes a failure name the tile that caused it.
            ASSERT_NO_THROW(tiled.dcel.validate(false, false, false, false, true)) << x0 << " " << y0;
        }
    DCEL whole;
    traceContours(floatTile(W, H, v), {2, 5, 8}, whole, -9999);
    // Same bands with the same areas as the tile traced at once.
    std::map<double, double> merged, single;
    // Areas are summed per band value, so the comparison does not depend on the order or number of
    // faces.
    for (uint64_t f = 0; f < tiled.dcel.faces.size(); ++f)
        if (!tiled.dcel.faces[f].contours.empty() && !tiled.dcel.faces[f].empty)
            merged[tiled.dcel.contours[tiled.dcel.faces[f].contours[0]].value] += faceArea(tiled.dcel, f);
    for (uint64_t f = 0; f < whole.faces.size(); ++f)
        if (!whole.faces[f].contours.empty() && !whole.faces[f].empty)
            single[whole.contours[whole.faces[f].contours[0]].value] += faceArea(whole, f);
    // Needed before the loop below, which walks only the keys of single: a band found just in
    // merged would go unnoticed there. A band missing from merged is inserted with area 0 and
    // fails the comparison.
    ASSERT_EQ(merged.size(), single.size());
    for (const auto& kv : single) EXPECT_NEAR(merged[kv.first], kv.second, 1e-9);
}

TEST(ContourTracing, LevelsOutsideTheDataAndOverlappingTiles) {
    std::vector<float> v(20);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 7);
    for (const std::vector<double>& levels : {std::vector<double>{100, 200}, std::vector<double>{-5}}) {
        DCEL d;
        traceContours(floatTile(5, 4, v), levels, d, -9999);
        ASSERT_TRUE(d.validate(false, false, false, false, true));
        size_t bands = 0;
        for (const auto& f : d.faces) {
            if (f.contours.empty() || f.empty) continue;
            ++bands;
            // Data wholly below the first level gives a band with value 0; data above the only
            // level gives a band with that level's value.
            EXPECT_EQ(d.contours[f.contours[0]].value, levels.size() == 2 ? 0.0 : -5.0);
        }
        EXPECT_EQ(bands, 1u);
    }
    // Two tiles over the same pixels cannot be glued: refused instead of losing half-edges.
    TiledDCEL tiled;
    ProgressCallback progress;
    tiled.addContourTile(floatTile(5, 4, v), {2.5}, progress, -9999);
    EXPECT_THROW(tiled.addContourTile(floatTile(5, 4, v), {2.5}, progress, -9999), std::runtime_error);
    // The refused tile must not be counted.
    EXPECT_EQ(tiled.tileCount, 1u);
}
