// Chains of vectorised label maps and their simplification.
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/progress_callback.h"
#include "geom/chain_network.h"
#include "image/label_map_vectorisation.h"
#include "support/test_support.h"

namespace {

using P = vector2<double>;

typed_image<uint32_t> labels(int w, int h, const std::vector<uint32_t>& v, int64_t ox = 0, int64_t oy = 0) {
    typed_image<uint32_t> img(uint64_t(w), uint64_t(h), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(uint64_t(x), uint64_t(y), 0) = v[size_t(y * w + x)];
    img.origin_x = ox;
    img.origin_y = oy;
    return img;
}

size_t liveVertices(const DCEL& d) {
    size_t n = 0;
    for (const auto& v : d.vertices) n += !DCEL::isInvalidPoint(v);
    return n;
}

// Blobs with holes, a narrow gap and speckle over a background, vectorised in tiles.
std::vector<uint32_t> blobs(int W, int H, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(size_t(W * H), 1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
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

void vectorise(TiledDCEL& tiled, const std::vector<uint32_t>& v, int W, int H) {
    ProgressCallback progress;
    for (int y0 = 0; y0 < H; y0 += 16)
        for (int x0 = 0; x0 < W; x0 += 16) {
            const int w = std::min(16, W - x0), h = std::min(16, H - y0);
            std::vector<uint32_t> t;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) t.push_back(v[size_t((y0 + y) * W + x0 + x)]);
            tiled.addLabelTile(labels(w, h, t, x0, y0), progress);
        }
}

}  // namespace

TEST(ChainNetwork, ChainsBetweenJunctions) {
    // A lone ring: one junction at its start and one pair running once around.
    DCEL d;
    labelMapToDCEL(labels(1, 1, {7}), d);
    ChainNetwork ring(d);
    ring.buildChains();
    ASSERT_EQ(ring.chains.size(), 2u);
    ASSERT_EQ(ring.junctions.size(), 1u);
    EXPECT_EQ(ring.junctions[0].size(), 2u);
    EXPECT_EQ(ring.chainPolyline(0).size(), 5u);
    EXPECT_TRUE(ring.chainPolyline(2).empty());

    // Three regions: every boundary piece is one pair, and every chain runs junction to junction.
    labelMapToDCEL(labels(3, 2, {1, 2, 2, 3, 3, 3}), d);
    ChainNetwork net(d);
    net.buildChains();
    std::set<std::pair<uint64_t, uint64_t>> pieces;
    for (size_t k = 0; k < net.chains.size(); k += 2) {
        const uint64_t a = net.chains[k].firstEdge, b = net.chains[k + 1].lastEdge;
        EXPECT_EQ(d.edges[a].rev, b);
        EXPECT_GE(net.vertexJunction[d.edges[a].start], 0);
        EXPECT_GE(net.vertexJunction[d.edges[net.chains[k].lastEdge].end], 0);
        EXPECT_TRUE(pieces.insert({std::min(a, b), std::max(a, b)}).second);
    }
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
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) v[size_t(y * 8 + x)] = x > y ? 2 : 1;
    labelMapToDCEL(labels(8, 8, v), d);
    ChainNetwork net(d);
    net.buildChains();
    size_t longest = 0;
    for (size_t k = 0; k < net.chains.size(); k += 2)
        if (net.chainPolyline(k).size() > net.chainPolyline(longest).size()) longest = k;
    const auto before = net.chainPolyline(longest);
    ASSERT_GT(before.size(), 4u);
    net.replaceChain(longest, before, before);
    EXPECT_EQ(net.chainPolyline(longest).size(), before.size());
    net.replaceChain(longest, before, {before.front(), before.back()});
    const auto after = net.chainPolyline(longest);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(net.chainPolyline(longest + 1).size(), 2u);
    EXPECT_NO_THROW(d.validate(false, true, false, false, true));
}

TEST(ChainNetwork, TopologyPreservingSimplification) {
    const int W = 48, H = 32;
    const auto v = blobs(W, H, 4);
    TiledDCEL tiled;
    vectorise(tiled, v, W, H);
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
    for (uint64_t id = 0; id < net.vertexJunction.size(); ++id)
        if (net.vertexJunction[id] >= 0) EXPECT_FALSE(DCEL::isInvalidPoint(tiled.dcel.vertices[id]));

    // Independent check with OGR: valid faces that do not overlap, within t of the original boundaries.
    std::vector<double> data;
    auto faces = [&](const DCEL& d) {
        std::vector<double> out;
        double n = 0;
        for (uint64_t f = 0; f < d.faces.size(); ++f) {
            if (d.faces[f].contours.empty() || d.faces[f].empty) continue;
            std::vector<P> outer;
            std::vector<std::vector<P>> holes;
            d.facePolygons(f, outer, holes, true);
            holes.insert(holes.begin(), outer);
            out.push_back(double(holes.size()));
            for (const auto& r : holes) {
                out.push_back(double(r.size()));
                for (const P& p : r) out.push_back(p.x), out.push_back(p.y);
            }
            ++n;
        }
        data.push_back(n);
        data.insert(data.end(), out.begin(), out.end());
    };
    data.push_back(t);
    faces(original);
    faces(tiled.dcel);
    const std::string script = R"PY(
from osgeo import ogr
t = data[0]
pos = 1
def read():
    global pos
    n = int(data[pos]); pos += 1
    polys = []
    for _ in range(n):
        rings = int(data[pos]); pos += 1
        poly = ogr.Geometry(ogr.wkbPolygon)
        for _ in range(rings):
            m = int(data[pos]); pos += 1
            ring = ogr.Geometry(ogr.wkbLinearRing)
            for k in range(m):
                ring.AddPoint_2D(data[pos + 2 * k], data[pos + 2 * k + 1])
            pos += 2 * m
            poly.AddGeometry(ring)
        polys.append(poly)
    return polys
before, after = read(), read()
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
    EXPECT_EQ(testing_support::runPython(script, data), std::vector<double>{1});
}
