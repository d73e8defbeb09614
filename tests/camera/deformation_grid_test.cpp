/*
 * Checks the grid of image deformation nodes that is sampled from a camera calibration, written as
 * text, read back and fitted to a calibration again. Node positions are in the units of the pixel
 * size with the origin at the image centre and y pointing up, while calibrations work in pixels
 * with y pointing down, so several expected values change sign between the two. The text carries
 * the nodes and the camera name only; image size, pixel size and focal length must be set on the
 * grid before it can be turned into a calibration.
 */
#include "camera/formats/deformation_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// The focal length of 8000 pixels matches 32 / 0.004 as used by the tests. Radial, tangential and
// b1 terms are all non-zero, so losing one of them would show in the fit.
Calibration distorted() {
    Calibration c(1, 6000, 4000);
    c.f = 8000.0;
    c.cx = 12.0;
    c.cy = -7.0;
    c.b1 = 3.0;
    c.k1 = -0.06;
    c.k2 = 0.015;
    c.p1 = 0.0003;
    c.p2 = -0.0002;
    return c;
}

TEST(DeformationGrid, NodesOfASixByFourThousandSensor) {
    DeformationGrid g;
    // The sensor measures 6000 x 0.004 = 24 by 4000 x 0.004 = 16. A tenth of the mean side 20 is
    // 2, so the step is 2, giving 24 / 2 + 1 = 13 columns and 16 / 2 + 1 = 9 rows, 117 nodes.
    ASSERT_TRUE(g.fromCalibration(distorted(), {0.004, 0.004}, 32.0, 0.01, -0.02));
    EXPECT_EQ(g.columns, 13u);
    EXPECT_EQ(g.rows, 9u);
    ASSERT_EQ(g.points.size(), 117u);
    EXPECT_EQ(g.points[0].x, -12.0);
    EXPECT_EQ(g.points[0].y, -8.0);
    // The first node is the lower left corner, which is pixel row 4000. Nodes then run along x,
    // and the next row up starts at index 13.
    EXPECT_EQ(g.nodePixel(g.points[0]), vector2<double>(0.0, 4000.0));
    EXPECT_EQ(g.points[1].x, -10.0);
    EXPECT_EQ(g.points[13].y, -6.0);

    // The step is the largest 1, 2 or 5 times a power of ten not above a tenth of the mean side.
    struct Case {
        double pixelSize;  // 1000 x 1000 pixels: a tenth of the side is 100 px
        std::uint64_t columns;
    };
    // The sides are 60, 9 and 10, their tenths 6, 0.9 and 1, and so the steps 5, 0.5 and 1. The
    // last case sits exactly on the limit and must keep step 1, not drop to 0.5.
    for (const Case& c : {Case{0.06, 13}, Case{0.009, 19}, Case{0.01, 11}}) {
        DeformationGrid s;
        ASSERT_TRUE(s.fromCalibration(Calibration(1, 1000, 1000), {c.pixelSize, c.pixelSize}, 20.0, 0.0, 0.0));
        EXPECT_EQ(s.columns, c.columns) << c.pixelSize;
    }

    // Zero sizes have no grid.
    DeformationGrid z;
    EXPECT_FALSE(z.fromCalibration(distorted(), {0.0, 0.004}, 32.0, 0.0, 0.0));
    EXPECT_FALSE(z.fromCalibration(distorted(), {0.004, 0.004}, 0.0, 0.0, 0.0));
    EXPECT_FALSE(z.fromCalibration(Calibration(1, 0, 0), {0.004, 0.004}, 32.0, 0.0, 0.0));
    EXPECT_TRUE(z.points.empty());
}

TEST(DeformationGrid, WrittenFileReadsBackAndFitsTheCalibration) {
    const Calibration c = distorted();
    DeformationGrid g;
    ASSERT_TRUE(g.fromCalibration(c, {0.004, 0.004}, 32.0, 0.01, -0.02));
    std::ostringstream out;
    ASSERT_TRUE(g.write(out, "Camera_1"));
    const std::string text = out.str();
    const std::string head =
        "file_version: 1\n\nbegin gridgroup \"Image deformation grids\"\n    enabled:     yes\n"
        "    order_index: 0\n    camera_name: \"Camera_1\"\n    description: \"Corvantis calibration grid\"\n\n"
        "    begin grid \"Image deformation grid 1\"\n        enabled:       yes\n        inverse_scale: 1.000000\n"
        "        columns:          13\n        rows:             9\n"
        "        description:   \"Created by Tavisol Corvantis\"\n\n        begin gridpoints\n"
        "               -12.0000     -8.0000";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // 51 is the length of the closing text, so the number and the literal have to change together.
    EXPECT_EQ(text.substr(text.size() - 51), "\n        end gridpoints\n    end grid\nend gridgroup\n");

    DeformationGrid back;
    back.width = 6000;
    back.height = 4000;
    back.pixelSizeX = back.pixelSizeY = 0.004;
    back.focalLength = 32.0;
    back.cx = 0.01;
    back.cy = -0.02;
    std::istringstream in(text);
    ASSERT_TRUE(back.read(in));
    EXPECT_EQ(back.cameraName, "Camera_1");
    ASSERT_EQ(back.points.size(), g.points.size());
    for (std::size_t i = 0; i < g.points.size(); ++i) {
        // Coordinates are written with four decimals, so X and Y may be off by half of the last
        // digit. The node position x falls on whole numbers here and survives exactly.
        EXPECT_NEAR(back.points[i].X, g.points[i].X, 5e-5) << i;
        EXPECT_NEAR(back.points[i].Y, g.points[i].Y, 5e-5) << i;
        EXPECT_EQ(back.points[i].x, g.points[i].x);
    }

    Calibration fitted;
    Calibration::Covariance covariance;
    // The conversion reports on standard output, which is captured so that the message can be
    // checked after the call.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(back.toCalibration(fitted, covariance));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Calibration initialized"), std::string::npos);
    // The two calibrations are compared by what they do, not by coefficients: a pixel is turned
    // into a ray by the original and projected by the fitted one, and must return within 0.05
    // pixels. The samples reach from near the borders to the middle.
    for (double s : {0.05, 0.3, 0.5, 0.7, 0.95})
        for (double t : {0.05, 0.5, 0.95}) {
            const vector2<double> px(6000.0 * s, 4000.0 * t);
            vector3<double> ray;
            vector2<double> again;
            ASSERT_TRUE(c.unproject(px, ray));
            ASSERT_TRUE(fitted.project(ray, again));
            EXPECT_LT((again - px).norm(), 0.05) << s << " " << t;
        }

    // Without nodes the grid is the ideal camera.
    DeformationGrid empty = back;
    empty.points.clear();
    Calibration ideal;
    ASSERT_TRUE(empty.toCalibration(ideal, covariance));
    // 32 / 0.004 = 8000 and 0.01 / 0.004 = 2.5. For cy the axis flips, so -0.02 / 0.004 = -5
    // becomes 5.
    EXPECT_DOUBLE_EQ(ideal.f, 8000.0);
    EXPECT_DOUBLE_EQ(ideal.cx, 2.5);
    EXPECT_DOUBLE_EQ(ideal.cy, 5.0);
    EXPECT_EQ(ideal.b1, 0.0);
    empty.pixelSizeY = 0.0;
    EXPECT_FALSE(empty.toCalibration(ideal, covariance));
}

TEST(DeformationGrid, ReaderTakesOnlyPointLinesOfTheBlock) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::size_t points;
        std::string name;
    };
    // In the first case only two lines count: those outside the block are skipped, as are the line
    // with five fields and the one with a tab, since fields are split at spaces alone. The last
    // case shows that neither numeric text nor an end line is demanded.
    const Case cases[] = {
        {"spaced name, stray lines", "# comment\r\ncamera_name: \"My camera\" x\r\n1 2 3 4\r\nbegin gridpoints\r\n"
                                     "  1 2 3 4\r\n1 2 3 4 5\r\n1\t2 3 4\r\n5 6 7 8\r\nend gridpoints\r\n9 9 9 9\r\n",
         true, 2, "My"},
        {"no block", "camera_name: \"A\"\n1 2 3 4\n", false, 0, "\"A\""},
        {"empty block", "begin gridpoints\nend gridpoints\n", false, 0, ""},
        {"text numbers", "begin gridpoints\na b c d\n", true, 1, ""},
    };
    for (const Case& c : cases) {
        DeformationGrid g;
        std::istringstream in(c.text);
        EXPECT_EQ(g.read(in), c.ok) << c.what;
        EXPECT_EQ(g.points.size(), c.points) << c.what;
        // The name ends at the first space, so "My camera" yields My. Without a point block the
        // read fails and the name still has its quotes.
        EXPECT_EQ(g.cameraName, c.name) << c.what;
    }
    DeformationGrid g;
    std::istringstream bad("begin gridpoints\n");
    bad.setstate(std::ios::failbit);
    EXPECT_FALSE(g.read(bad));

    // A file of more nodes than any grid has is refused before it is all held.
    std::string huge = "begin gridpoints\n";
    huge.reserve(9 * (DeformationGrid::kMaxPoints + 2));
    // The loop includes its upper bound, so the text has exactly one node more than the limit.
    for (std::size_t i = 0; i <= DeformationGrid::kMaxPoints; ++i) huge += "1 2 3 4\n";
    std::istringstream many(huge);
    DeformationGrid m;
    EXPECT_FALSE(m.read(many));
    // A refused file leaves no partial set of nodes behind.
    EXPECT_TRUE(m.points.empty());
}

}  // namespace
