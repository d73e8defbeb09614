/*
 * Builds Delaunay triangulations point by point and compares them with SciPy or with hand-counted
 * cases. Vertices carry a payload that identifies them independently of their storage index, which
 * lets two triangulations be compared as sets. A separate consistency check covers what such a set
 * cannot show: orientation and the links between neighbouring triangles. Each insertion takes a
 * triangle index to start from, with 0 used while no triangle exists.
 */
#include "image/measurement/triangulation_2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "support/test_support.h"

namespace {

using Face = std::array<int64_t, 3>;

// Triangles as sorted payload triples.
std::set<Face> faceSet(const Triangulation2D& t) {
    std::set<Face> faces;
    for (const auto& tri : t.triangles()) {
        Face f = {t.vertices()[tri.v[0]].payload, t.vertices()[tri.v[1]].payload, t.vertices()[tri.v[2]].payload};
        // Sorting removes the starting vertex and the winding, so equal triangles compare equal.
        std::sort(f.begin(), f.end());
        faces.insert(f);
    }
    return faces;
}

// Every triangle counter-clockwise, every neighbour link mirrored.
void expectConsistent(const Triangulation2D& t) {
    const auto& V = t.vertices();
    const auto& T = t.triangles();
    for (uint32_t i = 0; i < T.size(); ++i) {
        const auto& a = V[T[i].v[0]];
        const auto& b = V[T[i].v[1]];
        const auto& c = V[T[i].v[2]];
        // This is twice the signed area. Coordinates widen to double before subtracting, and the
        // strict comparison also rejects triangles of zero area.
        EXPECT_GT((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x), 0) << i;
        for (int k = 0; k < 3; ++k) {
            const uint32_t n = T[i].neighbour[k];
            // Hull edges have no triangle on the other side.
            if (n == Triangulation2D::kNone) continue;
            const uint32_t e = T[i].neighbourEdge[k];
            EXPECT_EQ(T[n].neighbour[e], i);
            EXPECT_EQ(T[n].neighbourEdge[e], uint32_t(k));
            // Edge k runs from v[k] to v[(k + 1) % 3]. The neighbour walks the same edge
            // backwards, so its edge starts where this one ends.
            EXPECT_EQ(T[n].v[e], T[i].v[(k + 1) % 3]);
        }
    }
}

}  // namespace

TEST(Triangulation2D, MatchesScipyDelaunay) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 100);
    Triangulation2D t;
    std::vector<double> data;
    for (int i = 0; i < 300; ++i) {
        // Braces fix the evaluation order, so x is drawn before y. The payload i equals the
        // point's row in the array SciPy receives.
        const Triangulation2D::Vertex v{u(rng), u(rng), i};
        data.insert(data.end(), {double(v.x), double(v.y)});
        // Starts from the newest triangle.
        ASSERT_TRUE(t.insert(v, t.triangles().empty() ? 0 : uint32_t(t.triangles().size() - 1)));
    }
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
from scipy.spatial import Delaunay
P = np.array(data).reshape(-1, 2)
for s in Delaunay(P).simplices:
    out.extend(sorted(int(i) for i in s))
)", data);
    std::set<Face> expected;
    for (std::size_t i = 0; i + 2 < ref.size(); i += 3) expected.insert({int64_t(ref[i]), int64_t(ref[i + 1]), int64_t(ref[i + 2])});
    // The Delaunay triangulation is unique unless four points share an empty circle, so the sets
    // can be compared directly.
    EXPECT_EQ(faceSet(t), expected);
    EXPECT_EQ(t.vertices().size(), 300u);
    expectConsistent(t);
}

TEST(Triangulation2D, EdgeCases) {
    Triangulation2D t;
    // Collinear points are only collected; the first triangle comes from the last three as they arrive.
    EXPECT_TRUE(t.insert({0, 0, 0}, 0));
    EXPECT_TRUE(t.insert({1, 0, 1}, 0));
    EXPECT_TRUE(t.insert({2, 0, 2}, 0));
    EXPECT_TRUE(t.triangles().empty());
    // Duplicates are refused even while points are only being collected.
    EXPECT_FALSE(t.insert({1, 0, 9}, 0));
    EXPECT_TRUE(t.insert({1, 2, 3}, 0));
    EXPECT_EQ(t.vertices().size(), 4u);
    // (1, 0), (2, 0) and (1, 2) form the first triangle; (0, 0) then adds the second.
    EXPECT_EQ(t.triangles().size(), 2u);
    expectConsistent(t);

    // A duplicate changes nothing; a point on the shared edge makes four triangles around it.
    Triangulation2D q;
    for (const auto& v : std::vector<Triangulation2D::Vertex>{{0, 0, 0}, {4, 0, 1}, {4, 4, 2}, {0, 4, 3}})
        ASSERT_TRUE(q.insert(v, q.triangles().empty() ? 0 : uint32_t(q.triangles().size() - 1)));
    ASSERT_EQ(q.triangles().size(), 2u);
    EXPECT_FALSE(q.insert({4, 4, 7}, 0));
    EXPECT_EQ(q.triangles().size(), 2u);
    // Without a valid start triangle, or with a NaN coordinate, nothing is inserted.
    EXPECT_FALSE(q.insert({1, 1, 8}, Triangulation2D::kNone));
    EXPECT_FALSE(q.insert({NAN, 1, 8}, 0));
    EXPECT_TRUE(q.insert({2, 2, 4}, 0));
    EXPECT_EQ(q.triangles().size(), 4u);
    // (2, 2) is the centre of the square, so whichever diagonal was chosen, each triangle must now
    // touch payload 4.
    for (const auto& tri : q.triangles())
        EXPECT_TRUE(q.vertices()[tri.v[0]].payload == 4 || q.vertices()[tri.v[1]].payload == 4 ||
                    q.vertices()[tri.v[2]].payload == 4);
    // Outside the hull: a fan over every hull edge the point sees (here two).
    EXPECT_TRUE(q.insert({8, 8, 5}, 0));
    // (8, 8) sees the right and the top side of the square: 4 + 2 = 6.
    EXPECT_EQ(q.triangles().size(), 6u);
    expectConsistent(q);
}
