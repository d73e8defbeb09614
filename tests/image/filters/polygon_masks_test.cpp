/*
 * Checks that byte masks can be traced into polygon outlines and filled back without losing a
 * pixel, and that outline sets can be merged, subtracted, moved and measured. Traced vertices lie
 * on pixel corners, so the main check is a round trip from mask to outlines to raster. SciPy
 * component counts and scikit-image rasters, run through Python scripts, give a second opinion
 * that does not rest on the same code. Output sets and buffers are often reused between calls, so
 * stale content would show as a failure.
 */
#include "image/filters/polygon_masks.h"

#include <random>

#include <gtest/gtest.h>

#include "image/array_reference.h"

using image_test::PyArray;

namespace {

// Sets each pixel to 255 with the given percentage, else 0. With blobs, two passes keep a pixel if
// at least 5 of the 9 pixels around and including it are set. Neighbours outside the image count
// as unset, so a corner pixel, with 4 cells inside, always ends as 0.
std::vector<uint8_t> randomMask(int w, int h, uint32_t seed, int percent, bool blobs) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> mask(size_t(w * h), 0);
    for (auto& m : mask) m = int(rng() % 100) < percent ? 255 : 0;
    if (blobs)  // smooth the noise into blobs with holes
        for (int pass = 0; pass < 2; ++pass) {
            // Votes are read from mask and written to next; updating in place would let earlier
            // pixels of the same pass influence later ones.
            std::vector<uint8_t> next = mask;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int n = 0;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int u = x + dx, v = y + dy;
                            n += u >= 0 && v >= 0 && u < w && v < h && mask[size_t(v * w + u)];
                        }
                    next[size_t(y * w + x)] = n >= 5 ? 255 : 0;
                }
            mask = next;
        }
    return mask;
}

// Shoelace sum. With y pointing down, a positive result means clockwise on screen: the pixel
// outline (3,2) (4,2) (4,3) (3,3) sums to -2 + 4 + 3 - 3 = 2, giving area 1. Holes run the other
// way and come out negative.
double signedArea(const Polygon& p) {
    double a = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const auto& u = p[i];
        const auto& v = p[(i + 1) % p.size()];
        a += double(u.x) * v.y - double(v.x) * u.y;
    }
    return a / 2;
}

}  // namespace

TEST(PolygonMasks, SinglePixelOutlineAndRaster) {
    std::vector<uint8_t> mask(5 * 4, 0);
    mask[2 * 5 + 3] = 9;
    PolygonSet polygons;
    extractContours(mask.data(), 5, 5, 4, polygons, 0);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(polygons[0], (Polygon{{3, 2}, {4, 2}, {4, 3}, {3, 3}}));
    // The fill value 77 is neither result value, so a pixel left unwritten fails the comparison.
    // Index 13 is row 2, column 3.
    std::vector<uint8_t> raster(5 * 4, 77);
    rasterizePolygons(polygons, raster.data(), 5, 5, 4, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(raster[size_t(i)], i == 13 ? 255 : 0);
    rasterizePolygons(polygons, raster.data(), 5, 5, 4, 255);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(raster[size_t(i)], i == 13 ? 0 : 255);

    // Pixels touching at a corner stay apart; any byte but the background counts as inside.
    std::vector<uint8_t> diagonal = {7, 3, 3, 7};
    extractContours(diagonal.data(), 2, 2, 2, polygons, 3);
    EXPECT_EQ(polygons.size(), 2u);
    std::vector<uint8_t> empty;
    // The set still holds two polygons from the call before, so a mask of height 0 has to clear
    // it.
    extractContours(empty.data(), 0, 4, 0, polygons, 0);
    EXPECT_TRUE(polygons.empty());
}

// Random masks round-trip bit-exactly; outer outlines (clockwise) match the 4-connected components and holes
// the enclosed 8-connected background components of SciPy's labelling.
TEST(PolygonMasks, ContoursRoundTripAndMatchScipyComponents) {
    struct Shape {
        int w, h, percent;
        bool blobs;
    };
    const Shape shapes[] = {{37, 23, 50, false}, {40, 40, 55, true}, {1, 1, 100, false}, {64, 5, 30, false},
                            {31, 29, 60, true}};
    std::vector<std::vector<uint8_t>> masks;
    std::vector<PyArray> inputs;
    uint32_t seed = 1;
    for (const Shape& s : shapes) {
        masks.push_back(randomMask(s.w, s.h, seed++, s.percent, s.blobs));
        typed_image<uint8_t> image(uint64_t(s.w), uint64_t(s.h), 1);
        std::memcpy(image.data, masks.back().data(), masks.back().size());
        inputs.push_back(image_test::toPyArray(image));
    }
    // label joins 4 neighbours by default, while the 3 x 3 structure joins 8 for the background.
    // Background components touching the image border are open, so the remaining labels are the
    // holes.
    const std::string script = R"(
from scipy import ndimage
for a in inputs:
    a = a[:, :, 0] != 0
    _, outer = ndimage.label(a)
    background, n = ndimage.label(~a, structure=np.ones((3, 3)))
    border = set(np.unique(np.concatenate([background[0], background[-1], background[:, 0], background[:, -1]])))
    holes = len([k for k in range(1, n + 1) if k not in border])
    outputs.append(np.array([outer, holes], dtype=np.int32))
)";
    const std::vector<PyArray> counts = image_test::runPythonArrays(script, inputs);
    for (size_t n = 0; n < masks.size(); ++n) {
        const Shape& s = shapes[n];
        // Tracing gets a copy, which keeps masks[n] as the reference for the pixel comparison
        // below.
        std::vector<uint8_t> work = masks[n];
        PolygonSet polygons;
        extractContours(work.data(), uint64_t(s.w), s.w, s.h, polygons, 0);
        int outer = 0, holes = 0;
        for (const Polygon& p : polygons) (signedArea(p) > 0 ? outer : holes)++;
        EXPECT_EQ(outer, counts[n].as<int32_t>()[0]) << "mask " << n;
        EXPECT_EQ(holes, counts[n].as<int32_t>()[1]) << "mask " << n;
        // Rasterised into a buffer with padded rows.
        const uint64_t stride = uint64_t(s.w) + 3;
        std::vector<uint8_t> raster(stride * uint64_t(s.h), 99);
        rasterizePolygons(polygons, raster.data(), stride, s.w, s.h, 0);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x)
                ASSERT_EQ(raster[uint64_t(y) * stride + uint64_t(x)], masks[n][size_t(y * s.w + x)])
                    << "mask " << n << " at " << x << "," << y;
    }
}

// Rasterised polygons against scikit-image's polygon filling, whose pixel centres lie on integer
// coordinates (ours at + 0.5).
TEST(PolygonMasks, RasterMatchesScikitImage) {
    std::mt19937 rng(3);
    PolygonSet shapes;
    std::vector<float> flat;
    for (int k = 0; k < 6; ++k) {
        Polygon p;
        const int n = 3 + k;
        for (int i = 0; i < n; ++i) {
            // x spans about -3 to 38.2 and y about -2 to 31.7, so outlines can leave the 40 x 30
            // raster at the left, top and bottom. Edges may also cross, which brings the fill rule
            // into the comparison.
            p.emplace_back(float(rng() % 4000) / 97.0f - 3.0f, float(rng() % 3000) / 89.0f - 2.0f);
            flat.push_back(p.back().x);
            flat.push_back(p.back().y);
        }
        shapes.push_back(p);
    }
    typed_image<float> packed(uint64_t(flat.size()), 1, 1);
    std::memcpy(packed.data, flat.data(), flat.size() * 4);
    const std::string script = R"(
from skimage import draw
flat = inputs[0].ravel()
start = 0
for k in range(6):
    n = 3 + k
    pts = flat[start:start + 2 * n].reshape(n, 2).astype(np.float64)
    start += 2 * n
    out = np.zeros((30, 40), np.uint8)
    rr, cc = draw.polygon(pts[:, 1] - 0.5, pts[:, 0] - 0.5, shape=out.shape)
    out[rr, cc] = 255
    outputs.append(out)
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, {image_test::toPyArray(packed)});
    for (int k = 0; k < 6; ++k) {
        std::vector<uint8_t> raster(40 * 30);
        rasterizePolygons(PolygonSet{shapes[size_t(k)]}, raster.data(), 40, 40, 30, 0);
        int differences = 0;
        for (size_t i = 0; i < raster.size(); ++i) differences += raster[i] != expected[size_t(k)].as<uint8_t>()[i];
        EXPECT_EQ(differences, 0) << "polygon " << k;
    }

    // Beyond the left border the row fills from column 0, beyond the right one to the last column.
    std::vector<uint8_t> row(6);
    // Pixel centres 0.5 and 1.5 lie left of x = 2 and are filled; 2.5 is not.
    rasterizePolygons(PolygonSet{{{-5, 0}, {2, 0}, {2, 1}, {-5, 1}}}, row.data(), 6, 6, 1, 0);
    EXPECT_EQ(row, (std::vector<uint8_t>{255, 255, 0, 0, 0, 0}));
    // An x of 3e38 fits no integer column, so it must be limited to the row before any conversion.
    // The reused row also shows that columns 0 and 1 are reset.
    rasterizePolygons(PolygonSetD{{{4, 0}, {3e38, 0}, {3e38, 1}, {4, 1}}}, row.data(), 6, 6, 1, 0);
    EXPECT_EQ(row, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255}));
}

TEST(PolygonMasks, CombinesSets) {
    const PolygonSet a = {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}};
    const PolygonSet b = {{{2, 2}, {6, 2}, {6, 6}, {2, 6}}};
    PolygonSet result;
    ASSERT_TRUE(combinePolygons(a, b, result, 1, 0, 0, -1, -1));
    ASSERT_EQ(result.size(), 1u);
    vector2<float> lo, hi;
    polygonsBounds(result, lo, hi);
    EXPECT_EQ(lo, vector2<float>(0, 0));
    EXPECT_EQ(hi, vector2<float>(6, 6));
    // Collinear vertices are simplified away but for the traced outline's last one, next to its start.
    EXPECT_EQ(result[0].size(), 9u);
    auto rasterOf = [](const PolygonSet& p) {
        std::vector<uint8_t> r(8 * 8);
        rasterizePolygons(p, r.data(), 8, 8, 8, 0);
        return r;
    };
    // The union has to be rasterised here, because the next combinePolygons call overwrites
    // result.
    const std::vector<uint8_t> ra = rasterOf(a), rb = rasterOf(b), unionRaster = rasterOf(result);
    ASSERT_TRUE(combinePolygons(a, b, result, 2, 0, 0, -1, -1));
    ASSERT_EQ(result.size(), 1u);
    const std::vector<uint8_t> differenceRaster = rasterOf(result);
    for (size_t i = 0; i < ra.size(); ++i) {
        EXPECT_EQ(unionRaster[i], ra[i] | rb[i]);
        EXPECT_EQ(differenceRaster[i], ra[i] & ~rb[i] & 255);
    }

    // Inverting a mask: the image rectangle minus the mask's outline.
    std::vector<uint8_t> mask(8 * 6, 0);
    for (int y = 1; y < 4; ++y)
        for (int x = 2; x < 6; ++x) mask[size_t(y * 8 + x)] = 255;
    PolygonSet outline;
    std::vector<uint8_t> work = mask;
    extractContours(work.data(), 8, 8, 6, outline, 0);
    // Operation 2 subtracts the second set from the first, so the outline becomes a hole in the 8
    // x 6 rectangle.
    ASSERT_TRUE(combinePolygons({{{0, 0}, {8, 0}, {8, 6}, {0, 6}}}, outline, result, 2, 0, 0, 8, 6));
    std::vector<uint8_t> inverted(8 * 6);
    rasterizePolygons(result, inverted.data(), 8, 8, 6, 0);
    for (size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(inverted[i], 255 - mask[i]);

    result = a;
    // Starting from a non-empty result shows that an empty combination returns false and clears
    // it, whereas the refused call further down returns false and keeps it.
    EXPECT_FALSE(combinePolygons({}, {}, result, 1, 0, 0, -1, -1));
    EXPECT_TRUE(result.empty());
    // Sentinel coordinates do not make a giant raster or undefined conversions.
    result = a;
    EXPECT_FALSE(combinePolygons({{{-3.4e38f, 0}, {3.4e38f, 0}, {0, 5}}}, {}, result, 1, 0, 0, -1, -1));
    EXPECT_EQ(result, a);
    PolygonSet moved = a;
    EXPECT_TRUE(translatePolygons(moved, 1.5f, -2));
    EXPECT_EQ(moved[0][2], vector2<float>(5.5f, 2));
    // An empty set yields inverted bounds, lo above hi, which a caller can test for.
    polygonsBounds({}, lo, hi);
    EXPECT_GT(lo.x, hi.x);
}
