#include "image/label_map_vectorisation.h"

#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/progress_callback.h"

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

double ringArea(const std::vector<P>& pts) {
    double a = 0;
    for (size_t i = 0; i < pts.size(); ++i) a += pts[i].x * pts[(i + 1) % pts.size()].y - pts[(i + 1) % pts.size()].x * pts[i].y;
    return std::fabs(a) / 2;
}

// Label -> total area of its faces.
std::map<double, double> areas(const DCEL& d) {
    std::map<double, double> out;
    for (uint64_t f = 0; f < d.faces.size(); ++f) {
        if (d.faces[f].contours.empty() || d.faces[f].empty) continue;
        std::vector<P> outer;
        std::vector<std::vector<P>> holes;
        d.facePolygons(f, outer, holes, false);
        double a = ringArea(outer);
        for (const auto& h : holes) a -= ringArea(h);
        out[d.contours[d.faces[f].contours[0]].value] += a;
    }
    return out;
}

size_t liveFaces(const DCEL& d) {
    size_t n = 0;
    for (const auto& f : d.faces) n += !f.contours.empty();
    return n;
}

}  // namespace

TEST(LabelMap, SmallTiles) {
    DCEL d;
    labelMapToDCEL(labels(1, 1, {7}, 4096, 0), d);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    size_t live = 0;
    for (const auto& v : d.vertices) live += !DCEL::isInvalidPoint(v);
    EXPECT_EQ(live, 4u);
    EXPECT_EQ(liveFaces(d), 2u);
    EXPECT_EQ(d.vertices[0].x, 4096);
    EXPECT_EQ(areas(d)[7], 1);

    // Checkerboard: the two pixels of one label meet at a corner only and stay two faces.
    labelMapToDCEL(labels(2, 2, {1, 2, 2, 1}), d);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    EXPECT_EQ(liveFaces(d), 5u);

    // An island: the surrounding region's face holds its outer contour first and the island's hole.
    std::vector<uint32_t> island(25, 3);
    island[12] = 4294967295u;
    labelMapToDCEL(labels(5, 5, island), d);
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    for (const auto& f : d.faces)
        if (!f.empty && d.contours[f.contours[0]].value == 3) {
            ASSERT_EQ(f.contours.size(), 2u);
            EXPECT_TRUE(d.contours[f.contours[0]].outer);
            EXPECT_FALSE(d.contours[f.contours[1]].outer);
        }
    EXPECT_EQ(areas(d)[4294967295.0], 1);

    typed_image<uint32_t> two(2, 2, 2);
    EXPECT_THROW(labelMapToDCEL(two, d), std::runtime_error);
    typed_image<uint32_t> none(0, 3, 1);
    labelMapToDCEL(none, d);
    EXPECT_TRUE(d.vertices.empty());
}

TEST(LabelMap, TilesMergeIntoRegionsWithExactAreas) {
    std::mt19937 rng(3);
    const int W = 23, H = 17;
    std::vector<uint32_t> v(size_t(W * H));
    for (auto& x : v) x = rng() % 4;
    TiledDCEL tiled;
    ProgressCallback progress;
    for (int y0 = 0; y0 < H; y0 += 6)
        for (int x0 = 0; x0 < W; x0 += 8) {
            const int w = std::min(8, W - x0), h = std::min(6, H - y0);
            std::vector<uint32_t> t;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) t.push_back(v[size_t((y0 + y) * W + x0 + x)]);
            tiled.addLabelTile(labels(w, h, t, x0, y0), progress);
            ASSERT_NO_THROW(tiled.dcel.validate(false, false, false, false, true)) << x0 << " " << y0;
        }
    DCEL whole;
    labelMapToDCEL(labels(W, H, v), whole);
    ASSERT_TRUE(whole.validate(false, false, false, false, true));
    std::map<double, double> counts;
    for (uint32_t x : v) counts[x] += 1;
    EXPECT_EQ(areas(tiled.dcel), counts);
    EXPECT_EQ(areas(whole), counts);
    EXPECT_EQ(liveFaces(tiled.dcel), liveFaces(whole));
    EXPECT_EQ(tiled.tileCount, 9u);
}
