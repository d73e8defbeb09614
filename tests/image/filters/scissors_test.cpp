#include "image/filters/scissors.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

// A dark photo with a bright axis-aligned rectangle from (20, 15) to (59, 44).
std::vector<uint8_t> rectanglePhoto(int w, int h) {
    std::vector<uint8_t> p(size_t(w * h * 3), 30);
    for (int y = 15; y < 45; ++y)
        for (int x = 20; x < 60; ++x)
            for (int c = 0; c < 3; ++c) p[size_t((y * w + x) * 3 + c)] = 200;
    return p;
}

}  // namespace

TEST(Scissors, FlatPhotoCosts) {
    std::vector<uint8_t> flat(12 * 9, 128);
    Scissors s;
    ASSERT_TRUE(s.init(flat.data(), 12, 12, 9, 1));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            EXPECT_EQ(s.magnitude(x, y), 0);
            EXPECT_EQ(s.direction(x, y), 255);
        }
    // A straight step costs 144 + 51, a diagonal one 204 + 51: six straight steps beat any detour.
    ASSERT_TRUE(s.computePaths(0, 0, 11, 8, 0, 4));
    std::vector<int32_t> path;
    ASSERT_TRUE(s.tracePath(6, 4, path));
    EXPECT_EQ(path.size(), 14u);
    ASSERT_TRUE(s.tracePath(0, 4, path));
    EXPECT_EQ(path, (std::vector<int32_t>{0, 4}));
    EXPECT_FALSE(s.computePaths(3, 0, 3, 8, 3, 4));  // one column
    EXPECT_FALSE(s.computePaths(0, 0, 5, 5, 9, 3));  // seed outside the window
    ASSERT_TRUE(s.tracePath(6, 4, path));            // the earlier search stays
    int32_t sx, sy;
    s.snap(0, 40, -3, sx, sy);
    EXPECT_EQ(sx, 12);
    EXPECT_EQ(sy, 0);
}

// The cheapest path between two points of the rectangle's outline follows the outline.
TEST(Scissors, FollowsASyntheticEdge) {
    const int w = 80, h = 60;
    const std::vector<uint8_t> photo = rectanglePhoto(w, h);
    Scissors s;
    ASSERT_TRUE(s.init(photo.data(), uint64_t(w) * 3, w, h, 3));
    int strongest = 0;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) strongest = std::max(strongest, int(s.magnitude(x, y)));
    EXPECT_EQ(strongest, 255);  // normalised to the strongest interior edge
    EXPECT_EQ(s.magnitude(0, 20), 0);

    // Seed on the top edge near the left corner; the target on the right edge: the path turns the corner.
    ASSERT_TRUE(s.computePaths(-500, -500, 500, 500, 25, 15));
    std::vector<vector2<float>> path;
    ASSERT_TRUE(s.path(59, 35, path));
    ASSERT_GE(path.size(), 30u);
    EXPECT_EQ(path.front(), vector2<float>(25, 15));
    EXPECT_EQ(path.back(), vector2<float>(59, 35));
    for (const auto& p : path) {
        const bool onTop = std::fabs(p.y - 14.5f) <= 1.0f && p.x >= 18 && p.x <= 61;
        const bool onRight = std::fabs(p.x - 59.5f) <= 1.0f && p.y >= 13 && p.y <= 46;
        EXPECT_TRUE(onTop || onRight) << p.x << "," << p.y;
    }

    // Snapping pulls a point near the edge onto it; a far point with nothing around stays.
    int32_t sx, sy;
    s.snap(10, 40, 19, sx, sy);
    EXPECT_NEAR(sy, 14.5, 1.0);
    EXPECT_EQ(sx, 40);
    s.snap(3, 5, 5, sx, sy);
    EXPECT_EQ(sx, 5);
    EXPECT_EQ(sy, 5);
    EXPECT_FALSE(s.path(100, 100, path));
    EXPECT_TRUE(path.empty());
    s.clear();
    std::vector<int32_t> none;
    EXPECT_FALSE(s.tracePath(25, 15, none));
}
