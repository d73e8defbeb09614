/*
 * Checks the geometry, clipping, axis-fitting, rounding, memory-file and image-probe helpers, by
 * random inputs compared with references computed in Python and by hand-worked inputs for the edge
 * cases. In the random tests C++ flattens its inputs into doubles, runPython hands them to the
 * script as `data`, and what the script puts in `out` comes back as the vector `ref`. The order of
 * the values is therefore a contract between the two sides and must change in both together.
 * Output arguments such as seg, t and p are reused from call to call, so an assertion on them
 * belongs to the latest call that wrote them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/exceptions.h"
#include "image/geometry/areas_clipping.h"
#include "image/geometry/image_file_probes.h"
#include "image/image_io.h"
#include "image/geometry/memory_files.h"
#include "image/geometry/nearest_points.h"
#include "image/geometry/nice_numbers.h"
#include "image/geometry/point_statistics.h"
#include "core/zip_writer.h"
#include "support/test_support.h"

using namespace geometry;

namespace {

// Used in two roles below: as a coordinate it marks a missing vertex, and as a returned distance
// it means that nothing was found.
constexpr double kMax = std::numeric_limits<double>::max();

// Offers just the two accessors the geometry queries are called with here, so no real shape class
// is needed. Holding a vector of its own type makes it a tree, which needs C++17 for a vector of a
// type that is still incomplete.
struct FakeGeometry {
    std::vector<vector3<double>> own;
    std::vector<FakeGeometry> children;
    const std::vector<vector3<double>>& coordinates() const { return own; }
    const std::vector<FakeGeometry>& geometries() const { return children; }
};

}  // namespace

TEST(GeometryQueries, AgreeWithNumpyOnRandomCases) {
    // The fixed seed repeats the same cases on every run with one standard library; another
    // library may draw other numbers from the same engine.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5, 5);
    std::vector<double> data;
    std::vector<std::vector<vector2<double>>> lines;
    std::vector<vector2<double>> queries;
    std::vector<std::array<vector3<double>, 3>> triangles;
    // Each case adds 23 doubles: 6 vertices of 2, the query's 2 and the triangle's 9. The script
    // reshapes by the same sum, 12 + 2 + 9, so the three inserts must keep this order.
    for (int c = 0; c < 40; ++c) {
        std::vector<vector2<double>> line;
        for (int i = 0; i < 6; ++i) line.emplace_back(u(rng), u(rng));
        lines.push_back(line);
        queries.emplace_back(u(rng), u(rng));
        triangles.push_back({vector3<double>(u(rng), u(rng), u(rng)), vector3<double>(u(rng), u(rng), u(rng)),
                             vector3<double>(u(rng), u(rng), u(rng))});
        // The values are copied from the stored points, not drawn again. The order in which the
        // two u(rng) arguments are evaluated is up to the compiler, and copying keeps both sides
        // on the same points either way.
        for (const auto& p : line) data.insert(data.end(), {p.x, p.y});
        data.insert(data.end(), {queries.back().x, queries.back().y});
        for (const auto& p : triangles.back()) data.insert(data.end(), {p.x, p.y, p.z});
    }
    // Per case: closed-polyline distance, its segment, nearest-vertex distance and index, triangle area.
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
d = np.array(data).reshape(40, 12 + 2 + 9)
for row in d:
    P = row[:12].reshape(6, 2); q = row[12:14]; T = row[14:].reshape(3, 3)
    best, seg = np.inf, -1
    for i in range(6):
        A, B = P[i], P[(i + 1) % 6]
        t = np.clip(np.dot(q - A, B - A) / np.dot(B - A, B - A), 0, 1)
        dist = np.linalg.norm(q - (A + t * (B - A)))
        if dist < best: best, seg = dist, i
    dv = np.linalg.norm(P - q, axis=1)
    out.extend([best, seg, dv.min(), dv.argmin(), 0.5 * np.linalg.norm(np.cross(T[1] - T[0], T[2] - T[0]))])
)", data);
    // Five results per case. Stopping here on a short reply keeps the 5 * c + k indexing below
    // within bounds.
    ASSERT_EQ(ref.size(), 40u * 5);
    for (int c = 0; c < 40; ++c) {
        int64_t seg;
        double t;
        vector2<double> nearest;
        // The flag closes the polyline, as (i + 1) % 6 does in the script, so seg can be 5: the
        // segment from the last vertex back to the first.
        const double d = nearestPointOnPolyline(lines[c], queries[c], true, seg, t, nearest);
        EXPECT_NEAR(d, ref[5 * c], 1e-12);
        // When the nearest point is a shared vertex, two segments lie at practically the same
        // distance. The script moves on only for a strictly smaller distance, so the helper has to
        // settle such ties in the same way.
        EXPECT_EQ(seg, int64_t(ref[5 * c + 1]));
        // Measures the distance again from the returned point, which ties `nearest` to d without
        // needing a reference for the point itself.
        EXPECT_NEAR((nearest - queries[c]).norm(), d, 1e-12);
        int32_t v;
        EXPECT_NEAR(nearestVertex(lines[c], queries[c], v), ref[5 * c + 2], 1e-12);
        EXPECT_EQ(v, int32_t(ref[5 * c + 3]));
        EXPECT_NEAR(triangleArea(triangles[c][0], triangles[c][1], triangles[c][2]), ref[5 * c + 4], 1e-12);
    }
}

TEST(GeometryQueries, EmptyMissingAndClosedCases) {
    int64_t seg;
    double t;
    vector2<double> p;
    // With no vertices the distance is kMax and the outputs are still written: seg and t become -1
    // and the point is at kMax, so no value from an earlier call survives.
    EXPECT_EQ(nearestPointOnPolyline({}, {0, 0}, false, seg, t, p), kMax);
    EXPECT_EQ(seg, -1);
    EXPECT_EQ(t, -1.0);
    EXPECT_EQ(p.x, kMax);
    // A lone vertex counts as segment 0 of zero length, here at distance 5 by the 3-4-5 triangle.
    EXPECT_EQ(nearestPointOnPolyline({{3, 4}}, {0, 0}, false, seg, t, p), 5.0);
    EXPECT_EQ(seg, 0);
    // The only vertex is missing because its x is kMax, so the answer is the same as for an empty
    // polyline.
    EXPECT_EQ(nearestPointOnPolyline({{kMax, 4}}, {0, 0}, false, seg, t, p), kMax);
    EXPECT_EQ(seg, -1);
    // The closing segment only counts when the flag is set; a missing second vertex reduces a segment to its
    // first vertex.
    const std::vector<vector2<double>> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // The closing edge from (0, 10) to (0, 0) passes 1 unit from (-1, 5). While it is left out,
    // the nearest points are the corners (0, 0) and (0, 10), both sqrt(26) away, so segment 3 must
    // not be reported.
    nearestPointOnPolyline(square, {-1, 5}, false, seg, t, p);
    EXPECT_NE(seg, 3);
    nearestPointOnPolyline(square, {-1, 5}, true, seg, t, p);
    EXPECT_EQ(seg, 3);
    // Segment 0 shrinks to (0, 0), 3 units from the query, hence t = 0. Bridging the gap straight
    // to (5, 5) would give about 2.12 instead, so this also shows that missing vertices are not
    // skipped over.
    EXPECT_NEAR(nearestPointOnPolyline({{0, 0}, {NAN, 1}, {5, 5}}, {0, 3}, false, seg, t, p), 3.0, 1e-12);
    EXPECT_EQ(t, 0.0);
    int32_t v;
    // Both vertices are missing, one by kMax and one by infinity. The "none found" distance here
    // is sqrt(kMax), not the kMax of nearestPointOnPolyline, so a caller should test the index for
    // -1.
    EXPECT_EQ(nearestVertex({{kMax, 0}, {INFINITY, 1}}, {0, 0}, v), std::sqrt(kMax));
    EXPECT_EQ(v, -1);
    // Both ends coincide, so there is no length to divide by; the result is the distance to that
    // point, with t = 0.
    EXPECT_EQ(pointSegmentDistance(vector2<double>(3, 4), {0, 0}, {0, 0}, t), 5.0);
    EXPECT_EQ(t, 0.0);

    // Shapes: 5 own coordinates, then a child whose second segment is nearest: vertex 5 + 1.
    FakeGeometry g;
    // These points lie around (100, 100), far from the queries, so they only shift the numbering
    // of the child's vertices.
    for (int i = 0; i < 5; ++i) g.own.emplace_back(100.0 + i, 100.0, 0.0);
    g.children.push_back({{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}});
    int64_t vertex;
    EXPECT_NEAR(nearestPointOnGeometry(g, {1.5, 0.5}, vertex, t, p), 0.5, 1e-12);
    EXPECT_EQ(vertex, 6);
    // The nearest vertex is (1, 1), number 2 in the child, and the parent's 5 coordinates make it
    // 7.
    EXPECT_NEAR(nearestVertexOfGeometry(g, {0.9, 1.2}, v), std::hypot(0.1, 0.2), 1e-12);
    EXPECT_EQ(v, 7);

    vector2<double> at;
    // In the open square, vertex 3 has no successor, so the fraction 0.7 has no effect and the
    // vertex itself is returned. Once closed, the same index runs from (0, 10) to (0, 0), and 0.5
    // gives (0, 5). Index 4 is past the last vertex in either case.
    EXPECT_TRUE(pointOnPolyline(square, 3, false, 0.7, at));
    EXPECT_EQ(at, vector2<double>(0, 10));
    EXPECT_TRUE(pointOnPolyline(square, 3, true, 0.5, at));
    EXPECT_EQ(at, vector2<double>(0, 5));
    EXPECT_FALSE(pointOnPolyline(square, 4, true, 0.5, at));
    vector3<double> mid;
    const std::vector<vector3<double>> seg3 = {{0, 0, 0}, {2, 0, 0}};
    // The line through (0, 1, 0) runs parallel to the segment, so no single closest pair exists;
    // the segment's own midpoint is expected, not a point halfway to the line.
    EXPECT_TRUE(closestApproachToSegment(seg3, 0, {0, 1, 0}, {1, 0, 0}, false, mid));
    EXPECT_EQ(mid, vector3<double>(1, 0, 0));
    // The vertical line at x = 1, y = 1 comes closest to the segment at (1, 0, 0), its own point
    // being (1, 1, 0). The result is the middle of that pair.
    EXPECT_TRUE(closestApproachToSegment(seg3, 0, {1, 1, 1}, {0, 0, 1}, false, mid));
    EXPECT_EQ(mid, vector3<double>(1, 0.5, 0));
}

TEST(GeometryQueries, LinesAgainstBoxes) {
    // The minimum corner comes first, then the maximum corner.
    const double box[6] = {0, 0, 0, 1, 1, 1};
    struct Case {
        vector3<double> a, b;
        bool line, ray, segment;
    };
    const Case cases[] = {
        {{-3, 0.5, 0.5}, {-2, 0.5, 0.5}, true, true, false},     // segment stops short
        {{-3, 0.5, 0.5}, {-4, 0.5, 0.5}, true, false, false},    // ray points away
        {{-1, 1, 1}, {2, 1, 1}, true, true, true},               // along an edge of a face
        {{-1, 0.5, 2}, {2, 0.5, 2}, false, false, false},        // parallel, above
        {{0.5, 0.5, 0.5}, {0.6, 0.5, 0.5}, true, true, true},    // inside
    };
    // The last argument selects what a and b mean: 0 for the infinite line through both, 1 for the
    // ray from a towards b, 2 for the segment between them. Boundary contact counts as a hit.
    for (const Case& c : cases) {
        EXPECT_EQ(lineIntersectsBox(box, c.a, c.b, 0), c.line);
        EXPECT_EQ(lineIntersectsBox(box, c.a, c.b, 1), c.ray);
        EXPECT_EQ(lineIntersectsBox(box, c.a, c.b, 2), c.segment);
    }
    // A cube with sides of 2, turned 45 degrees about z. Unturned it would end at x = 6, so the
    // hit at 6.3 depends on the rotation being applied.
    oriented_bbox3<double> ob;
    ob.rotation = matrix3x3<double>::identity();
    ob.rotation(0, 0) = ob.rotation(1, 1) = std::sqrt(0.5);
    ob.rotation(0, 1) = -std::sqrt(0.5);
    ob.rotation(1, 0) = std::sqrt(0.5);
    ob.center = vector3<double>(5, 5, 0);
    ob.size = vector3<double>(2, 2, 2);
    // The diamond reaches sqrt(2) along x from its centre.
    EXPECT_TRUE(lineIntersectsBox(ob, {6.3, 5, 0}, {6.3, 6, 0}, 2));
    // The corner ends at about 6.414, so 6.5 misses. Mode 0 is the widest test, as the ray and the
    // segment are parts of that line.
    EXPECT_FALSE(lineIntersectsBox(ob, {6.5, 5, 0}, {6.5, 6, 0}, 0));
}

TEST(GeometryAreas, AreasAndClipping) {
    EXPECT_EQ(triangleArea({0, 0, 0}, {3, 0, 0}, {0, 4, 0}), 6.0);
    EXPECT_EQ(triangleArea({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), 0.0);
    // The same square listed in both directions: the area carries no sign for orientation.
    EXPECT_EQ(quadrilateralArea({0, 0}, {1, 0}, {1, 1}, {0, 1}), 1.0);
    EXPECT_EQ(quadrilateralArea({0, 0}, {0, 1}, {1, 1}, {1, 0}), 1.0);

    const bbox2<double> r(0, 0, 10, 10);
    // ea and eb are the ends expected after clipping. Rejected rows expect (0, 0) for both, and
    // the loop checks this, so a rejected segment does not keep its old ends. The oblique row
    // rises 0.5 per unit of x: it enters at y = 0 + 5 * 0.5 = 2.5 and leaves at 7.5.
    struct Case {
        vector2<double> a, b;
        bool kept;
        vector2<double> ea, eb;
    };
    const Case cases[] = {
        {{1, 1}, {1, 1}, true, {1, 1}, {1, 1}},          // inside, even when degenerate
        {{-5, 5}, {15, 5}, true, {0, 5}, {10, 5}},       // horizontal, across
        {{-5, 0}, {15, 10}, true, {0, 2.5}, {10, 7.5}},  // oblique, across
        {{3, -4}, {3, 20}, true, {3, 0}, {3, 10}},       // vertical, through
        {{-3, -4}, {-3, 20}, false, {0, 0}, {0, 0}},     // vertical, left of it
        {{-1, 1}, {1, -1}, false, {0, 0}, {0, 0}},       // touches a corner from outside
    };
    for (const Case& c : cases) {
        // Clipping rewrites its arguments in place, so it works on copies and the table stays
        // constant.
        vector2<double> a = c.a, b = c.b;
        EXPECT_EQ(clipSegmentToRect(a, b, r), c.kept) << c.a.x << "," << c.a.y;
        EXPECT_NEAR(a.x, c.ea.x, 1e-12);
        EXPECT_NEAR(a.y, c.ea.y, 1e-12);
        EXPECT_NEAR(b.x, c.eb.x, 1e-12);
        EXPECT_NEAR(b.y, c.eb.y, 1e-12);
    }
    // The path leaves through the top at (5, 10), runs outside along y = 20 and returns at (8,
    // 10). The outside stretch splits the result into two pieces, whose cut ends lie on the
    // border.
    const auto pieces = clipPolylineToRect({{1, 1}, {5, 1}, {5, 20}, {8, 20}, {8, 2}, {9, 2}}, r, false);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (std::vector<vector2<double>>{{1, 1}, {5, 1}, {5, 10}}));
    EXPECT_EQ(pieces[1], (std::vector<vector2<double>>{{8, 10}, {8, 2}, {9, 2}}));
    // The closed outline surrounds the rectangle but none of its edges enters it. Clipping treats
    // it as a line, not as a filled area, so nothing remains.
    EXPECT_TRUE(clipPolylineToRect({{-1, -1}, {11, -1}, {11, 11}, {-1, 11}}, r, true).empty());
}

TEST(PointStatistics, PrincipalAxesAndSpacingAgreeWithNumpy) {
    std::mt19937 rng(3);
    std::normal_distribution<double> nd(0, 1);
    std::vector<vector3<double>> pts;
    std::vector<vector3<float>> fpts;
    std::vector<double> data;
    for (int i = 0; i < 300; ++i) {
        // The standard deviations are 3, 1.5 and about 0.58, far enough apart that the three axes
        // keep a clear order and direction.
        const vector3<double> p(3 * nd(rng) + 1, 1.5 * nd(rng) - 2, 0.3 * nd(rng) + 0.5 * nd(rng));
        pts.push_back(p);
        fpts.emplace_back(float(p.x), float(p.y), float(p.z));
        // The script receives the coordinates after rounding to float, as estimatePointSpacing
        // sees them. fitPrincipalAxes works on the unrounded doubles, hence the looser 1e-6
        // tolerances below.
        data.insert(data.end(), {double(fpts.back().x), double(fpts.back().y), double(fpts.back().z)});
    }
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
from scipy.spatial import cKDTree
P = np.array(data).reshape(-1, 3)
c = P.mean(axis=0)
D = P - c
w, V = np.linalg.eigh(D.T @ D)
out.extend(c.tolist()); out.extend(w[::-1].tolist())
for k in (2, 1, 0): out.extend(V[:, k].tolist())
P32 = P.astype(np.float32)
d, _ = cKDTree(P32).query(P32, k=16)
d2 = (d.astype(np.float32) ** 2)
vals = np.sqrt(6.283 * d2.sum(axis=1)) / 16
out.append(float(np.sort(vals)[len(vals) // 2]))
)", data);
    // 3 centroid coordinates, 3 eigenvalues with the largest first, 9 axis components and 1
    // spacing. eigh sorts upwards, so the script reverses its order.
    ASSERT_EQ(ref.size(), 16u);
    vector3<double> c, a1, a2, a3;
    double values[3];
    ASSERT_TRUE(fitPrincipalAxes(pts.data(), pts.size(), nullptr, {}, false, c, a1, a2, a3, values));
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c[k], ref[k], 1e-6);
        // The values are eigenvalues of the summed scatter matrix, not divided by the number of
        // points. The tolerance scales with the largest of them.
        EXPECT_NEAR(values[k], ref[3 + k], 1e-6 * ref[3]);
    }
    const vector3<double> axes[3] = {a1, a2, a3};
    // An eigenvector's sign is arbitrary, so parallel unit vectors are recognised by an absolute
    // dot product of 1.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(std::fabs(axes[k].dot(vector3<double>(ref[6 + 3 * k], ref[7 + 3 * k], ref[8 + 3 * k]))), 1.0, 1e-9);
    // The handedness is not arbitrary: the three axes must form a right-handed frame.
    EXPECT_NEAR(a1.cross(a2).dot(a3), 1.0, 1e-12);
    EXPECT_NEAR(estimatePointSpacing(fpts), ref[15], 1e-4 * ref[15]);
    // Without a second point there is no neighbour to measure, and the spacing is 0.
    EXPECT_EQ(estimatePointSpacing({}), 0.0);
    EXPECT_EQ(estimatePointSpacing({{1, 2, 3}}), 0.0);
}

TEST(PointStatistics, EdgeCases) {
    vector3<double> c, a1, a2, a3;
    double v[3];
    // Collinear: spread along the line only.
    const std::vector<vector3<double>> line = {{0, 0, 0}, {1, 1, 0}, {3, 3, 0}};
    // With no spread across the line, a2 and a3 may point anywhere perpendicular to it, so only a1
    // and the vanishing second value are checked.
    ASSERT_TRUE(fitPrincipalAxes(line.data(), 3, nullptr, {}, false, c, a1, a2, a3, v));
    EXPECT_NEAR(std::fabs(a1.x), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(v[1], 0.0, 1e-12);
    // A box keeping two points fails; removing z leaves the axes of x and y.
    const std::vector<vector3<double>> plane = {{0, 0, 0}, {4, 0, 0}, {0, 1, 0}, {4, 1, 0}, {2, 0.5, 9}};
    // Only (0, 0, 0) and (0, 1, 0) lie inside; the other points have x of 2 or 4, beyond the limit
    // of 1.
    const double box[6] = {-1, -1, -1, 1, 2, 1};
    EXPECT_FALSE(fitPrincipalAxes(plane.data(), plane.size(), box, {}, false, c, a1, a2, a3, v));
    // The point at z = 9 would otherwise dominate the fit. With the z component removed, z becomes
    // the last axis and its value is 0.
    ASSERT_TRUE(fitPrincipalAxes(plane.data(), plane.size(), nullptr, {0, 0, 1}, true, c, a1, a2, a3, v));
    EXPECT_NEAR(std::fabs(a3.z), 1.0, 1e-12);
    EXPECT_NEAR(v[2], 0.0, 1e-12);
    EXPECT_FALSE(fitPrincipalAxes(std::vector<vector3<double>>(2), c, a1, a2, a3));

    // A similarity with scale 2: same rotation, same translation; w = 2 halves the translation.
    matrix4x4<double> M = matrix4x4<double>::identity();
    // A quarter turn about z with every entry doubled. Dividing out the scale turns -2 into -1 and
    // 2 into 1, while the translation of 5 stays as it is.
    M(0, 0) = 0;
    M(0, 1) = -2;
    M(1, 0) = 2;
    M(1, 1) = 0;
    M(2, 2) = 2;
    M(0, 3) = 5;
    const matrix4x4<double> R = rigidPartOfTransform(M);
    EXPECT_NEAR(R(0, 1), -1, 1e-12);
    EXPECT_NEAR(R(1, 0), 1, 1e-12);
    EXPECT_NEAR(R(2, 2), 1, 1e-12);
    EXPECT_EQ(R(0, 3), 5);
    M(3, 3) = 2;
    EXPECT_EQ(rigidPartOfTransform(M)(0, 3), 2.5);
}

TEST(NiceNumbers, Rounding) {
    struct Case {
        double x, rho, nearest, up, down;
    };
    // The expected values fit rho being the largest relative change allowed. For 1234 and 0.2 that
    // is about 247: 1000 is within reach, but 2000 is not, so rounding up needs a second digit and
    // gives 1300. Negative numbers mirror positive ones, so "up" takes -0.37 to -0.4, away from
    // zero.
    const Case cases[] = {
        {0.37, 0.2, 0.4, 0.4, 0.3}, {1234, 0.2, 1000, 1300, 1000}, {-0.37, 0.2, -0.4, -0.4, -0.3},
        {1000, 0.2, 1000, 1000, 1000}, {0, 0.2, 0, 0, 0}, {0.37, 0.01, 0.37, 0.37, 0.37}, {7.3, 0, 7.3, 7.3, 7.3},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(roundToNiceNumber(c.x, c.rho), c.nearest, 1e-12) << c.x;
        EXPECT_NEAR(roundUpToNiceNumber(c.x, c.rho), c.up, 1e-12) << c.x;
        EXPECT_NEAR(roundDownToNiceNumber(c.x, c.rho), c.down, 1e-12) << c.x;
    }
    // NaN compares unequal even to itself, so the result needs isnan.
    EXPECT_TRUE(std::isnan(roundToNiceNumber(NAN, 0.2)));
    EXPECT_EQ(roundUpToNiceNumber(INFINITY, 0.2), INFINITY);
}

TEST(MemoryFiles, FirstFileOfANameWins) {
    MemoryFileSet files;
    EXPECT_TRUE(addMemoryFile(files, "model.obj", "first"));
    EXPECT_FALSE(addMemoryFile(files, "model.obj", "second"));
    EXPECT_EQ(files["model.obj"], "first");
    // An empty name is a valid key in this set, unlike in ModelFileDestination below. The count of
    // 2 confirms that the refused file added no entry.
    EXPECT_TRUE(addMemoryFile(files, "", ""));
    EXPECT_EQ(files.size(), 2u);
}

TEST(MemoryFiles, EveryDestinationRefusesASecondFileOfOneName) {
    testing_support::TempDir dir;
    ModelFileDestination disk(dir.path());
    EXPECT_TRUE(disk.addFile("mesh.obj", "first"));
    EXPECT_FALSE(disk.addFile("mesh.obj", "second"));
    EXPECT_EQ(testing_support::readFileBytes(dir.file("mesh.obj")), "first");
    // Absolute, empty and climbing names are refused. The third name starts inside the folder but
    // resolves to ../b.obj, so looking only at the beginning would not catch it.
    for (const char* bad : {"../escape.obj", "/abs.obj", "a/../../b.obj", ""}) EXPECT_FALSE(disk.addFile(bad, "x")) << bad;
    EXPECT_FALSE(testing_support::pathExists(dir.path() + "/../escape.obj"));

    {
        ZipWriter zip;
        zip.open(dir.file("model.qlz"));
        ModelFileDestination archive(zip);
        EXPECT_TRUE(archive.addFile("mesh.obj", "first"));
        EXPECT_FALSE(archive.addFile("mesh.obj", "second"));
        EXPECT_TRUE(archive.addFile("tex.png", "t"));
        // A zip archive's directory is written at its end, so the archive must be closed before
        // Python can list it.
        zip.close();
    }
    const std::string path = dir.file("model.qlz");
    // runPython takes only doubles, so the path travels as character codes and the entry's text
    // returns the same way. A duplicate that had been stored would raise the name count from 2 to
    // 3.
    const std::vector<double> listed = testing_support::runPython(R"(
import zipfile
path = ''.join(chr(int(c)) for c in data)
with zipfile.ZipFile(path) as z:
    names = z.namelist()
    out.append(len(names))
    out.extend(ord(c) for c in z.read('mesh.obj').decode())
)", std::vector<double>(path.begin(), path.end()));
    EXPECT_EQ(listed, (std::vector<double>{2, 'f', 'i', 'r', 's', 't'}));

    MemoryFileSet files;
    ModelFileDestination memory(files);
    EXPECT_TRUE(memory.addFile("a.png", "1"));
    EXPECT_FALSE(memory.addFile("a.png", "2"));
    EXPECT_EQ(files["a.png"], "1");
}

TEST(ImageFileProbes, FormatBySignatureAndSizeFromHeader) {
    testing_support::TempDir dir;
    typed_image<uint8_t> img(7, 5, 3);
    // 7 pixels of 3 channels make the 21 bytes per row filled below.
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 21; ++x) img.row(y)[x] = uint8_t(x * y);
    img.setLayout(ChannelLayout::fromFormat(2));
    saveImage(dir.file("shot.png"), img);
    // A PNG under a JPEG name is still a PNG.
    const std::string misnamed = dir.file("shot.jpg");
    testing_support::writeFileBytes(misnamed, testing_support::readFileBytes(dir.file("shot.png")));
    EXPECT_EQ(imageFileFormat(misnamed), ImageFormatPNG);
    uint64_t w = 0, h = 0;
    EXPECT_TRUE(imageFileSize(misnamed, w, h));
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 5u);

    testing_support::writeFileBytes(dir.file("short.bin"), "abc");
    EXPECT_EQ(imageFileFormat(dir.file("short.bin")), ImageFormatNone);
    // 99 is a marker: a failed probe must leave the caller's width unchanged.
    w = h = 99;
    EXPECT_FALSE(imageFileSize(dir.file("short.bin"), w, h));
    EXPECT_EQ(w, 99u);
    // An unreadable file is an error and throws, whereas a readable file of unknown content gives
    // ImageFormatNone or false.
    EXPECT_THROW(imageFileFormat(dir.file("missing.png")), file_io_error);
    EXPECT_THROW(imageFileSize(dir.file("missing.png"), w, h), file_io_error);
}
