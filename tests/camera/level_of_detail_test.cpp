#include "camera/level_of_detail.h"

#include <gtest/gtest.h>

namespace {

Calibration frame() {
    Calibration c(1, 1000, 800);
    c.f = 1000.0;
    return c;
}

}  // namespace

TEST(LevelOfDetail, DistanceIsToTheDoubledBox) {
    oriented_bbox3<double> box;
    box.center = {1, 2, 3};
    box.size = {2, 2, 2};
    EXPECT_EQ(orientedBoxDistance(box, {1, 2, 3}), 0.0);
    EXPECT_DOUBLE_EQ(orientedBoxDistance(box, {4, 2, 3}), 1.0);
    EXPECT_DOUBLE_EQ(orientedBoxDistance(box, {5, 6, 3}), std::sqrt(8.0));
}

TEST(LevelOfDetail, FarNodesStopTheWalkNearOnesRefine) {
    // The camera at the origin looks along +z with a focal length of 1000 pixels.
    const CameraTransform camera(matrix4x4<double>::identity(), frame());
    const matrix4x4<double> I = matrix4x4<double>::identity();
    struct Case {
        const char* name;
        bbox3<double> box;
        bool hasChildren, leavesOnly;
        bool use, skip;
    };
    // A 1-unit box 1000 units away spans one pixel: under 1.5 x 1 target pixel, used and not refined. At
    // 100 units it spans ten: used and refined, or refined only when leaves alone are used.
    const Case cases[] = {
        {"far", bbox3<double>({-0.5, -0.5, 999.5}, {0.5, 0.5, 1000.5}), true, false, true, true},
        {"near", bbox3<double>({-0.5, -0.5, 99.5}, {0.5, 0.5, 100.5}), true, false, true, false},
        {"near, leaves only", bbox3<double>({-0.5, -0.5, 99.5}, {0.5, 0.5, 100.5}), true, true, false, false},
        {"near leaf, leaves only", bbox3<double>({-0.5, -0.5, 99.5}, {0.5, 0.5, 100.5}), false, true, true, false},
        {"behind the camera", bbox3<double>({-0.5, -0.5, -100.5}, {0.5, 0.5, -99.5}), true, false, false, true},
        // The camera inside the grown box: never accepted by size.
        {"around the camera", bbox3<double>({-0.5, -0.5, 0.1}, {0.5, 0.5, 1.1}), true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetailDecision d = checkDetail(c.box, c.box.max.x - c.box.min.x, c.hasChildren, camera, I, 1, c.leavesOnly);
        EXPECT_EQ(d.use, c.use);
        EXPECT_EQ(d.skip, c.skip);
    }
    // A model matrix that brings the far box ten times closer makes it ten times larger on screen.
    matrix4x4<double> closer = I;
    closer(2, 3) = -900;
    const bbox3<double> far({-0.5, -0.5, 999.5}, {0.5, 0.5, 1000.5});
    EXPECT_FALSE(checkDetail(far, 1, true, camera, closer, 1, false).skip);
    EXPECT_TRUE(checkDetail(far, 1, true, camera, I, 1, false).skip);
}
