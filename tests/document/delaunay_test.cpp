/*
 * Tests an incremental Delaunay triangulation and the natural neighbour interpolation built on it.
 * Random points are inserted one by one and the triangles compared with those of scipy, while a
 * shared helper checks orientation and neighbour links after inserts. Small hand-made inputs cover
 * collinear starts, duplicates, points on an edge and points outside the hull. The interpolation
 * is judged by whether its weights reproduce a plane.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "document/delaunay.h"
#include "support/test_support.h"

namespace {

struct Vertex {
    float x = 0;
    float y = 0;
    // Carried through the triangulation so that a triangle can be named without relying on where
    // its vertices are stored.
    int id = 0;
};

using Triangulation = geom::Delaunay<Vertex>;

std::set<std::array<int, 3>> trianglesById(const Triangulation& t) {
    std::set<std::array<int, 3>> out;
    for (const auto& tri : t.triangles()) {
        std::array<int, 3> ids{t.vertices()[tri.v[0]].id, t.vertices()[tri.v[1]].id, t.vertices()[tri.v[2]].id};
        // Sorting makes a triangle compare equal whichever corner it starts from and whichever way
        // it winds.
        std::sort(ids.begin(), ids.end());
        out.insert(ids);
    }
    return out;
}

// Every triangle counter-clockwise, every neighbour link mutual.
void expectConsistent(const Triangulation& t) {
    const auto& tris = t.triangles();
    for (std::size_t i = 0; i < tris.size(); ++i) {
        const auto& tri = tris[i];
        const auto& a = t.vertices()[tri.v[0]];
        const auto& b = t.vertices()[tri.v[1]];
        const auto& c = t.vertices()[tri.v[2]];
        // Twice the signed area. Being above zero rules out flat triangles as well as clockwise
        // ones.
        EXPECT_GT(double(b.x - a.x) * (c.y - a.y) - double(b.y - a.y) * (c.x - a.x), 0.0) << i;
        for (int e = 0; e < 3; ++e) {
            // Edge e runs from v[e] to the next corner. The neighbour, also counter-clockwise,
            // walks the shared edge the other way, so its edge f starts where e ends. None marks
            // an edge of the hull.
            const std::uint32_t n = tri.neighbour[e];
            if (n == Triangulation::None) continue;
            const int f = tri.neighbourEdge[e];
            ASSERT_LT(n, tris.size());
            EXPECT_EQ(tris[n].neighbour[f], i);
            EXPECT_EQ(tris[n].v[f], tri.v[(e + 1) % 3]);
            EXPECT_EQ(tris[n].v[(f + 1) % 3], tri.v[e]);
        }
    }
}

}  // namespace

TEST(Delaunay, TrianglesEqualAnIndependentTriangulation) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    Triangulation t;
    std::vector<double> data;
    for (int i = 0; i < 60; ++i) {
        const Vertex v{coordinate(random), coordinate(random), i};
        // The search starts at the newest triangle, or at 0 while there is none.
        const std::uint32_t hint = t.triangles().empty() ? 0 : std::uint32_t(t.triangles().size() - 1);
        ASSERT_TRUE(t.insert(v, hint));
        // Points are passed on in insertion order, so the indices that scipy returns equal the
        // ids.
        data.push_back(v.x);
        data.push_back(v.y);
    }
    expectConsistent(t);
    const auto reference = testing_support::runPython(
        "import numpy as np\n"
        "from scipy.spatial import Delaunay\n"
        "pts = np.array(data).reshape(-1, 2)\n"
        "for s in Delaunay(pts).simplices:\n"
        "    out.extend(sorted(int(i) for i in s))\n",
        data);
    std::set<std::array<int, 3>> expected;
    for (std::size_t i = 0; i + 2 < reference.size(); i += 3)
        expected.insert({int(reference[i]), int(reference[i + 1]), int(reference[i + 2])});
    EXPECT_EQ(trianglesById(t), expected);
}

TEST(Delaunay, StartsOnceThreePointsSpanATriangleAndRefusesDuplicates) {
    Triangulation t;
    EXPECT_TRUE(t.insert({0, 0, 0}, 0));
    EXPECT_TRUE(t.insert({1, 0, 1}, 0));
    EXPECT_TRUE(t.insert({2, 0, 2}, 0));
    EXPECT_TRUE(t.triangles().empty());
    // Duplicates are refused even while the points are still on one line and no triangle exists.
    // The refused id 9 is not stored, so four vertices remain after the next insert.
    EXPECT_FALSE(t.insert({1, 0, 9}, 0));
    // The first point off the line forms a triangle with each of the two segments 0-1 and 1-2.
    EXPECT_TRUE(t.insert({1, 2, 3}, 0));
    EXPECT_EQ(t.vertices().size(), 4u);
    EXPECT_EQ(t.triangles().size(), 2u);
    expectConsistent(t);
    EXPECT_FALSE(t.insert({1, 2, 10}, 0));
    // A point on an inner edge splits both triangles.
    EXPECT_TRUE(t.insert({1.0f, 1.0f, 4}, 0));
    EXPECT_EQ(t.triangles().size(), 4u);
    expectConsistent(t);
    // Outside the hull: new triangles on every visible hull edge.
    EXPECT_TRUE(t.insert({1.0f, -3.0f, 5}, 0));
    expectConsistent(t);
    EXPECT_EQ(t.locate(Vertex{50.0f, 50.0f, 0}, 0).kind, Triangulation::Outside);
}

TEST(Delaunay, NaturalNeighbourWeightsReproduceAPlaneInsideTheHull) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(0.0f, 50.0f);
    Triangulation t;
    // The four outer corners enclose the 0 to 50 range of the other points, so the queries below
    // are inside the hull.
    std::vector<Vertex> points = {{-10, -10, 0}, {60, -10, 1}, {60, 60, 2}, {-10, 60, 3}};
    for (int i = 4; i < 40; ++i) points.push_back({coordinate(random), coordinate(random), i});
    for (const Vertex& v : points) t.insert(v, t.triangles().empty() ? 0 : std::uint32_t(t.triangles().size() - 1));
    // Natural neighbour weights reproduce linear functions exactly, so this plane gives a known
    // answer anywhere inside: at (10.3, 20.7) it is 3 + 2.575 - 10.35 = -4.775.
    auto plane = [](double x, double y) { return 3.0 + 0.25 * x - 0.5 * y; };
    geom::SibsonInterpolator<Triangulation> sibson(t);
    const std::vector<std::pair<double, double>> queries = {{10.3, 20.7}, {25.1, 25.2}, {44.4, 3.3}, {0.5, 49.5}};
    for (const auto& [qx, qy] : queries) {
        ASSERT_TRUE(sibson.computeWeights({qx, qy}));
        double sum = 0, value = 0, x = 0, y = 0;
        for (const auto& [vertex, weight] : sibson.result()) {
            EXPECT_GE(weight, 0.0);
            const Vertex& v = t.vertices()[vertex];
            sum += weight;
            value += weight * plane(v.x, v.y);
            x += weight * v.x;
            y += weight * v.y;
        }
        // The weights are not normalized; each average below divides by their sum.
        ASSERT_GT(sum, 0.0);
        EXPECT_NEAR(value / sum, plane(qx, qy), 1e-6);
        // The weighted neighbours have the query as their centre.
        EXPECT_NEAR(x / sum, qx, 1e-6);
        EXPECT_NEAR(y / sum, qy, 1e-6);
    }
    // On an inner edge (the line between two vertices' midpoint), on a vertex, outside the hull.
    const auto& tri = t.triangles()[5];
    // Picks an edge that has a triangle on its other side. If edges 0 and 1 are on the hull, edge
    // 2 must be an inner one, since a triangle among several has at least one neighbour.
    const std::uint32_t n = tri.neighbour[0] != Triangulation::None ? 0 : tri.neighbour[1] != Triangulation::None ? 1 : 2;
    const Vertex& s = t.vertices()[tri.v[n]];
    const Vertex& e = t.vertices()[tri.v[(n + 1) % 3]];
    const double mx = (double(s.x) + e.x) / 2, my = (double(s.y) + e.y) / 2;
    ASSERT_TRUE(sibson.computeWeights({mx, my}));
    double sum = 0, value = 0;
    for (const auto& [vertex, weight] : sibson.result()) {
        sum += weight;
        value += weight * plane(t.vertices()[vertex].x, t.vertices()[vertex].y);
    }
    EXPECT_NEAR(value / sum, plane(mx, my), 1e-5);
    // A query exactly on a vertex gives that vertex alone with weight 1, with no neighbours mixed
    // in.
    ASSERT_TRUE(sibson.computeWeights({double(points[7].x), double(points[7].y)}));
    ASSERT_EQ(sibson.result().size(), 1u);
    EXPECT_EQ(t.vertices()[sibson.result()[0].first].id, 7);
    EXPECT_EQ(sibson.result()[0].second, 1.0);
    EXPECT_FALSE(sibson.computeWeights({100.0, 100.0}));
}
