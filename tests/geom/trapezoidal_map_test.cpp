// Trapezoidal decomposition: loading, construction, arrangement, point location and self-check.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "geom/orientation.h"
#include "geom/trapezoidal_map.h"
#include "support/test_support.h"

namespace {

using P = vector2<double>;
using Map = TrapezoidalMap;
using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

// Both products must be strictly negative, so touching and collinear segments do not count. For
// (0,0)-(4,0) and (2,0)-(2,3) the end (2,0) has orientation 0, the first product is 0 and the
// result is false.
bool crosses(const P& a, const P& b, const P& c, const P& d) {
    return orientation(a, b, c) * orientation(a, b, d) < 0 && orientation(c, d, a) * orientation(c, d, b) < 0;
}

// Random short segments on a small integer lattice (so that ends land on other segments and collinear
// overlaps occur), dropping any that would cross one already kept.
void randomSegments(unsigned seed, size_t count, std::vector<P>& pts, Edges& edges) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coord(0, 12), step(-3, 3);
    pts.clear();
    edges.clear();
    // The cap on tries ends the loop when the lattice is too crowded, so fewer than count edges
    // may come back. For 120 edges it allows 2400 tries.
    for (size_t tries = 0; edges.size() < count && tries < count * 20; ++tries) {
        const P a(coord(rng), coord(rng));
        const P b(a.x + step(rng), a.y + step(rng));
        if (a == b) continue;
        bool ok = true;
        for (const auto& [i, j] : edges) ok = ok && !crosses(a, b, pts[i], pts[j]);
        if (!ok) continue;
        // Each edge adds two points of its own even when an equal one is already present, so the
        // loader also gets duplicate points to merge.
        pts.push_back(a);
        pts.push_back(b);
        if (rng() % 2) edges.push_back({pts.size() - 2, pts.size() - 1});
        else edges.push_back({pts.size() - 1, pts.size() - 2});
    }
}

// The input edge hit first by a vertical ray from p towards smaller y (up) or larger y (down), by brute
// force over the input; NullSegment when the ray leaves the input. Ties (p on an edge) are not asked.
uint64_t rayHit(const std::vector<P>& pts, const Edges& edges, const P& p, bool up, double& at) {
    uint64_t best = Map::NullSegment;
    at = up ? -INFINITY : INFINITY;
    for (uint64_t j = 0; j < edges.size(); ++j) {
        P a = pts[edges[j].first], b = pts[edges[j].second];
        // Putting the left end first lets one range test on x serve edges of either direction.
        if (a.x > b.x) std::swap(a, b);
        // Vertical edges are skipped, which also keeps the division below from dividing by zero.
        if (a.x == b.x || p.x < a.x || p.x > b.x) continue;
        const double y = a.y + (b.y - a.y) * (p.x - a.x) / (b.x - a.x);
        // Strict comparisons keep the first of several edges at the same height. Where edges
        // overlap, the index returned is thus just one of the valid answers, and callers should
        // compare through linksEdge.
        if (up ? (y < p.y && y > at) : (y > p.y && y < at)) {
            at = y;
            best = j;
        }
    }
    return best;
}

// After arranging, one map segment can stand for several overlapping input edges, so membership in
// its link list is tested instead of equality of ids.
bool linksEdge(const Map& m, uint64_t segment, uint64_t edge) {
    for (const auto& l : m.segmentLinks[segment])
        if (l.id == edge) return true;
    return false;
}

// Returns an empty string when nothing is thrown. Searching that for a message finds nothing, so a
// missing assertion fails the test as well. Exceptions of other types pass through.
std::string assertionText(const std::function<void()>& f) {
    try {
        f();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "";
}

// Trapezoid shapes as point position quadruples, comparable across constructions.
std::set<std::vector<double>> shapes(const Map& m) {
    std::set<std::vector<double>> out;
    for (const auto& t : m.trapezoids) {
        const auto& tl = m.segments[t.top];
        const auto& bl = m.segments[t.bottom];
        // Trapezoid and segment ids can vary with the insertion order, so only positions are
        // stored: the left and right points, then both ends of the top and of the bottom segment.
        out.insert({m.points[t.leftPoint].x, m.points[t.leftPoint].y, m.points[t.rightPoint].x,
                    m.points[t.rightPoint].y, m.points[tl.left].x, m.points[tl.left].y, m.points[tl.right].x,
                    m.points[tl.right].y, m.points[bl.left].x, m.points[bl.left].y, m.points[bl.right].x,
                    m.points[bl.right].y});
    }
    return out;
}

}  // namespace

TEST(TrapezoidalMap, FrameAndSingleSegment) {
    Map frame;
    frame.setEdges({P(0, 0), P(1, 1)}, {});
    EXPECT_TRUE(frame.points.empty());  // no edges: nothing loaded

    Map m;
    m.buildFromEdges({P(0, 0), P(4, 2)}, {{0, 1}});
    ASSERT_TRUE(m.validate());
    EXPECT_EQ(m.trapezoids.size(), 6u);
    EXPECT_EQ(m.nodes.size(), 7u);
    std::vector<uint64_t> up, low;
    // Ids 0 to 3 belong to the frame, so the first input segment is 4 and its ends are points 4
    // and 5.
    m.segmentTrapezoids(4, up, low);
    EXPECT_EQ(up.size(), 1u);
    EXPECT_EQ(low.size(), 1u);
    // Frame: bounds enlarged by the extent plus one on every side.
    EXPECT_EQ(m.minX, -5);
    EXPECT_EQ(m.maxX, 9);
    EXPECT_EQ(m.minY, -3);
    EXPECT_EQ(m.maxY, 5);

    uint64_t n;
    // The kind of the node found tells what the query hit: a segment node or a point node means
    // the query lies exactly on that feature, a trapezoid node means it lies in the open area.
    m.locatePoint(P(2, 1), n);  // on the segment
    EXPECT_EQ(m.nodes[n].kind, Map::SegmentNode);
    m.locatePoint(P(4, 2), n);
    ASSERT_EQ(m.nodes[n].kind, Map::PointNode);
    EXPECT_EQ(m.nodes[n].id, 5u);
    // x = 9 is the right side of the frame itself, which already counts as outside and gives no
    // node.
    m.locatePoint(P(9, 0), n);
    EXPECT_EQ(n, Map::NullNode);
    m.locatePoint(P(2, 0), n);  // above (smaller y)
    ASSERT_EQ(m.nodes[n].kind, Map::TrapezoidNode);
    EXPECT_EQ(m.trapezoids[m.nodes[n].id].bottom, 4u);
    EXPECT_TRUE(m.contains(P(2, 0), n));
    std::vector<P> corners;
    m.trapezoidOutline(m.nodes[n].id, corners);
    ASSERT_EQ(corners.size(), 7u);
    EXPECT_EQ(corners[0], P(4, -3));
    EXPECT_EQ(corners[1], P(4, 2));
    EXPECT_EQ(corners[2], P(0, 0));
    EXPECT_EQ(corners[3], P(0, -3));
    // After the four corners comes their mean: x is (4 + 4 + 0 + 0) / 4 = 2 and y is (-3 + 2 + 0 -
    // 3) / 4 = -1.
    EXPECT_EQ(corners[4], P(2, -1));
    // At x = 2 the segment is at y = 1, so y = 1.5 is on its other side.
    EXPECT_FALSE(m.contains(P(2, 1.5), n));

    uint64_t first, last;
    // The query starts on the left end of the segment, hence the point node. It is steeper than
    // the segment, 5 against 0.5, and y grows downwards, so it ends in the trapezoid that has
    // segment 4 as its top.
    m.locateSegment(P(0, 0), P(1, 5), first, last);
    EXPECT_EQ(m.nodes[first].kind, Map::PointNode);
    ASSERT_EQ(m.nodes[last].kind, Map::TrapezoidNode);
    EXPECT_EQ(m.trapezoids[m.nodes[last].id].top, 4u);

    std::vector<uint64_t> left, right;
    m.pointTrapezoids(0, left, right);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(right.size(), 1u);
    m.pointTrapezoids(5, left, right);  // right end of the segment: above and below end there
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(right.size(), 1u);

    EXPECT_FALSE(m.hasNeighbour(0, 4));
    EXPECT_NE(assertionText([&] { m.hasNeighbour(Map::NullTrapezoid, 0); }).find("Null trapezoid"), std::string::npos);
}

TEST(TrapezoidalMap, RandomSegmentsLocateLikeBruteForce) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        std::vector<P> pts;
        Edges edges;
        randomSegments(seed, 120, pts, edges);
        std::set<std::vector<double>> first;
        // The geometry of the decomposition is fixed by the segments alone, while the insertion
        // order may change the ids and the search structure. Two seeds must therefore give equal
        // shapes, the first map serving as reference.
        for (uint32_t order : {7u, 1234u}) {
            Map m;
            m.seed = order;
            m.buildFromEdges(pts, edges);
            ASSERT_TRUE(m.validate()) << seed;
            if (first.empty()) first = shapes(m);
            else EXPECT_EQ(shapes(m), first) << "the decomposition depends on the insertion order";
            // Every edge is the chain of segments listed for it, in its own direction.
            for (uint64_t j = 0; j < edges.size(); ++j) {
                const auto& list = m.edgeLinks.at(j);
                ASSERT_FALSE(list.empty());
                const auto& s0 = m.segments[list.front().id];
                const auto& s1 = m.segments[list.back().id];
                // Segments run from left to right, so a reversed link starts at its right end. The
                // chain must begin at the first point of the edge and finish at its second.
                EXPECT_EQ(m.position(list.front().reversed ? s0.right : s0.left), pts[edges[j].first]);
                EXPECT_EQ(m.position(list.back().reversed ? s1.left : s1.right), pts[edges[j].second]);
            }
            std::mt19937 rng(seed * 31 + order);
            // Real coordinates practically never fall on a lattice edge, so each query is expected
            // to end in a trapezoid and rayHit need not handle ties.
            std::uniform_real_distribution<double> c(-1.0, 13.0);
            for (int q = 0; q < 300; ++q) {
                const P p(c(rng), c(rng));
                uint64_t n;
                m.locatePoint(p, n);
                ASSERT_NE(n, Map::NullNode);
                ASSERT_EQ(m.nodes[n].kind, Map::TrapezoidNode);
                const auto& t = m.trapezoids[m.nodes[n].id];
                EXPECT_TRUE(m.contains(p, n));
                double yu, yd;
                const uint64_t up = rayHit(pts, edges, p, true, yu), down = rayHit(pts, edges, p, false, yd);
                // A ray that hits nothing leaves through the frame, whose upper segment is 1 and
                // lower segment is 2.
                if (up == Map::NullSegment) EXPECT_EQ(t.top, 1u);
                else EXPECT_TRUE(linksEdge(m, t.top, up)) << p.x << ' ' << p.y;
                if (down == Map::NullSegment) EXPECT_EQ(t.bottom, 2u);
                else EXPECT_TRUE(linksEdge(m, t.bottom, down)) << p.x << ' ' << p.y;
            }
        }
    }
}

TEST(TrapezoidalMap, ArrangementSplitsAndMerges) {
    // 0: T-junction stem ending on edge 1's interior; 1 runs right to left; 2 overlaps 3 collinearly; 4 and
    // 5 join the same two points in opposite directions.
    const std::vector<P> pts{P(2, 0), P(2, 2), P(4, 2), P(0, 2), P(5, 5), P(8, 5), P(6, 5), P(10, 5),
                             P(1, 8), P(3, 9), P(3, 9)};
    const Edges edges{{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 8}};
    Map m;
    m.seed = 3;
    m.setEdges(pts, edges);
    EXPECT_EQ(m.points.size(), 4u + 10u);  // the two equal points merged on loading
    // Plain insertion gives up on this input and must leave no partial map behind. The edges are
    // then loaded afresh for construct(false), which does split and merge them.
    EXPECT_FALSE(m.insertSegments(true));
    EXPECT_TRUE(m.trapezoids.empty());
    EXPECT_TRUE(m.nodes.empty());
    m.setEdges(pts, edges);
    ASSERT_TRUE(m.construct(false));
    ASSERT_TRUE(m.validate());
    // Gives the two ends of a link in the direction of its input edge, undoing the left-to-right
    // storage of the segment.
    auto ends = [&](const Map::Link& l) {
        const auto& s = m.segments[l.id];
        return std::make_pair(m.position(l.reversed ? s.right : s.left), m.position(l.reversed ? s.left : s.right));
    };
    // Edge 1 runs from (4,2) to (0,2) and is split at (2,2). Its pieces are listed in the
    // direction of the edge, so the right-hand piece comes first and both are marked reversed.
    const auto& split = m.edgeLinks.at(1);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_TRUE(split[0].reversed && split[1].reversed);
    EXPECT_EQ(ends(split[0]), std::make_pair(P(4, 2), P(2, 2)));
    EXPECT_EQ(ends(split[1]), std::make_pair(P(2, 2), P(0, 2)));
    ASSERT_EQ(m.edgeLinks.at(2).size(), 2u);
    ASSERT_EQ(m.edgeLinks.at(3).size(), 2u);
    // Edges 2 and 3 cover 5..8 and 6..10 on the line y = 5, which gives the pieces 5..6, 6..8 and
    // 8..10. The middle one ends edge 2, starts edge 3 and so carries two links.
    const uint64_t middle = m.edgeLinks.at(2)[1].id;
    EXPECT_EQ(middle, m.edgeLinks.at(3)[0].id);
    EXPECT_EQ(m.segmentLinks[middle].size(), 2u);
    ASSERT_EQ(m.edgeLinks.at(4).size(), 1u);
    EXPECT_EQ(m.edgeLinks.at(4)[0].id, m.edgeLinks.at(5)[0].id);
    // Both edges share one segment, and only the reversed flag still tells their directions apart.
    EXPECT_NE(m.edgeLinks.at(4)[0].reversed, m.edgeLinks.at(5)[0].reversed);

    // A polygon with a vertex on another edge builds after arranging, and so does one with a repeated
    // vertex, whose zero-length edge is dropped.
    Map ring;
    EXPECT_TRUE(ring.buildFromPolygon({P(0, 0), P(4, 0), P(4, 4), P(2, 0), P(0, 4)}));
    EXPECT_TRUE(ring.validate());
    ring.setPolygon({P(0, 0), P(4, 0), P(4, 0), P(4, 4)});
    EXPECT_EQ(ring.points.size(), 4u + 3u);
    // Loading alone keeps the zero-length edge between the repeated vertices as segment 5, with
    // the same point at both ends. It goes away only in the build that follows.
    EXPECT_EQ(ring.segments[5].left, ring.segments[5].right);
    EXPECT_TRUE(ring.buildFromPolygon({P(0, 0), P(4, 0), P(4, 0), P(4, 4)}));
    EXPECT_TRUE(ring.validate());

    Map crossing;
    // These segments meet at (1,1), inside both of them. Arranging handles ends that touch and
    // overlaps, but a true crossing raises an assertion.
    crossing.setEdges({P(0, 0), P(2, 2), P(0, 2), P(2, 0)}, {{0, 1}, {2, 3}});
    EXPECT_NE(assertionText([&] { crossing.construct(false); }).find("Intersected segments"), std::string::npos);
}

TEST(TrapezoidalMap, ValidationFindsBrokenMaps) {
    std::vector<P> pts;
    Edges edges;
    randomSegments(11, 25, pts, edges);
    Map good;
    good.buildFromEdges(pts, edges);
    ASSERT_TRUE(good.validate());
    // Each case pairs a fragment of the expected message with one kind of damage. The damage must
    // trip that particular check before any other, because only the first assertion thrown is
    // seen.
    const std::vector<std::pair<const char*, std::function<void(Map&)>>> cases{
        {"Non-unique point", [](Map& m) { m.points[5].x = m.points[4].x, m.points[5].y = m.points[4].y; }},
        {"Empty segment to trapezoid link", [](Map& m) { m.trapezoids.clear(), m.nodes.clear(); for (auto& s : m.segments) s.firstUpper = s.lastLower = Map::NullTrapezoid; }},
        {"Flipped segment", [](Map& m) { std::swap(m.segments[4].left, m.segments[4].right); }},
        {"Wrong number of opposite links", [](Map& m) { m.edgeLinks.at(m.segmentLinks[4][0].id).clear(); }},
        {"Wrong neighbor link", [](Map& m) { for (auto& t : m.trapezoids) if (t.upperRight < m.trapezoids.size()) { t.upperRight = t.upperRight == 1 ? 2 : 1; break; } }},
        {"Wrong node object id", [](Map& m) { m.nodes[m.trapezoids[1].node].id = 0; }},
    };
    for (const auto& [message, breakIt] : cases) {
        // Each case works on its own copy, so the damage does not add up.
        Map m = good;
        breakIt(m);
        EXPECT_NE(assertionText([&] { m.validate(); }).find(message), std::string::npos) << message;
    }
    Map loaded;
    // Edges that are loaded but not constructed have no trapezoids yet, so validation stops at the
    // same check as in the case that clears them.
    loaded.setEdges(pts, edges);
    EXPECT_NE(assertionText([&] { loaded.validate(); }).find("Empty segment to trapezoid link"), std::string::npos);
}

TEST(TrapezoidalMap, PolygonPointLocationAgreesWithOgr) {
    // Random star-shaped rings (both orientations), and random points located in their maps: a point is
    // inside when the ring's interior lies below the top segment of its trapezoid.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> data, expected;
    for (int ring = 0; ring < 6; ++ring) {
        const int n = 5 + ring * 3;
        std::vector<P> pts;
        for (int k = 0; k < n; ++k) {
            // Odd rings turn the other way. The angles grow in equal steps around the origin with
            // radii from 2 to 5, which keeps the ring from crossing itself.
            const double a = (ring % 2 ? -1 : 1) * 2 * M_PI * k / n, r = 2 + 3 * u(rng);
            // Multiples of 1/8 are held exactly by a double, so rounding cannot distort the
            // vertices passed to either side of the comparison.
            pts.emplace_back(std::round(8 * r * std::cos(a)) / 8, std::round(8 * r * std::sin(a)) / 8);
        }
        double area = 0;
        // This is twice the signed area, but only its sign is used, to tell the direction of the
        // ring.
        for (int k = 0; k < n; ++k) area += pts[k].x * pts[(k + 1) % n].y - pts[(k + 1) % n].x * pts[k].y;
        Map m;
        ASSERT_TRUE(m.buildFromPolygon(pts));
        ASSERT_TRUE(m.validate());
        data.push_back(n);
        for (const P& p : pts) data.push_back(p.x), data.push_back(p.y);
        const int queries = 200;
        data.push_back(queries);
        for (int q = 0; q < queries; ++q) {
            const P p(-6 + 12 * u(rng), -6 + 12 * u(rng));
            uint64_t node;
            m.locatePoint(p, node);
            // A query exactly on the boundary would reach a point or segment node and stop here,
            // so the treatment of boundaries never enters the comparison.
            ASSERT_TRUE(m.validNode(node) && m.nodes[node].kind == Map::TrapezoidNode);
            const auto& t = m.trapezoids[m.nodes[node].id];
            // For the ring (0,0), (4,0), (4,4), (0,4) the area is positive. Inside it, the top
            // segment runs from (0,0) to (4,0), is not reversed, and gives true. Beyond y = 4 the
            // top is the reversed (4,4)-(0,4) and gives false. A top below 4 is a frame segment,
            // with nothing of the ring above.
            const bool inside = t.top >= 4 && (area > 0) != bool(m.segmentLinks[t.top][0].reversed);
            data.push_back(p.x), data.push_back(p.y);
            expected.push_back(inside);
        }
    }
    // The script reads data as one flat list: per ring the vertex count, the x, y pairs, the query
    // count and the query pairs. The index k % n repeats the first vertex to close the ring, and
    // one number per query is appended to out, in the order of expected.
    const std::string script = R"PY(
from osgeo import ogr
pos = 0
while pos < len(data):
    n = int(data[pos]); pos += 1
    ring = ogr.Geometry(ogr.wkbLinearRing)
    for k in range(n + 1):
        ring.AddPoint_2D(data[pos + 2 * (k % n)], data[pos + 2 * (k % n) + 1])
    pos += 2 * n
    poly = ogr.Geometry(ogr.wkbPolygon)
    poly.AddGeometry(ring)
    q = int(data[pos]); pos += 1
    for k in range(q):
        pt = ogr.Geometry(ogr.wkbPoint)
        pt.AddPoint_2D(data[pos], data[pos + 1])
        pos += 2
        out.append(1.0 if poly.Contains(pt) else 0.0)
)PY";
    EXPECT_EQ(testing_support::runPython(script, data), expected);
}
