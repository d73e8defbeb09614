#include "geom/polyline_simplification.h"

#include <gtest/gtest.h>

using P = vector2<float>;

TEST(PolylineSimplification, KeepsCornersAndDropsNearPoints) {
    // Collinear points collapse to the end points.
    EXPECT_EQ(simplifyPolyline(std::vector<P>{{0, 0}, {1, 0}, {2, 0}, {5, 0}}, false, false, 0.1f),
              (std::vector<P>{{0, 0}, {5, 0}}));
    // A zig-zag of amplitude exactly eps: ties do not split.
    EXPECT_EQ(simplifyPolyline(std::vector<P>{{0, 0}, {1, 0.5f}, {2, 0}, {3, 0.5f}, {4, 0}}, false, false, 0.5f),
              (std::vector<P>{{0, 0}, {4, 0}}));
    // A closed square repeating its first point loses the repetition and its collinear points.
    const std::vector<P> square = {{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0.01f}};
    EXPECT_EQ(simplifyPolyline(square, true, false, 0.1f), (std::vector<P>{{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
    // A tolerance larger than the square leaves two points, and the outline is dropped.
    EXPECT_EQ(simplifyPolyline(square, true, false, 10.0f).size(), 2u);
    EXPECT_TRUE(simplifyOutlines({square}, 10.0f).empty());
    EXPECT_EQ(simplifyOutlines({square, {{0, 0}, {1, 0}}}, 0.1f).size(), 1u);
    // keepShape splits the first span of an outline whose ends coincide.
    const std::vector<P> loop = {{0, 0}, {1, 0.01f}, {3, 0.02f}, {1, 0.01f}, {0, 0}};
    EXPECT_EQ(simplifyPolyline(loop, false, true, 100.0f), (std::vector<P>{{0, 0}, {3, 0.02f}, {0, 0}}));
    EXPECT_EQ(simplifyPolyline(std::vector<P>{{0, 0}, {1, 1}}, true, false, 5.0f).size(), 2u);
}

TEST(PolylineSimplification, DoubleAndIntegerForms) {
    const std::vector<vector2<double>> line = {{0, 0}, {0.5, 0.8}, {2, 3}, {3, 0}};
    EXPECT_EQ(simplifyPolyline(line, false, false, 0.1).size(), 3u);
    EXPECT_EQ(simplifyPolylineInt({{0, 0}, {5, 1}, {10, 0}}, 2), (std::vector<int32_t>{0, 0, 10, 0}));
    EXPECT_EQ(simplifyPolylineInt({{0, 0}, {5, 3}, {10, 0}}, 2), (std::vector<int32_t>{0, 0, 5, 3, 10, 0}));
    EXPECT_EQ(simplifyPolylineInt({{7, 8}}, 2), (std::vector<int32_t>{7, 8}));
    EXPECT_TRUE(simplifyPolylineInt({}, 2).empty());
}
