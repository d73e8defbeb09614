/*
 * Checks planar convex hulls, convexity defects, intersection of convex sets and triangle
 * predicates. Hand-worked cases pin down vertex order, orientation and behaviour on boundaries,
 * while random inputs from fixed seeds are compared with OpenCV and SciPy through embedded Python
 * scripts. Inputs and results cross that border as flat lists of doubles, so each script and the
 * C++ code around it must agree on the same layout.
 */
#include <cmath>
#include <random>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "geom/convex_hull.h"
#include "geom/convex_intersection.h"
#include "support/test_support.h"

using P2 = vector2<float>;
using V3 = vector3<double>;

TEST(ConvexHull, OrderOrientationAndSmallInputs) {
    const std::vector<P2> square = {{1, 0}, {0.5f, 0.5f}, {0, 1}, {1, 1}, {0, 0}, {0.5f, 0}};
    std::vector<P2> hull;
    convexHull(square, hull);
    // The inner point (0.5, 0.5) and the point (0.5, 0) on an edge are both dropped, and the
    // corners come out clockwise with y up.
    EXPECT_EQ(hull, (std::vector<P2>{{0, 1}, {1, 1}, {1, 0}, {0, 0}}));
    std::vector<vector2<double>> dhull;
    convexHull(std::vector<vector2<double>>{{2, 2}, {0, 0}, {2, 0}, {0, 2}}, dhull);
    EXPECT_EQ(dhull, (std::vector<vector2<double>>{{0, 2}, {2, 2}, {2, 0}, {0, 0}}));
    std::vector<uint32_t> indices;
    convexHullIndices(square, indices);
    // Indices refer to positions in the input: 2, 3, 0, 4 are (0, 1), (1, 1), (1, 0), (0, 0), the
    // same order as the hull above.
    EXPECT_EQ(indices, (std::vector<uint32_t>{2, 3, 0, 4}));

    const std::vector<P2> ccw = {{0, 0}, {1, 0}, {0, 1}};
    convexHull(ccw, hull);
    // Counter-clockwise input comes out clockwise, so the result does not depend on the input's
    // orientation.
    EXPECT_EQ(hull, (std::vector<P2>{{0, 1}, {1, 0}, {0, 0}}));
    const std::vector<P2> cw = {{0, 1}, {1, 0}, {0, 0}};
    convexHull(cw, hull);
    EXPECT_EQ(hull, cw);
    // The hull still holds the previous triangle here, so this also checks that empty input clears
    // the output.
    convexHull({}, hull);
    EXPECT_TRUE(hull.empty());

    // (5, 4) lies beyond the end of the segment, so the distance is taken to (2, 0): sqrt(3*3 +
    // 4*4) = 5.
    EXPECT_FLOAT_EQ(pointSegmentDistance({0, 0}, {2, 0}, {5, 4}).first, 5.0f);
    EXPECT_FLOAT_EQ(pointSegmentDistance({0, 0}, {2, 0}, {1, 3}).first, 3.0f);
    EXPECT_FLOAT_EQ(pointSegmentDistance({0, 0}, {2, 0}, {1, 3}).second, 2.0f);
}

TEST(ConvexHull, DefectsOfConvexAndNotchedContours) {
    std::vector<std::pair<int32_t, float>> defects;
    convexityDefects({{0, 0}, {4, 0}, {4, 4}, {0, 4}}, defects);
    EXPECT_TRUE(defects.empty());
    // The top edge pushed in to a notch of depth 2 at x = 2.
    convexityDefects({{0, 0}, {4, 0}, {4, 4}, {2, 2}, {0, 4}}, defects);
    ASSERT_EQ(defects.size(), 1u);
    // Index 3 is the notch corner (2, 2) in the input contour; the hull edge above it runs along y
    // = 4, which gives the depth of 2.
    EXPECT_EQ(defects[0].first, 3);
    EXPECT_FLOAT_EQ(defects[0].second, 2.0f);
}

TEST(ConvexHull, MatchesOpenCv) {
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> coord(-100, 100), radius(20, 100);
    // A random point cloud, then a star-shaped contour with integer corners.
    std::vector<P2> cloud;
    std::vector<double> data;
    for (int i = 0; i < 60; ++i) {
        cloud.push_back({float(coord(rng)), float(coord(rng))});
        data.push_back(cloud.back().x);
        data.push_back(cloud.back().y);
    }
    std::vector<P2> star;
    for (int i = 0; i < 40; ++i) {
        const double angle = 2 * 3.14159265358979 * i / 40, r = radius(rng);
        // Corners are rounded because the script converts the data to int32; fractions would make
        // the two sides work on different shapes.
        star.push_back({float(std::lround(r * std::cos(angle))), float(std::lround(r * std::sin(angle)))});
        data.push_back(star.back().x);
        data.push_back(star.back().y);
    }
    // The result holds the hull size, the hull's x and y pairs, the defect count, then an index
    // and a depth for each defect. OpenCV gives depths as integers in units of 1/256, hence the
    // division; defects of zero depth are left out.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np, cv2\n"
        "pts = np.array(data, dtype=np.int32).reshape(-1, 2)\n"
        "cloud, star = pts[:60], pts[60:]\n"
        "h = cv2.convexHull(cloud.reshape(-1, 1, 2)).reshape(-1, 2)\n"
        "out.append(len(h)); out.extend(h.reshape(-1).tolist())\n"
        "hi = cv2.convexHull(star.reshape(-1, 1, 2), returnPoints=False)\n"
        "d = cv2.convexityDefects(star.reshape(-1, 1, 2), hi)\n"
        "d = [] if d is None else [r for r in d.reshape(-1, 4) if r[3] > 0]\n"
        "out.append(len(d))\n"
        "for r in d: out.extend([float(r[2]), r[3] / 256.0])\n",
        data);
    ASSERT_FALSE(out.empty());
    std::vector<P2> hull;
    convexHull(cloud, hull);
    // Sets are compared because the two hulls may start at different corners or run in opposite
    // directions; the size check below catches duplicates that a set would hide.
    std::set<std::pair<float, float>> mine, theirs;
    for (const P2& p : hull) mine.insert({p.x, p.y});
    const std::size_t nh = std::size_t(out[0]);
    for (std::size_t i = 0; i < nh; ++i) theirs.insert({float(out[1 + 2 * i]), float(out[2 + 2 * i])});
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(hull.size(), nh);

    std::vector<std::pair<int32_t, float>> defects;
    convexityDefects(star, defects);
    // Skips the hull size and its coordinate pairs: with 10 hull points the defect count is at 21
    // and the first defect at 22.
    std::size_t at = 1 + 2 * nh;
    const std::size_t nd = std::size_t(out[at++]);
    std::map<int32_t, float> expected;
    for (std::size_t i = 0; i < nd; ++i, at += 2) expected[int32_t(out[at])] = float(out[at + 1]);
    ASSERT_EQ(defects.size(), expected.size());
    for (const auto& [index, depth] : defects) {
        ASSERT_TRUE(expected.count(index)) << index;
        // The tolerance is one step of OpenCV's depth resolution.
        EXPECT_NEAR(depth, expected[index], 1.0 / 256) << index;
    }
}

TEST(ConvexIntersection, CubesPolytopesAndLinprog) {
    const auto cube = [](double offset) {
        std::vector<V3> c;
        // The three low bits of i choose x, y and z, so i = 5 gives the corner (1, 0, 1) before
        // the offset.
        for (int i = 0; i < 8; ++i) c.push_back(V3((i & 1) + offset, ((i >> 1) & 1) + offset, ((i >> 2) & 1) + offset));
        return c;
    };
    EXPECT_TRUE(convexSetsIntersect(cube(0), cube(0.5)));
    EXPECT_FALSE(convexSetsIntersect(cube(0), cube(3)));
    EXPECT_EQ(supportPoint(cube(0), V3(1, 1, 1)), V3(1, 1, 1));
    EXPECT_EQ(supportPoint(cube(0), V3(1, 0, 0)), V3(1, 0, 0));  // the first of the ties

    convex_polytope box;
    buildConvexPolytope(cube(0), box);
    EXPECT_EQ(box.points.size(), 8u);
    EXPECT_EQ(box.planes.size(), 24u);  // four corner triples per face
    for (const auto& p : box.planes) {
        // A unit normal reaches a sum of 1 only along an axis; a diagonal one such as (1, 1, 1) /
        // sqrt(3) would give about 1.73.
        EXPECT_NEAR(std::abs(p[0]) + std::abs(p[1]) + std::abs(p[2]), 1.0, 1e-12);
        // Outward: the centre is inside every plane.
        EXPECT_LT(0.5 * (p[0] + p[1] + p[2]) + p[3], 0);
    }
    convex_polytope flat, shifted;
    // All four points have z = 0.5, so they span no volume and yield no planes; the overlap with
    // the box must still be found.
    buildConvexPolytope({{0.2, 0.2, 0.5}, {0.8, 0.2, 0.5}, {0.5, 0.8, 0.5}, {0.5, 0.5, 0.5}}, flat);
    EXPECT_TRUE(flat.planes.empty());
    EXPECT_TRUE(polytopesOverlap(box, flat));
    buildConvexPolytope(cube(3), shifted);
    EXPECT_FALSE(polytopesOverlap(box, shifted));

    // Random sets against a linear feasibility test of the two hulls.
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> unit(0, 1), offset(-0.8, 0.8);
    std::vector<std::pair<std::vector<V3>, std::vector<V3>>> cases;
    std::vector<double> data;
    for (int c = 0; c < 60; ++c) {
        std::vector<V3> a, b;
        const V3 shift(offset(rng), offset(rng), offset(rng));
        for (int i = 0; i < 6; ++i) a.push_back(V3(unit(rng), unit(rng), unit(rng)));
        for (int i = 0; i < 5; ++i) b.push_back(V3(unit(rng), unit(rng), unit(rng)) + shift);
        // Each case adds 6 + 5 points, a before b, which is what the script's reshape to 11 rows
        // and its split at 6 rely on.
        for (const auto* set : {&a, &b})
            for (const V3& p : *set) data.insert(data.end(), {p.x, p.y, p.z});
        cases.push_back({a, b});
    }
    // The hulls meet exactly when non-negative weights, summing to 1 on each side, produce the
    // same point. That makes three coordinate equations and two sums; status 0 means such weights
    // were found.
    const std::vector<double> feasible = testing_support::runPython(
        "import numpy as np\nfrom scipy.optimize import linprog\n"
        "v = np.array(data).reshape(-1, 11, 3)\n"
        "for s in v:\n"
        "    A, B = s[:6], s[6:]\n"
        "    eq = np.zeros((5, 11)); eq[:3, :6] = A.T; eq[:3, 6:] = -B.T; eq[3, :6] = 1; eq[4, 6:] = 1\n"
        "    r = linprog(np.zeros(11), A_eq=eq, b_eq=[0, 0, 0, 1, 1], bounds=(0, None), method='highs')\n"
        "    out.append(1.0 if r.status == 0 else 0.0)\n",
        data);
    ASSERT_EQ(feasible.size(), cases.size());
    int both = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(convexSetsIntersect(cases[i].first, cases[i].second), feasible[i] == 1.0) << i;
        both += feasible[i] == 1.0;
    }
    // Guards the random cases themselves: with nearly all of the 60 overlapping or nearly all
    // apart, agreement would prove little.
    EXPECT_GT(both, 5);
    EXPECT_LT(both, 55);
}

TEST(ConvexIntersection, TrianglePredicates) {
    using F3 = vector3<float>;
    float t, u, v;
    const F3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    // The ray runs parallel to the triangle's plane and never meets it.
    EXPECT_FALSE(rayTriangleIntersect(F3(0.2f, 0.2f, 1), F3(1, 0, 0), a, b, c, t, u, v));
    ASSERT_TRUE(rayTriangleIntersect(F3(0.2f, 0.2f, 1), F3(0, 0, 1), a, b, c, t, u, v));
    // Hits behind the origin are reported too: from z = 1 along +z, the plane z = 0 is reached at
    // t = -1.
    EXPECT_FLOAT_EQ(t, -1.0f);
    ASSERT_TRUE(rayTriangleIntersect(F3(0, 0.5f, 1), F3(0, 0, -1), a, b, c, t, u, v));
    EXPECT_FLOAT_EQ(u, 0.0f);
    // Edges belong to the triangle: 0.5 + 0.5 = 1 lies on the slanted edge and hits, while 0.6 +
    // 0.6 = 1.2 is outside.
    EXPECT_TRUE(rayTriangleIntersect(F3(0.5f, 0.5f, 1), F3(0, 0, -1), a, b, c, t, u, v));
    EXPECT_FALSE(rayTriangleIntersect(F3(0.6f, 0.6f, 1), F3(0, 0, -1), a, b, c, t, u, v));

    using D2 = vector2<double>;
    const D2 p(0.5, 0), A(0, 0), B(1, 0), C(0, 1);
    EXPECT_TRUE(pointInTriangle(p, A, B, C));
    // Swapping B and C reverses the winding; a point on an edge must be accepted either way.
    EXPECT_TRUE(pointInTriangle(p, A, C, B));
    EXPECT_FALSE(pointInTriangle(D2(0.6, 0.6), A, B, C));
    EXPECT_EQ(barycentricCoordinates(A, A, D2(3, 1), D2(-1, 2)), (std::array<float, 3>{1, 0, 0}));
    const auto w = barycentricCoordinates(vector2<float>(0.25f, 0.5f), vector2<float>(0, 0), vector2<float>(1, 0),
                                          vector2<float>(0, 1));
    // The weights follow the vertex order: the second and third equal the point's x and y here,
    // and the first is 1 - 0.25 - 0.5 = 0.25.
    EXPECT_FLOAT_EQ(w[0], 0.25f);
    EXPECT_FLOAT_EQ(w[1], 0.25f);
    EXPECT_FLOAT_EQ(w[2], 0.5f);
}
