/*
 * Takes one SelectionShape through rectangle, circle, polygon and free-form outlines in turn, so a
 * setter also has to replace what the previous outline left behind. Answers for polygons come from
 * a raster mask, which lags behind the vertices until it is rebuilt.
 */
#include "crs/selection_shape.h"

#include <gtest/gtest.h>

TEST(SelectionShape, RectanglesCirclesAndOutlines) {
    SelectionShape shape;
    EXPECT_FALSE(shape.contains({0, 0}));
    EXPECT_TRUE(shape.bounds().isEmpty());

    for (const auto& corners : {std::pair<vector2<double>, vector2<double>>{{10, 10}, {20, 20}}, {{20, 20}, {10, 10}}}) {
        shape.setRectangle(corners.first, corners.second);
        EXPECT_TRUE(shape.contains({15, 15}));
        EXPECT_FALSE(shape.contains({10, 15}));
    }
    // The bounds keep the corners in the order given: the last pass set (20, 20) first, so x0 is
    // above x1.
    EXPECT_EQ(shape.bounds().x0, 20);
    EXPECT_EQ(shape.bounds().x1, 10);

    shape.setCircle({0, 0}, 5);
    // (3, 3) is about 4.24 from the centre; a point exactly on the radius is outside.
    EXPECT_TRUE(shape.contains({3, 3}));
    EXPECT_FALSE(shape.contains({5, 0}));
    EXPECT_EQ(shape.bounds().x0, -5);
    EXPECT_EQ(shape.bounds().y1, 5);

    shape.setPolygon({{10, 10}, {30, 10}, {10, 30}});
    // The mask reaches from 0 to the largest vertex coordinate, so 30 needs 31 cells.
    EXPECT_EQ(shape.mask.width, 31u);
    EXPECT_EQ(shape.mask.height, 31u);
    EXPECT_TRUE(shape.contains({12, 12}));
    EXPECT_FALSE(shape.contains({29, 29}));
    EXPECT_FALSE(shape.contains({-1, 12}));
    // Adding a vertex changes nothing until the mask is rebuilt.
    shape.addVertex({30, 30});
    EXPECT_FALSE(shape.contains({25, 25}));
    shape.updateMask();
    shape.setPolygon({{10, 10}, {30, 10}, {30, 30}, {10, 30}});
    EXPECT_TRUE(shape.contains({25, 25}));

    shape.beginFreeForm();
    shape.updateMask();
    EXPECT_EQ(shape.mask.width, 1u);
    EXPECT_FALSE(shape.contains({0.5, 0.5}));
    EXPECT_TRUE(shape.bounds().isEmpty());
    shape.reset();
    EXPECT_FALSE(shape.contains({12, 12}));
}
