/*
 * Checks that a plane built from three points, or fitted to more, answers distance, height and
 * line queries and stays consistent when a matrix moves it. Construction reports failure through
 * its result and leaves a default plane, so callers must test it before they query. The last test
 * approximates a coordinate transformer by one matrix over a box and reads the error back.
 */
#include "crs/plane3.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(Plane3, ConstructionQueriesAndTransforms) {
    plane3 p;
    ASSERT_TRUE(p.fromPoints({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    // The points run counter-clockwise seen from above, yet the normal points down, so the order
    // of the points fixes the sign of later distances.
    EXPECT_EQ(p.normal(), vector3<double>(0, 0, -1));
    EXPECT_FALSE(p.fromPoints({1, 1, 1}, {1, 1, 1}, {0, 1, 0}));
    EXPECT_EQ(p, plane3());
    EXPECT_FALSE(p.fromPoints({0, 0, 0}, {1, 1, 1}, {2, 2, 2}));
    EXPECT_EQ(p, plane3());

    plane3 fitted({{0, 0, 1}, {4, 0, 1}, {0, 3, 1}, {4, 3, 1}, {2, 1, 1}});
    EXPECT_NEAR(std::fabs(fitted.c), 1.0, 1e-12);
    // The fit may give either sign of normal; multiplying by c, which is 1 or -1, cancels it and
    // leaves 3 - 1 = 2.
    EXPECT_NEAR(fitted.distance({7, 7, 3}) * fitted.c, 2.0, 1e-12);
    EXPECT_FALSE(plane3().fit(std::vector<vector3<double>>(2)));

    plane3 tilted({0, 0, 2}, {1, 0, 2.5}, {0, 1, 2});
    double z = 0;
    ASSERT_TRUE(tilted.heightAt({4, 9, 0}, z));
    // The plane rises 0.5 per unit of x from z = 2, so x = 4 gives 2 + 0.5 * 4 = 4.
    EXPECT_NEAR(z, 4.0, 1e-12);
    EXPECT_NEAR(tilted.distance(tilted.project({3, -2, 7})), 0.0, 1e-12);
    plane3 vertical({0, 0, 0}, {0, 1, 0}, {0, 0, 1});
    EXPECT_FALSE(vertical.heightAt({1, 1, 0}, z));
    vector3<double> hit;
    EXPECT_FALSE(vertical.intersectLine({1, 0, 0}, {1, 5, 5}, hit));
    ASSERT_TRUE(vertical.intersectLine({1, 0, 0}, {2, 0, 0}, hit));  // both on one side: beyond the segment
    EXPECT_NEAR(hit.x, 0.0, 1e-12);

    // A translation keeps the normal and moves d by -(n . t); a non-uniform scale keeps points on the plane.
    matrix4x4<double> T = matrix4x4<double>::identity();
    T(0, 3) = 1;
    T(1, 3) = 2;
    T(2, 3) = 3;
    plane3 moved = tilted;
    moved.transform(T);
    EXPECT_NEAR(moved.a, tilted.a, 1e-12);
    EXPECT_NEAR(moved.d, tilted.d - (tilted.a * 1 + tilted.b * 2 + tilted.c * 3), 1e-12);
    matrix4x4<double> S = matrix4x4<double>::identity();
    S(0, 0) = 3;
    S(2, 2) = 0.5;
    plane3 scaled = tilted;
    scaled.transform(S);
    for (const vector3<double>& q : {vector3<double>(1, 0, 2.5), vector3<double>(-2, 7, 1)}) {
        const vector3<double> on = tilted.project(q);
        EXPECT_NEAR(scaled.distance({3 * on.x, on.y, 0.5 * on.z}), 0.0, 1e-12);
    }
    plane3 nan;
    nan.a = NAN;
    EXPECT_NE(nan, nan);
}

TEST(Plane3, LinearTransformerIsApproximatedExactly) {
    matrix4x4<double> M = matrix4x4<double>::identity();
    M(0, 0) = 2;
    M(2, 1) = 0.3;
    M(2, 3) = 10;
    const CrsTransformer linear(M);
    oriented_bbox3<double> box;
    box.center = vector3<double>(5, 6, 7);
    box.size = vector3<double>(4, 4, 4);
    double error = -1;
    const matrix4x4<double> J = localTransformApproximation(linear, box, error);
    EXPECT_NEAR(error, 0.0, 1e-9);
    EXPECT_NEAR(J(2, 1), 0.3, 1e-6);
}
