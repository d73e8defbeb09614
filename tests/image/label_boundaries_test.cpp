/*
 * Traces the borders between labels of small tiles and checks the polylines by count, point count
 * and selected coordinates. Each call fills the same output vector anew, with side flags deciding
 * which tile borders are drawn besides the inner boundaries. Tile origin, world origin and pixel
 * size together place the points.
 */
#include "image/label_boundaries.h"

#include <gtest/gtest.h>

#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;

using Lines = std::vector<std::vector<vector2<double>>>;


const vector2<double> kOrigin{0, 0}, kUnit{1, 1};

}  // namespace

TEST(LabelBoundaries, TileBorderOnlyAlongFlaggedSides) {
    const auto one = labelTile(3, 2, std::vector<uint32_t>(6, 4));
    Lines lines;
    // All four side flags are set. The closed rectangle has four corners plus the first point
    // repeated at the end, hence 5 points.
    labelBoundaryPolylines(one, lines, 15, kOrigin, kUnit, uint32_t(-1));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 5u);
    EXPECT_EQ(lines[0].front().x, lines[0].back().x);
    EXPECT_EQ(lines[0].front().y, lines[0].back().y);
    labelBoundaryPolylines(one, lines, 0, kOrigin, kUnit, uint32_t(-1));
    EXPECT_TRUE(lines.empty());

    // A vertical boundary through the whole tile; left and right borders come out only when flagged.
    const auto halves = labelTile(4, 3, {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2});
    labelBoundaryPolylines(halves, lines, 0, kOrigin, kUnit, uint32_t(-1));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 2u);
    // The labels change between columns 1 and 2, so the line lies at x = 2 and spans y = 0 to 3,
    // without points at the rows between.
    EXPECT_EQ(lines[0][0].x, 2);
    EXPECT_EQ(lines[0][0].y, 0);
    EXPECT_EQ(lines[0][1].y, 3);
    labelBoundaryPolylines(halves, lines, SideLeft | SideRight, kOrigin, kUnit, uint32_t(-1));
    EXPECT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(l.size(), 2u);
}

TEST(LabelBoundaries, JunctionsAndWorldCoordinates) {
    // Four regions meeting at the centre: two polylines turn there.
    Lines lines;
    labelBoundaryPolylines(labelTile(2, 2, {1, 2, 3, 4}), lines, 0, kOrigin, kUnit, uint32_t(-1));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_EQ(l.size(), 3u);
    // Three regions: one boundary ends at the junction.
    labelBoundaryPolylines(labelTile(2, 2, {1, 2, 3, 3}), lines, 0, kOrigin, kUnit, uint32_t(-1));
    // Three arms meet at (1, 1): one polyline passes through with 3 points, the other ends there
    // with 2. Summing avoids relying on their order.
    size_t points = 0;
    for (const auto& l : lines) points += l.size();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(points, 5u);

    auto tile = labelTile(2, 2, std::vector<uint32_t>(4, 1));
    // The tile's own corner maps to 100 + 10 * 0.5 = 105 and 200 - 20 * 0.5 = 190.
    tile.origin_x = 10;
    tile.origin_y = 20;
    labelBoundaryPolylines(tile, lines, 15, {100, 200}, {0.5, -0.5}, uint32_t(-1));
    ASSERT_EQ(lines.size(), 1u);
    bool corner = false;
    for (const auto& p : lines[0]) corner |= p.x == 105 && p.y == 190;
    EXPECT_TRUE(corner);

    typed_image<uint32_t> two(2, 2, 2);
    EXPECT_THROW(labelBoundaryPolylines(two, lines, 0, kOrigin, kUnit, 0), std::runtime_error);
}
