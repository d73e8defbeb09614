/*
 * Checks how points and boxes map to tile columns, rows and levels, and how a weighted cache of
 * tiles drops entries. The grid tests go from single points to ranges built from two corners,
 * which may be given in another coordinate system. The cache test uses small weights, so the order
 * of eviction can be followed by hand.
 */
#include "crs/tile_grid.h"
#include "crs/tile_lru_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(TileGrid, PresetsAddressTiles) {
    const TileGrid geodetic(TileGridGeodetic);
    struct Case {
        vector2<double> point;
        int32_t level;
        bool inside;
        int32_t column, row;
    };
    // Level 0 has two tiles of 180 degrees, and rows count down from latitude 90. At level 1 a
    // tile is 90 degrees, so (90, -45) gives column (90 + 180) / 90 = 3 and row (90 + 45) / 90 =
    // 1.5, cut to 1. The west border belongs to the grid, the east border does not.
    const Case cases[] = {
        {{-90, 45}, 0, true, 0, 0}, {{90, -45}, 0, true, 1, 0}, {{90, -45}, 1, true, 3, 1},
        {{-180, 0}, 0, true, 0, 0}, {{180, 0}, 0, false, 0, 0},  {{0, 91}, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The odd start value shows that a point outside leaves the tile untouched.
        TileIndex tile{-7, -7, -7};
        EXPECT_EQ(geodetic.tileAt(c.point, c.level, tile), c.inside) << c.point.x << " " << c.point.y;
        if (c.inside)
            EXPECT_EQ(tile, (TileIndex{c.column, c.row, c.level}));
        else
            EXPECT_EQ(tile, (TileIndex{-7, -7, -7}));
    }
    vector2<double> a, b;
    geodetic.tileBox({1, 0, 0}, a, b);
    EXPECT_EQ(a, vector2<double>(0, 90));
    EXPECT_EQ(b, vector2<double>(180, -90));

    const TileGrid web(TileGridWebMercator);
    EXPECT_DOUBLE_EQ(web.tileSpan(0).x, 2 * M_PI * 6378137.0);
    // The span of about 40075017 m divided by 256 pixels.
    EXPECT_DOUBLE_EQ(web.resolution(0).x, 156543.03392804097);
    EXPECT_EQ(TileGrid(TileGridGlobalMercator).rootTilesX, 2u);
    TileGrid custom;
    custom.setPreset(7);
    EXPECT_EQ(custom.kind, TileGridCustom);
}

TEST(TileGrid, RangesStayInsideBordersAndRefuseUpsideDownRows) {
    const TileGrid geodetic(TileGridGeodetic);
    // Corners on tile borders at level 1 (90 degrees per tile): only the two tiles inside.
    const TileRange range = tileRange(geodetic, {0, 90}, {180, 0}, CoordinateSystem(), 1);
    EXPECT_EQ(range.first, (TileIndex{2, 0, 1}));
    EXPECT_EQ(range.last, (TileIndex{3, 0, 1}));
    // Far outside: clamped to the grid.
    const TileRange clamped = tileRange(geodetic, {-500, 100}, {500, -100}, CoordinateSystem(), 0);
    EXPECT_EQ(clamped.first, (TileIndex{0, 0, 0}));
    EXPECT_EQ(clamped.last, (TileIndex{1, 0, 0}));
    // The first corner is the lower one: it falls in row 1 and the second in row 0, so the rows
    // would run backwards.
    EXPECT_THROW(tileRange(geodetic, {0, -45}, {90, 45}, CoordinateSystem(), 1), std::runtime_error);
    // From geographic corners into the web Mercator grid.
    const TileRange mercator = tileRange(TileGrid(TileGridWebMercator), {0.1, 0.1}, {179, -80}, geodetic.crs, 1);
    // At level 1, 0.1 degrees north is only about 0.0006 of a tile above the equator, and the
    // range still starts at row 1.
    EXPECT_EQ(mercator.first, (TileIndex{1, 1, 1}));
    EXPECT_EQ(mercator.last, (TileIndex{1, 1, 1}));
    const TileRange inside = clampedTileRange(geodetic, {-1000, 1000}, {1000, -1000}, geodetic, 0);
    EXPECT_EQ(inside.last, (TileIndex{1, 0, 0}));

    std::vector<TileIndex> tiles{{5, 1, 2}, {0, 0, 3}, {2, 1, 2}};
    sortTiles(tiles);
    // The level decides before the column, so the level 3 tile comes last.
    EXPECT_EQ(tiles, (std::vector<TileIndex>{{2, 1, 2}, {5, 1, 2}, {0, 0, 3}}));
}

TEST(TileLruCache, EvictsTheLeastRecentlyUsedWithinTheWeight) {
    const TileKey A{1, 0, 0}, B{2, 0, 0}, C{3, 0, 0};
    TileLruCache<std::string> cache(2);
    cache.put(A, "a", 1);
    cache.put(B, "b", 1);
    // Reading A makes it the newest, so B goes when C would raise the total to 3.
    EXPECT_EQ(cache.get(A), "a");
    cache.put(C, "c", 1);
    EXPECT_FALSE(cache.contains(B));
    EXPECT_TRUE(cache.contains(A));

    // find does not refresh: A goes first now.
    TileLruCache<std::string> second(2);
    second.put(A, "a", 1);
    second.put(B, "b", 1);
    second.find(A)->second.value = "filled";
    second.put(C, "c", 1);
    EXPECT_FALSE(second.contains(A));
    EXPECT_EQ(second.get(B), "b");
    EXPECT_EQ(second.get(A), "");
    EXPECT_EQ(second.size(), 2u);

    // A new weight changes the total by the difference; a weight past the capacity empties the cache.
    TileLruCache<std::string> third(10);
    third.put(A, "a", 3);
    third.put(A, "a2", 5);
    EXPECT_EQ(third.total(), 5u);
    third.put(B, "b", 11);
    EXPECT_EQ(third.size(), 0u);
    EXPECT_EQ(third.total(), 0u);

    EXPECT_TRUE((TileKey{1, 2, 3} < TileKey{1, 3, 0}));
    EXPECT_TRUE((TileKey{0, 9, 9} < TileKey{1, 2, 3}));
}
