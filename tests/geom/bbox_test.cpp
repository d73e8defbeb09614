/*
 * Checks axis-aligned and oriented boxes against small examples worked out by hand. One test grows
 * a 2D and a 3D box point by point and compares the bounds, and the other rotates a box and checks
 * two opposite corners and the mean of its corners.
 */
#include "geom/bbox.h"
#include "geom/oriented_bbox.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(BoundingBox, EmptyUntilAPointIsAdded) {
    bbox2<double> box;
    EXPECT_TRUE(box.isEmpty());
    box.add({3.0, -1.0});
    EXPECT_FALSE(box.isEmpty());
    EXPECT_EQ(box, bbox2<double>(3.0, -1.0, 3.0, -1.0));
    box.add({-2.0, 4.0});
    EXPECT_EQ(box, bbox2<double>(-2.0, -1.0, 3.0, 4.0));
    EXPECT_TRUE(box.contains({3.0, 4.0}));
    EXPECT_FALSE(box.contains({3.0, 4.5}));
    // The boxes share only the point (3, 4), so touching counts as intersecting.
    EXPECT_TRUE(box.intersects(bbox2<double>(3.0, 4.0, 9.0, 9.0)));
    EXPECT_FALSE(box.intersects(bbox2<double>(3.5, 0.0, 9.0, 9.0)));

    bbox3<double> cube;
    EXPECT_TRUE(cube.isEmpty());
    cube.add({1.0, 2.0, 3.0});
    cube.add({0.0, 5.0, -1.0});
    EXPECT_EQ(cube.min, vector3<double>(0.0, 2.0, -1.0));
    EXPECT_EQ(cube.max, vector3<double>(1.0, 5.0, 3.0));
}

TEST(OrientedBox, CornersFollowTheBoxAxes) {
    oriented_bbox3<double> box;
    box.center = {10.0, 20.0, 30.0};
    box.size = {2.0, 4.0, 6.0};
    // A quarter turn about z: the box x axis points along outer y.
    box.rotation = matrix3x3<double>{{0, -1, 0, 1, 0, 0, 0, 0, 1}};
    const auto corners = box.corners();
    // The half sizes (-1, -2, -3) turn into (2, -1, -3), which added to the centre gives (12, 19,
    // 27).
    EXPECT_EQ(corners[0], vector3<double>(12.0, 19.0, 27.0));
    EXPECT_EQ(corners[7], vector3<double>(8.0, 21.0, 33.0));
    vector3<double> sum;
    for (const auto& c : corners) sum += c;
    EXPECT_EQ(sum * 0.125, box.center);
}

}  // namespace
