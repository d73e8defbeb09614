// The least-squares plane against numpy's (smallest right singular vector of the centred points), its refusals,
// and picking a plane along a ray through a tie point cloud of two planes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "algorithm/matching/tie_point_services.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "support/test_support.h"

namespace {

// Checks the plane fit and the ray pick against answers known in advance. noisyPlane samples
// points around a chosen plane n·x + d = 0, and the same points go to fitPlane in memory and to a
// numpy script through a text file, so both solve one problem and their coefficients can be
// compared up to sign. The refusal test feeds degenerate sets to fitPlane and watches the output
// array. The ray test builds a detached chunk whose tie points form two grids, then calls
// pickPlaneAlongRay on them.
std::vector<vector3<double>> noisyPlane(std::mt19937& random, const std::array<double, 3>& n, double d, double noise,
                                        int count, double extent) {
    std::uniform_real_distribution<double> u(-extent, extent);
    std::normal_distribution<double> e(0, noise);
    // Two in-plane directions orthogonal to n.
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const vector3<double> N(n[0] / len, n[1] / len, n[2] / len);
    // The helper must not be parallel to N, or the cross product would be zero and the division by
    // its norm would give NaN. For the normal (1, 0, 0) the y axis is taken instead of the x axis.
    const vector3<double> helper = std::fabs(N[0]) < 0.9 ? vector3<double>(1, 0, 0) : vector3<double>(0, 1, 0);
    const vector3<double> a = N.cross(helper), b = N.cross(a);
    std::vector<vector3<double>> out;
    for (int i = 0; i < count; ++i) {
        // The normal comes in unnormalised, so the offset along the unit normal is -d / len: for
        // (1, 2, 3) and d = 40, len is 3.742 and h is about -10.69 before noise.
        const double s = u(random), t = u(random), h = -d / len + e(random);
        // The helper is in general not orthogonal to N, so a and b are shorter than one; dividing
        // by their norms makes s and t true distances within the extent.
        out.push_back(a * (s / a.norm()) + b * (t / b.norm()) + N * h);
    }
    return out;
}

}  // namespace

TEST(PlaneFit, AgreesWithNumpy) {
    // One generator runs through the cases in order, so adding or moving a case changes the points
    // of those after it.
    std::mt19937 random(5);
    struct Case {
        std::array<double, 3> normal;
        double d, noise, extent;
        int count;
    };
    // Tilted and axis planes, far from the origin, small and thin sets, noise.
    const Case cases[] = {{{0, 0, 1}, -2, 0.01, 5, 50},       {{1, 2, 3}, 40, 0.05, 10, 200},
                          {{1, 0, 0}, 1e4, 0.001, 1, 30},     {{-0.3, 0.9, 0.1}, 0, 0, 3, 3},
                          {{0.2, -0.1, 1}, 7, 0.2, 100, 1000}, {{0, 1, 1e-3}, -5, 0.02, 0.5, 12}};
    testing_support::TempDir dir;
    std::ofstream data(dir.file("points.txt"));
    std::vector<std::array<double, 4>> ours;
    // Seventeen significant digits carry a double through text unchanged; with the default six the
    // two fits would work on different points and miss the 1e-9 tolerance.
    data.precision(17);
    for (const Case& c : cases) {
        const auto points = noisyPlane(random, c.normal, c.d, c.noise, c.count, c.extent);
        std::array<double, 4> plane{};
        ASSERT_TRUE(fitPlane(points, plane));
        ours.push_back(plane);
        data << points.size() << "\n";
        for (const auto& p : points) data << p[0] << " " << p[1] << " " << p[2] << "\n";
    }
    // Closing flushes the buffered points before the script opens the file.
    data.close();
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it runs. It walks the file by the count ahead of each set, and prints one line per
    // set, in the order of the cases.
    std::ofstream(dir.file("fit.py")) << "import sys, numpy as np\n"
                                         "tokens = open(sys.argv[1]).read().split()\n"
                                         "i = 0\n"
                                         "while i < len(tokens):\n"
                                         "    n = int(tokens[i]); i += 1\n"
                                         "    P = np.array(tokens[i:i + 3 * n], dtype=float).reshape(n, 3); i += 3 * n\n"
                                         "    c = P.mean(axis=0)\n"
                                         "    normal = np.linalg.svd(P - c)[2][-1]\n"
                                         "    print(' '.join(repr(v) for v in list(normal) + [-normal.dot(c)]))\n";
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dir.file("fit.py") + " " + dir.file("points.txt"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream in(result.output);
    for (std::size_t k = 0; k < ours.size(); ++k) {
        std::array<double, 4> theirs{};
        for (double& v : theirs) ASSERT_TRUE(bool(in >> v)) << result.output;
        // A plane and its negation are the same plane, so the dot product of the two normals
        // decides the sign that is then applied to all four of numpy's coefficients.
        const double sign = ours[k][0] * theirs[0] + ours[k][1] * theirs[1] + ours[k][2] * theirs[2] < 0 ? -1 : 1;
        // The offset grows with the distance from the origin: at 1e4 the tolerance becomes 1e-5.
        // The floor of 1 keeps it from shrinking to nothing where the offset is 0.
        const double scale = std::max(1.0, std::fabs(theirs[3]));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(ours[k][i], sign * theirs[i], 1e-9) << "case " << k;
        EXPECT_NEAR(ours[k][3], sign * theirs[3], 1e-9 * scale) << "case " << k;
        EXPECT_NEAR(std::hypot(ours[k][0], ours[k][1], ours[k][2]), 1.0, 1e-12);
    }
}

TEST(PlaneFit, RefusesUndeterminedPlanesAndLeavesTheOutput) {
    // A normal of (7, 7, 7) is not of unit length, so a fit that wrote even part of its result
    // before refusing would show.
    const std::array<double, 4> untouched{7, 7, 7, 7};
    const std::vector<std::vector<vector3<double>>> cases = {
        {},
        {{0, 0, 0}, {1, 1, 1}},
        {{0, 0, 0}, {1, 2, 3}, {2, 4, 6}, {-1, -2, -3}},  // one line
        {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},                // one point
        {{0, 0, 0}, {1, 0, 0}, {0, std::nan(""), 0}},
        {{0, 0, 0}, {1, 0, 0}, {0, INFINITY, 0}}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::array<double, 4> plane = untouched;
        EXPECT_FALSE(fitPlane(cases[k], plane)) << "case " << k;
        EXPECT_EQ(plane, untouched) << "case " << k;
    }
}

TEST(PlaneFit, PickPlaneAlongRayTakesThePlaneTheRayHits) {
    // A floor z = 0 under x < 0 and a wall x = 20 (points on it with z in [0, 10]); a ray from above down to
    // the floor picks the floor, one aimed at the wall picks the wall.
    const auto chunk = Chunk::createDetached();
    const auto frame = chunk->addFrame();
    auto tp = std::make_shared<TiePoints>();
    frame->setTiePoints(tp);
    auto points = std::make_shared<TiePoints::Points>();
    uint32_t track = 0;
    const auto add = [&](double x, double y, double z) {
        TiePoints::Point p;
        p.coord[0] = float(x);
        p.coord[1] = float(y);
        p.coord[2] = float(z);
        p.coord[3] = 1;
        // Track ids run on in the order of insertion, so each point has its own.
        p.track_id = track++;
        p.flags = tie_point_flags::Valid;
        points->records.push_back(p);
    };
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) {
            // The floor covers x from -20 to -1 and y from -10 to 9; the wall below shares the y
            // range and rises to z = 9.5.
            add(-20 + i, -10 + j, 0);
            add(20, -10 + j, 0.5 * i);
        }
    tp->setPoints(points);
    std::array<double, 4> plane{};
    ASSERT_TRUE(pickPlaneAlongRay(tp, {-10, 0, 30}, {-10, 0, 0}, plane));
    EXPECT_NEAR(std::fabs(plane[2]), 1, 1e-6);
    EXPECT_NEAR(plane[3], 0, 1e-5);
    // The second argument is a point on the ray, not its end: the wall lies 19 units beyond (1, 0,
    // 5).
    ASSERT_TRUE(pickPlaneAlongRay(tp, {0, 0, 5}, {1, 0, 5}, plane));
    EXPECT_NEAR(std::fabs(plane[0]), 1, 1e-6);
    // The orientation of the returned normal is left open, so x = 20 may come back as (1, 0, 0,
    // -20) or (-1, 0, 0, 20).
    EXPECT_NEAR(std::fabs(plane[3]), 20, 1e-4);
    EXPECT_FALSE(pickPlaneAlongRay(std::make_shared<TiePoints>(), {0, 0, 5}, {1, 0, 5}, plane));
    EXPECT_FALSE(pickPlaneAlongRay(nullptr, {0, 0, 5}, {1, 0, 5}, plane));
}
