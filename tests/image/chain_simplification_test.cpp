// Chains of vectorised label maps and their simplification.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/progress_callback.h"
#include "geom/chain_network.h"
#include "image/label_map_vectorisation.h"
#include "support/test_support.h"
#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;
using P = vector2<double>;



// Blobs with holes, a narrow gap and speckle over a background, vectorised in tiles.
std::vector<uint32_t> blobs(int W, int H, unsigned seed) {
    // The standard fixes this engine's sequence, and the modulo avoids the library's
    // distributions, whose results may differ between implementations. One number is drawn per
    // pixel whatever its label, so a seed gives the same speckle everywhere.
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(size_t(W * H), 1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The centres are hypot(17.2, 6.1) = 18.25 apart and the radii add up to 17.5, which
            // leaves a gap of 0.75 pixels. Later tests override earlier ones: the core of radius 2
            // replaces label 3, and speckle replaces whatever is there.
            const double d1 = std::hypot(x - 14.3, y - 12.1), d2 = std::hypot(x - 31.5, y - 18.2);
            uint32_t l = 1;
            if (d1 < 10 && d1 > 3.5) l = 2;
            if (d2 < 7.5) l = 3;
            if (d2 < 2) l = 4;
            if (rng() % 40 == 0) l = 5;
            v[size_t(y * W + x)] = l;
        }
    return v;
}

// Adds the map in 16-pixel tiles row by row, or in exactly the opposite order with backwards, so
// that one map can be merged along two different paths. Tiles at the right and bottom edges are
// cut short: a width of 40 gives 16, 16 and 8.
void vectorise(TiledDCEL& tiled, const std::vector<uint32_t>& v, int W, int H, bool backwards = false) {
    ProgressCallback progress;
    std::vector<std::pair<int, int>> origins;
    for (int y0 = 0; y0 < H; y0 += 16)
        for (int x0 = 0; x0 < W; x0 += 16) origins.emplace_back(x0, y0);
    if (backwards) std::reverse(origins.begin(), origins.end());
    for (const auto& [x0, y0] : origins)
        tiled.addLabelTile(cropTile(v, W, x0, y0, std::min(16, W - x0), std::min(16, H - y0)), progress);
}

// The faces as value and rings, each ring started at its smallest point, holes sorted: comparable
// whatever the record ids.
std::set<std::vector<std::vector<std::pair<double, double>>>> canonicalFaces(const DCEL& d) {
    // Points are compared as exact doubles, so two subdivisions match only when their coordinates
    // are equal without any tolerance.
    std::set<std::vector<std::vector<std::pair<double, double>>>> out;
    for (uint64_t f = 0; f < d.faces.size(); ++f) {
        if (!liveFace(d, f)) continue;
        std::vector<P> outer;
        std::vector<std::vector<P>> holes;
        d.facePolygons(f, outer, holes, false);
        auto ring = [](const std::vector<P>& r) {
            std::vector<std::pair<double, double>> q;
            for (const P& p : r) q.emplace_back(p.x, p.y);
            // Rotating changes the start and keeps the direction, so rings that run opposite ways
            // still differ.
            std::rotate(q.begin(), std::min_element(q.begin(), q.end()), q.end());
            return q;
        };
        // The label goes in as a one-point ring of value and 0 ahead of the outer ring, so faces
        // of equal shape with different labels stay apart.
        std::vector<std::vector<std::pair<double, double>>> face{{{d.contours[d.faces[f].contours[0]].value, 0}}, ring(outer)};
        std::vector<std::vector<std::pair<double, double>>> rest;
        for (const auto& h : holes) rest.push_back(ring(h));
        std::sort(rest.begin(), rest.end());
        face.insert(face.end(), rest.begin(), rest.end());
        out.insert(face);
    }
    return out;
}

}  // namespace

// Chains are stored in pairs, k and k + 1 with k even, that follow the same boundary in opposite
// directions.
TEST(ChainNetwork, ChainsBetweenJunctions) {
    // A lone ring: one junction at its start and one pair running once around.
    DCEL d;
    labelMapToDCEL(labelTile(1, 1, {7}), d);
    ChainNetwork ring(d);
    ring.buildChains();
    ASSERT_EQ(ring.chains.size(), 2u);
    ASSERT_EQ(ring.junctions.size(), 1u);
    EXPECT_EQ(ring.junctions[0].size(), 2u);
    // Four corners of the pixel, with the first repeated to close the ring.
    EXPECT_EQ(ring.chainPolyline(0).size(), 5u);
    // Index 2 is one past the last chain and yields an empty polyline.
    EXPECT_TRUE(ring.chainPolyline(2).empty());

    // Three regions: every boundary piece is one pair, and every chain runs junction to junction.
    labelMapToDCEL(labelTile(3, 2, {1, 2, 2, 3, 3, 3}), d);
    ChainNetwork net(d);
    net.buildChains();
    std::set<std::pair<uint64_t, uint64_t>> pieces;
    for (size_t k = 0; k < net.chains.size(); k += 2) {
        // The twin runs backwards, so its last half-edge is the reverse of this chain's first.
        const uint64_t a = net.chains[k].firstEdge, b = net.chains[k + 1].lastEdge;
        EXPECT_EQ(d.edges[a].rev, b);
        EXPECT_GE(net.vertexJunction[d.edges[a].start], 0);
        EXPECT_GE(net.vertexJunction[d.edges[net.chains[k].lastEdge].end], 0);
        // With the lower id first, a half-edge and its reverse form the same key in either order,
        // so no two pairs may begin on the same segment.
        EXPECT_TRUE(pieces.insert({std::min(a, b), std::max(a, b)}).second);
    }
    // Both totals count half-edges, since a boundary is walked by a chain and again by its twin,
    // and n points span n - 1 of them. A chain without points would make the unsigned subtraction
    // wrap.
    size_t segments = 0;
    for (uint64_t e = 0; e < d.edges.size(); ++e) segments += d.validEdge(e);
    size_t covered = 0;
    for (size_t k = 0; k < net.chains.size(); ++k) covered += net.chainPolyline(k).size() - 1;
    EXPECT_EQ(covered, segments);
}

TEST(ChainNetwork, ReplacingAChainKeepsTheSubdivisionConsistent) {
    DCEL d;
    // A staircase boundary between two labels gives a long chain between two border junctions.
    std::vector<uint32_t> v(64, 1);
    // The boundary steps through the pixel corners (1,0), (1,1), (2,1) and so on to (7,7) and
    // (8,7), 15 points in all.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) v[size_t(y * 8 + x)] = x > y ? 2 : 1;
    labelMapToDCEL(labelTile(8, 8, v), d);
    ChainNetwork net(d);
    net.buildChains();
    // Only even indexes are tried, so longest + 1 is the twin of the chain found.
    size_t longest = 0;
    for (size_t k = 0; k < net.chains.size(); k += 2)
        if (net.chainPolyline(k).size() > net.chainPolyline(longest).size()) longest = k;
    const auto before = net.chainPolyline(longest);
    ASSERT_GT(before.size(), 4u);
    // Putting the same points back must not change the count, and it keeps before valid as the old
    // polyline for the next call.
    net.replaceChain(longest, before, before);
    EXPECT_EQ(net.chainPolyline(longest).size(), before.size());
    // The two ends stay, because other chains meet at these junctions; the points between them go.
    net.replaceChain(longest, before, {before.front(), before.back()});
    const auto after = net.chainPolyline(longest);
    ASSERT_EQ(after.size(), 2u);
    // The twin was not passed in, so replaceChain has to change both directions together.
    EXPECT_EQ(net.chainPolyline(longest + 1).size(), 2u);
    EXPECT_NO_THROW(d.validate(false, true, false, false, true));
}

TEST(ChainNetwork, TopologyPreservingSimplification) {
    const int W = 48, H = 32;
    const auto v = blobs(W, H, 4);
    TiledDCEL tiled;
    vectorise(tiled, v, W, H);
    // Copied first, since the network edits tiled.dcel in place.
    DCEL original = tiled.dcel;
    ChainNetwork net(tiled.dcel);
    net.buildChains();
    std::vector<P> junctions;
    for (uint64_t id = 0; id < net.vertexJunction.size(); ++id)
        if (net.vertexJunction[id] >= 0) junctions.push_back(tiled.dcel.vertices[id]);
    const double t = 1.5;
    net.simplifyPreservingTopology(true, t);
    ASSERT_NO_THROW(tiled.dcel.validate(false, true, false, false, true));
    EXPECT_LT(liveVertices(tiled.dcel), liveVertices(original));
    // vertexJunction is indexed by vertex id and negative for vertices that are not junctions.
    // Junctions must survive, as chains end there.
    for (uint64_t id = 0; id < net.vertexJunction.size(); ++id)
        if (net.vertexJunction[id] >= 0) EXPECT_FALSE(DCEL::isInvalidPoint(tiled.dcel.vertices[id]));

    // Independent check with OGR: valid faces that do not overlap, within t of the original boundaries.
    std::vector<double> data;
    // The script reads the numbers in this order: the tolerance at index 0, the original faces
    // from index 1, then the simplified ones where those end.
    data.push_back(t);
    appendFaces(original, data, false);
    appendFaces(tiled.dcel, data, false);
    // Face counts must agree, and an overlap between two faces must stay under 1e-9. Distances are
    // taken from the vertices of each set to the boundary lines of the other, both ways, so
    // neither a dropped corner nor a kept one may lie farther off than t.
    const std::string script = std::string(kReadFacesPython) + R"PY(
t = data[0]
before, pos = read_faces(1, False)
after, pos = read_faces(pos, False)
before = [p for _, p in before]
after = [p for _, p in after]
assert len(before) == len(after)
for p in after:
    assert p.IsValid(), p.ExportToWkt()[:200]
for i in range(len(after)):
    for j in range(i + 1, len(after)):
        if after[i].Intersects(after[j]):
            assert after[i].Intersection(after[j]).GetArea() < 1e-9, (i, j)
def boundary(polys):
    m = ogr.Geometry(ogr.wkbMultiLineString)
    for p in polys:
        for k in range(p.GetGeometryCount()):
            ls = ogr.Geometry(ogr.wkbLineString)
            for x, y in p.GetGeometryRef(k).GetPoints():
                ls.AddPoint_2D(x, y)
            m.AddGeometry(ls)
    return m
for a, b in ((before, after), (after, before)):
    line = boundary(b)
    for p in a:
        for k in range(p.GetGeometryCount()):
            for x, y in p.GetGeometryRef(k).GetPoints():
                pt = ogr.Geometry(ogr.wkbPoint); pt.AddPoint_2D(x, y)
                assert pt.Distance(line) <= t + 1e-9, (x, y, pt.Distance(line))
out.append(1)
)PY";
    // The script appends 1 after its last assert, so this value shows that all of them held.
    EXPECT_EQ(testing_support::runPython(script, data), std::vector<double>{1});
}

// The 40 by 36 map makes nine tiles, merged forwards in run 0 and backwards in run 1. A
// simplification whose choices hang on the order of records would show here as a different face.
TEST(ChainNetwork, SimplificationDoesNotDependOnTheMergeOrder) {
    const int W = 40, H = 36;
    const auto v = blobs(W, H, 8);
    std::set<std::vector<std::vector<std::pair<double, double>>>> results[2];
    for (int run = 0; run < 2; ++run) {
        TiledDCEL tiled;
        vectorise(tiled, v, W, H, run == 1);
        ChainNetwork net(tiled.dcel);
        net.buildChains();
        net.simplifyPreservingTopology(true, 2.0);
        ASSERT_NO_THROW(tiled.dcel.validate(false, true, false, false, true));
        results[run] = canonicalFaces(tiled.dcel);
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(ChainNetwork, ShortcutsKeepClearOfNearbyBoundaries) {
    // A staircase of 4-pixel steps (within a tolerance of 3 of a straight line) with a one-pixel island in
    // a pocket between the staircase and that line.
    const int N = 28;
    std::vector<uint32_t> v(size_t(N * N));
    // Blocks of 4 by 4 pixels whose block coordinates add up to 6 or more get label 2. The step
    // corners lie up to 4 / sqrt(2) = 2.83 from the straight line, just inside the tolerance of 3.
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) v[size_t(y * N + x)] = x / 4 + y / 4 >= 6 ? 2 : 1;
    // The block is 14 / 4 = 3 and 10 / 4 = 2, which adds up to 5, so label 1 surrounds the island.
    v[size_t(10 * N + 14)] = 3;
    // Segments of the subdivision that cross or overlap each other.
    auto crossings = [](const DCEL& d) {
        std::vector<std::pair<P, P>> segs;
        // Taking only the half-edge with the lower id keeps each segment once.
        for (uint64_t e = 0; e < d.edges.size(); ++e)
            if (d.validEdge(e) && e < d.edges[e].rev) segs.push_back({d.vertices[d.edges[e].start], d.vertices[d.edges[e].end]});
        int count = 0;
        for (size_t i = 0; i < segs.size(); ++i)
            for (size_t j = i + 1; j < segs.size(); ++j) {
                const auto& [a, b] = segs[i];
                const auto& [c, e] = segs[j];
                auto side = [](const P& p, const P& q, const P& r) {
                    // Cross product whose sign tells the side: p (0,0), q (2,0) and r (1,1) give
                    // 2, so the result is 1. A result of 0 means that r is on the line.
                    const double t = (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
                    return (t > 0) - (t < 0);
                };
                // Each segment must have its ends strictly on opposite sides of the other. A
                // shared end point gives a product of 0, so neighbours along a chain are not
                // counted.
                if (side(a, b, c) * side(a, b, e) < 0 && side(c, e, a) * side(c, e, b) < 0) ++count;
            }
        return count;
    };
    // Each mode gets its own subdivision, because simplifying changes it in place.
    for (bool keepTopology : {true, false}) {
        DCEL d;
        labelMapToDCEL(labelTile(N, N, v), d);
        ChainNetwork net(d);
        net.buildChains();
        if (keepTopology)
            net.simplifyPreservingTopology(true, 3.0);
        else
            net.simplifyIndependent(3.0);
        if (keepTopology) {
            ASSERT_NO_THROW(d.validate(false, true, false, false, true));
            EXPECT_EQ(crossings(d), 0);
        } else {
            // Straightened on its own, the staircase runs across the island.
            EXPECT_GT(crossings(d), 0);

        }
    }
}
