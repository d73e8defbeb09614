// Simplification inside chain corridors over traced elevation contours and label regions: no two
// boundaries come to cross or touch, junctions stay, and the result does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/progress_callback.h"
#include "geom/chain_network.h"
#include "geom/orientation.h"
#include "image/contour_tracing.h"
#include "image/label_map_vectorisation.h"
#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;
using P = vector2<double>;

// Strict order by x, then y. The tie-break on y lets the betweenness test below work on vertical
// segments too.
bool lexLess(const P& a, const P& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// Pairs of segments that cross, overlap, or where a vertex lies inside another segment.
int conflicts(const DCEL& d) {
    std::vector<std::pair<P, P>> segs;
    // An edge is stored as two half-edges; taking the one with the lower index lists the segment
    // once.
    for (uint64_t e = 0; e < d.edges.size(); ++e)
        if (d.validEdge(e) && e < d.edges[e].rev) segs.push_back({d.vertices[d.edges[e].start], d.vertices[d.edges[e].end]});
    // A collinear x lies between a and b when exactly one of them sorts before it: for (0,0) and
    // (0,4), the point (0,2) passes and (0,5) does not. Shared endpoints are excluded, so segments
    // that meet at a common vertex are no conflict.
    auto inside = [](const P& a, const P& b, const P& x) {
        return orientation(a, b, x) == 0 && (lexLess(a, x) != lexLess(b, x)) && !(x == a) && !(x == b);
    };
    int count = 0;
    for (size_t i = 0; i < segs.size(); ++i)
        for (size_t j = i + 1; j < segs.size(); ++j) {
            const auto& [a, b] = segs[i];
            const auto& [c, e] = segs[j];
            // Both products must be negative, so a zero orientation, where an end touches the
            // other segment's line, is left to the inside tests.
            const bool proper = orientation(a, b, c) * orientation(a, b, e) < 0 && orientation(c, e, a) * orientation(c, e, b) < 0;
            if (proper || inside(a, b, c) || inside(a, b, e) || inside(c, e, a) || inside(c, e, b)) ++count;
        }
    return count;
}

// Describes the network by coordinates and contour values instead of indices, so two results
// compare equal even if their edges are numbered differently.
std::set<std::vector<double>> geometry(const DCEL& d) {
    std::set<std::vector<double>> out;
    for (uint64_t e = 0; e < d.edges.size(); ++e)
        if (d.validEdge(e)) {
            const P& a = d.vertices[d.edges[e].start];
            const P& b = d.vertices[d.edges[e].end];
            out.insert({a.x, a.y, b.x, b.y, d.contours[d.edges[e].contour].value});
        }
    return out;
}

// Smooth hills with no-data holes: contour lines run close to each other and around holes.
std::vector<float> dem(int W, int H, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    double cx[4], cy[4], s[4];
    for (int k = 0; k < 4; ++k) cx[k] = u(rng) * W, cy[k] = u(rng) * H, s[k] = 3 + 6 * u(rng);
    std::vector<float> v(size_t(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // A gentle slope to the right plus four Gaussian hills of height 6 with spreads
            // between 3 and 9 pixels.
            double z = 0.05 * x;
            for (int k = 0; k < 4; ++k) z += 6 * std::exp(-(std::pow(x - cx[k], 2) + std::pow(y - cy[k], 2)) / (2 * s[k] * s[k]));
            // About one pixel in 60 becomes a hole. The noise is drawn only for the other pixels,
            // so changing the hole rate also shifts the random sequence for the rest of the
            // raster.
            v[size_t(y * W + x)] = rng() % 60 == 0 ? NAN : float(z + 0.3 * u(rng));
        }
    return v;
}

std::vector<uint32_t> labels(int W, int H, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(size_t(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double r = std::hypot(x - W / 2.0, y - H / 2.0);
            // Concentric rings 4 pixels wide cycle through labels 1 to 3: at r = 13, r / 4
            // truncates to 3, 3 % 3 is 0, and the label is 1 again.
            uint32_t l = 1 + uint32_t(r / 4) % 3;
            if (rng() % 25 == 0) l = 4;  // speckle: islands next to the rings
            v[size_t(y * W + x)] = l;
        }
    return v;
}

// The faces tile the traced rectangle; a boundary cut across another region would cover some area twice.
double totalArea(const DCEL& d) {
    double area = 0;
    for (uint64_t f = 0; f < d.faces.size(); ++f)
        if (liveFace(d, f)) area += faceArea(d, f);
    return area;
}

// Takes the network by value and simplifies a fresh copy per run, so the caller can reuse its own
// for further tolerances. A failed ASSERT returns from this function only; the calling test goes
// on with its next case.
void check(DCEL traced, double tolerance, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(traced.validate(false, false, false, false, false));
    ASSERT_EQ(conflicts(traced), 0);
    std::set<std::vector<double>> results[2];
    // The two runs differ only in the flag given to buildSeparators and
    // simplifyPreservingTopology, and their geometry is compared at the end.
    for (int run = 0; run < 2; ++run) {
        DCEL d = traced;
        ChainNetwork net(d);
        net.buildChains();
        std::vector<P> junctions;
        for (uint64_t v = 0; v < net.vertexJunction.size(); ++v)
            if (net.vertexJunction[v] >= 0) junctions.push_back(d.vertices[v]);
        net.buildSeparators(run == 0);
        // Separator k belongs to chain k and must begin and end exactly on the chain's own end
        // points, hence the exact comparison without a tolerance.
        for (size_t k = 0; k < net.chains.size(); ++k) {
            const auto& S = net.separators[k];
            ASSERT_GE(S.size(), 2u);
            const auto chain = net.chainPolyline(k);
            EXPECT_TRUE(S.front().x == chain.front().x && S.front().y == chain.front().y && S.front().onChain);
            EXPECT_TRUE(S.back().x == chain.back().x && S.back().y == chain.back().y && S.back().onChain);
        }
        net.simplifyPreservingTopology(run == 0, tolerance);
        ASSERT_NO_THROW(d.validate(false, true, false, false, false));
        EXPECT_EQ(conflicts(d), 0);
        // Moving a shared boundary gives one face what its neighbour loses, so the sum must hold
        // although single faces change.
        EXPECT_NEAR(totalArea(d), totalArea(traced), 1e-6);
        // Strictly fewer vertices are required; otherwise a simplification that did nothing would
        // pass the other checks.
        EXPECT_LT(liveVertices(d), liveVertices(traced));
        for (uint64_t v = 0; v < net.vertexJunction.size(); ++v)
            if (net.vertexJunction[v] >= 0) EXPECT_FALSE(DCEL::isInvalidPoint(d.vertices[v]));
        results[run] = geometry(d);
    }
    EXPECT_EQ(results[0], results[1]) << "the result depends on the thread count";
}

}  // namespace

TEST(TopologySimplification, ElevationContoursStayApart) {
    ProgressCallback progress;
    for (unsigned seed : {1u, 2u, 3u}) {
        const int W = 41, H = 33;
        const auto v = dem(W, H, seed);
        TiledDCEL tiled;
        // Contour tiles share a row or column of pixels: the step is 16 but the size up to 17, so
        // across W = 41 they cover 0-16, 16-32 and 32-40. The y0 + 1 < H bound avoids a tile of a
        // single row, which would start at 32 for H = 33.
        for (int y0 = 0; y0 + 1 < H; y0 += 16)
            for (int x0 = 0; x0 + 1 < W; x0 += 16)
                tiled.addContourTile(cropTile(v, W, x0, y0, std::min(17, W - x0), std::min(17, H - y0)),
                                     {1, 1.5, 2, 2.5, 3, 4, 5}, progress, -9999);
        for (double t : {0.5, 2.0, 6.0}) check(tiled.dcel, t, "contours");
    }
}

TEST(TopologySimplification, LabelRegionsStayApart) {
    ProgressCallback progress;
    for (unsigned seed : {4u, 5u}) {
        const int W = 40, H = 34;
        const auto v = labels(W, H, seed);
        TiledDCEL tiled;
        // Label tiles abut without sharing pixels, unlike the contour tiles: across W = 40 they
        // start at 0, 16 and 32, the last one 8 pixels wide.
        for (int y0 = 0; y0 < H; y0 += 16)
            for (int x0 = 0; x0 < W; x0 += 16)
                tiled.addLabelTile(cropTile(v, W, x0, y0, std::min(16, W - x0), std::min(16, H - y0)), progress);
        for (double t : {0.7, 3.0}) check(tiled.dcel, t, "labels");
    }
}
