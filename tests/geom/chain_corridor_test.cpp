// Separators of chains, their corridors, and simplification inside them, on small hand-built subdivisions.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "geom/chain_corridor.h"
#include "geom/chain_network.h"
#include "valued_polyline_fixture.h"

namespace {

using P = vector2<double>;

// Regions given by counter-clockwise rings (y up), each inside the unbounded face 0.
DCEL regions(const std::vector<std::vector<P>>& rings) {
    DCEL d;
    d.faces.resize(1);
    d.faces[0].empty = 1;
    for (size_t k = 0; k < rings.size(); ++k) {
        const uint64_t c = d.addContour(makePolyline(rings[k], double(k + 1), true));
        d.contours[c].value = DCEL::InvalidValue;
        d.contours[c].face = 0;
        d.faces[0].contours.push_back(c);
        d.contours[c + 1].outer = 1;
        d.contours[c + 1].face = d.faces.size();
        d.faces.emplace_back();
        d.faces.back().contours = {c + 1};
    }
    return d;
}

std::vector<P> facePoints(const DCEL& d, uint64_t face) {
    std::vector<P> outer;
    std::vector<std::vector<P>> holes;
    d.facePolygons(face, outer, holes, false);
    return outer;
}

bool has(const std::vector<P>& pts, const P& p) { return std::find(pts.begin(), pts.end(), p) != pts.end(); }

std::vector<SeparatorPoint> sep(const std::vector<P>& pts, const std::vector<int>& onChain) {
    std::vector<SeparatorPoint> s;
    for (size_t i = 0; i < pts.size(); ++i) s.push_back({pts[i].x, pts[i].y, 0, uint8_t(onChain[i])});
    return s;
}

}  // namespace

TEST(ChainCorridor, ClosedSector) {
    const P o(0, 0), east(1, 0), north(0, 1), west(-1, 0);
    struct Case {
        P a, b, x;
        bool inside;
    };
    // The sector swept counter-clockwise from a to b is closed to x.
    const Case cases[] = {
        {east, north, P(1, 1), false},  {east, north, P(-1, -1), true}, {east, north, P(2, 0), true},
        {north, east, P(1, 1), true},   {north, east, P(-1, -1), false}, {east, west, P(0, 1), false},
        {east, west, P(0, -1), true},   {east, P(3, 0), P(2, 0), true},  {east, P(3, 0), P(-2, 0), false},
        {east, P(3, 0), P(1, 1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(inClosedSector(o, c.a, c.b, c.x), c.inside) << c.x.x << ' ' << c.x.y;
}

TEST(ChainCorridor, ShortcutsStayBetweenTheSeparators) {
    // A chain bulging up between two separators that run below and above it.
    const std::vector<P> chain{P(0, 0), P(2, 1), P(4, 0)};
    const auto below = sep({P(0, 0), P(2, -1), P(4, 0)}, {1, 0, 1});
    const auto above = sep({P(4, 0), P(2, 3), P(0, 0)}, {1, 0, 1});
    ChainCorridor corridor(below, above, chain);
    EXPECT_TRUE(corridor.canShortcut(chain[0], chain[2], 0, 2));
    // The separator below touches the straight line: passing its vertex is allowed only on the chain's side.
    const auto touching = sep({P(0, 0), P(2, 0), P(4, 0)}, {1, 0, 1});
    EXPECT_FALSE(ChainCorridor(touching, above, chain).canShortcut(chain[0], chain[2], 0, 2));
    const auto onChain = sep({P(0, 0), P(2, 0), P(4, 0)}, {1, 1, 1});
    EXPECT_TRUE(ChainCorridor(onChain, above, chain).canShortcut(chain[0], chain[2], 0, 2));
    // An empty separator refuses everything.
    EXPECT_FALSE(ChainCorridor({}, above, chain).canShortcut(chain[0], chain[2], 0, 2));
}

TEST(ChainNetwork, SeparatorsOfASquareRegion) {
    // One ring with a spike into the unbounded face: the separator outside has to turn around its tip.
    DCEL d = regions({{P(0, 0), P(4, 0), P(4, 2), P(9, 3), P(4, 4), P(0, 4)}});
    ASSERT_TRUE(d.validate(false, false, false, false, false));
    ChainNetwork net(d);
    net.buildChains();
    ASSERT_EQ(net.chains.size(), 2u);
    testing::internal::CaptureStdout();
    net.buildSeparators(true);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rfind("separators built in ", 0), 0u) << log;
    EXPECT_NE(log.find(" sec\n"), std::string::npos);
    for (size_t k = 0; k < 2; ++k) {
        const auto& S = net.separators[k];
        const auto chain = net.chainPolyline(k);
        ASSERT_GE(S.size(), 2u);
        EXPECT_EQ(P(S.front().x, S.front().y), chain.front());
        EXPECT_EQ(P(S.back().x, S.back().y), chain.back());
        EXPECT_TRUE(S.front().onChain && S.back().onChain);
        // Every separator vertex is a vertex of the subdivision, and each knows the face's edge leaving it.
        for (const auto& s : S) {
            EXPECT_TRUE(has(chain, P(s.x, s.y)));
            ASSERT_LT(s.edge, d.edges.size());
            EXPECT_EQ(d.vertices[d.edges[s.edge].start], P(s.x, s.y));
        }
    }
    // The outside of the spike: the path around the ring passes its tip.
    const uint64_t outside = d.contours[d.edges[net.chains[0].firstEdge].contour].face == 0 ? 0 : 1;
    std::vector<P> around;
    for (const auto& s : net.separators[outside]) around.emplace_back(s.x, s.y);
    EXPECT_TRUE(has(around, P(9, 3)));
}

TEST(ChainNetwork, SimplificationKeepsIslandsOutside) {
    // A square whose top has a notch down to (5, 7); a tiny island sits in the notch. The notch lies within
    // the tolerance of the straight top, but cutting it off would put the island inside the square.
    const std::vector<P> notched{P(0, 0), P(10, 0), P(10, 10), P(6, 10), P(5, 7), P(4, 10), P(0, 10)};
    const std::vector<P> island{P(4.9, 9), P(5.1, 9), P(5.1, 9.2), P(4.9, 9.2)};
    for (bool withIsland : {false, true}) {
        DCEL d = withIsland ? regions({notched, island}) : regions({notched});
        ASSERT_TRUE(d.validate(false, false, false, false, false));
        ChainNetwork net(d);
        net.buildChains();
        net.buildSeparators(false);
        net.simplifyPreservingTopology(false, 3.5);
        ASSERT_TRUE(d.validate(false, true, false, false, false));
        const auto square = facePoints(d, 1);
        EXPECT_EQ(has(square, P(5, 7)), withIsland);
        EXPECT_GE(square.size(), 4u);
    }
    // Exactly collinear points go even with tolerance 0; a ring keeps at least a triangle.
    DCEL straight = regions({{P(0, 0), P(1, 0), P(2, 0), P(2, 1), P(2, 2), P(1, 2), P(0, 2), P(0, 1)}});
    ChainNetwork net(straight);
    net.buildChains();
    testing::internal::CaptureStdout();
    net.simplifyPreservingTopology(true, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("simplified in "), std::string::npos);
    EXPECT_EQ(facePoints(straight, 1).size(), 4u);
    DCEL small = regions({{P(0, 0), P(1, 0), P(1, 1), P(0, 1)}});
    ChainNetwork tiny(small);
    tiny.buildChains();
    tiny.simplifyPreservingTopology(true, 100);
    EXPECT_GE(facePoints(small, 1).size(), 3u);
    EXPECT_TRUE(small.validate(false, true, false, false, false));
}

TEST(ChainNetwork, SeparatorsReportAnInconsistentNetwork) {
    DCEL d = regions({{P(0, 0), P(4, 0), P(4, 4), P(0, 4)}});
    ChainNetwork net(d);
    net.buildChains();
    net.junctions[0].clear();
    try {
        net.buildSeparators(true);
        ADD_FAILURE() << "no error";
    } catch (const assertion_error& e) {
        EXPECT_EQ(e.subject, "722340986234");
    }
}
