/*
 * Draws a random cloud with known axes and spreads, then checks that principalAxes recovers its
 * centre and directions, ordered by falling spread, and that it refuses two points.
 */
#include "geom/principal_axes.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

TEST(PrincipalAxes, AxesFollowTheSpreadLargestFirst) {
    // A cloud stretched most along (1, 1, 0), less along (-1, 1, 0), least along z.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    std::vector<vector3<double>> points;
    // The factor sqrt(0.5) gives both diagonal directions unit length, so 10 and 3 are the true
    // standard deviations along them.
    const double s = std::sqrt(0.5);
    for (int i = 0; i < 2000; ++i) {
        const double a = 10 * normal(random), b = 3 * normal(random), c = 0.5 * normal(random);
        points.push_back({5 + s * (a - b), -2 + s * (a + b), 1 + c});
    }
    vector3<double> centroid;
    std::array<vector3<double>, 3> axes;
    std::array<double, 3> values;
    ASSERT_TRUE(geom::principalAxes(points, centroid, axes, values));
    EXPECT_NEAR(centroid.x, 5, 0.5);
    EXPECT_NEAR(centroid.y, -2, 0.5);
    // An axis may point either way along its line, so only the absolute cosine is compared.
    EXPECT_NEAR(std::fabs(axes[0].dot({s, s, 0})), 1, 1e-3);
    EXPECT_NEAR(std::fabs(axes[1].dot({-s, s, 0})), 1, 1e-3);
    EXPECT_NEAR(std::fabs(axes[2].z), 1, 1e-3);
    EXPECT_GT(values[0], values[1]);
    EXPECT_GT(values[1], values[2]);
    // The third axis completes a right-handed frame.
    EXPECT_NEAR(axes[0].cross(axes[1]).dot(axes[2]), 1, 1e-12);

    points.resize(2);
    EXPECT_FALSE(geom::principalAxes(points, centroid, axes, values));
}
