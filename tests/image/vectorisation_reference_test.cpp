// Vectorised rasters checked against GDAL's own polygoniser and contour generator, read with OGR.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/progress_callback.h"
#include "image/contour_tracing.h"
#include "image/label_map_vectorisation.h"
#include "support/test_support.h"
#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;
using P = vector2<double>;



}  // namespace

// Labels a raster tile by tile on several threads and compares the merged faces with
// gdal_polygonize run on the whole raster.
TEST(VectorisationReference, LabelTilesMatchGdalPolygonize) {
    ASSERT_TRUE(testing_support::haveTool("gdal_polygonize.py"));
    std::mt19937 rng(17);
    const int W = 40, H = 30;
    std::vector<uint32_t> v(size_t(W * H));
    // Blobs with holes and corner-touching pixels: a few discs of labels over random speckle.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // One pixel in five gets a label from 4000000000 to 4000000002. These exceed the
            // signed 32-bit range and differ by less than a float can resolve, so they show
            // whether labels survive at full precision.
            uint32_t l = rng() % 5 == 0 ? 4000000000u + rng() % 3 : 1u;
            const double d1 = std::hypot(x - 12, y - 12), d2 = std::hypot(x - 28, y - 17);
            // A ring of label 2 whose inside keeps the speckle, which gives a polygon with a hole
            // and islands within it.
            if (d1 < 9 && d1 > 3) l = 2;
            // Inside the second disc, pixels with odd x + y form a checkerboard of label 3. They
            // touch only at corners, so under 4-connectivity each must become a polygon of its
            // own.
            if (d2 < 7) l = (x + y) % 2 ? 3 : l;
            v[size_t(y * W + x)] = l;
        }
    TiledDCEL tiled;
    ProgressCallback progress;
    const int tw = 16, th = 12;
    // Listing the corners first gives the parallel loop a plain index range. The tiles abut:
    // columns start at 0, 16 and 32, rows at 0, 12 and 24, nine tiles in all.
    std::vector<std::pair<int, int>> origins;
    for (int y0 = 0; y0 < H; y0 += th)
        for (int x0 = 0; x0 < W; x0 += tw) origins.emplace_back(x0, y0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(8)
    // All threads add to the same TiledDCEL, and tiles finish in no fixed order, so neighbours may
    // be joined in any sequence.
    for (int k = 0; k < int(origins.size()); ++k) {
        const auto [x0, y0] = origins[size_t(k)];
        // Tiles at the right and bottom edges are clipped, here to 8 columns and 6 rows.
        const int w = std::min(tw, W - x0), h = std::min(th, H - y0);
        tiled.addLabelTile(cropTile(v, W, x0, y0, w, h), progress);
    }
    ASSERT_TRUE(tiled.dcel.validate(false, false, false, false, true));
    // The script reads this list by position: width, height, W * H labels, then the faces. A
    // change in the order here needs the same change there. Doubles hold 32-bit labels exactly.
    std::vector<double> data{double(W), double(H)};
    for (uint32_t l : v) data.push_back(double(l));
    appendFaces(tiled.dcel, data, true);
    // The raster gets no geotransform, so GDAL's polygons come out in pixel coordinates like the
    // traced ones. For each label the script checks that the areas add up to its pixel count and
    // that there is one face per 4-connected component. It then compares the sorted pairs of area
    // and hole count with GDAL's, which makes the order of the polygons irrelevant.
    const std::string script = std::string(kReadFacesPython) + R"PY(
import os, subprocess, tempfile
from scipy import ndimage
W, H = int(data[0]), int(data[1])
labels = np.array(data[2:2 + W * H], dtype=np.uint32).reshape(H, W)
faces, _ = read_faces(2 + W * H, True)
tmp = tempfile.mkdtemp()
src = gdal.GetDriverByName('GTiff').Create(os.path.join(tmp, 'l.tif'), W, H, 1, gdal.GDT_UInt32)
src.GetRasterBand(1).WriteArray(labels)
src = None
subprocess.run(['gdal_polygonize.py', '-q', os.path.join(tmp, 'l.tif'), '-f', 'GPKG',
                os.path.join(tmp, 'p.gpkg'), 'p', 'label'], check=True)
ds = ogr.Open(os.path.join(tmp, 'p.gpkg'))
ref = {}
for feat in ds.GetLayer(0):
    g = feat.GetGeometryRef()
    # The attribute field is 32-bit signed: read the label under a point of the polygon instead.
    inner = g.PointOnSurface()
    label = float(labels[int(math.floor(inner.GetY())), int(math.floor(inner.GetX()))])
    ref.setdefault(label, []).append((round(g.GetArea(), 6), g.GetGeometryCount() - 1))
ours = {}
for value, poly in faces:
    assert poly.IsValid(), ('invalid face', value, poly.ExportToWkt()[:300])
    ours.setdefault(value, []).append((round(poly.GetArea(), 6), poly.GetGeometryCount() - 1))
counts = np.bincount(np.unique(labels, return_inverse=True)[1].ravel())
for value, n in zip(np.unique(labels), counts):
    assert sum(a for a, _ in ours[float(value)]) == n, ('area', value)
    comps = ndimage.label(labels == value)[1]
    assert len(ours[float(value)]) == comps, ('components', value, len(ours[float(value)]), comps)
for k in ref:
    if sorted(ours.get(k, [])) != sorted(ref[k]): print(k, sorted(set(ours.get(k, [])) - set(ref[k])), sorted(set(ref[k]) - set(ours.get(k, []))))
assert {k: sorted(x) for k, x in ours.items()} == {k: sorted(x) for k, x in ref.items()}, 'polygons differ from gdal_polygonize'
out.append(1)
)PY";
    // The script appends 1 as its last step, so a failed assert leaves the expected result
    // missing.
    EXPECT_EQ(testing_support::runPython(script, data), std::vector<double>{1});
}

// Traces elevation bands from overlapping tiles and compares lines and bands with gdal_contour run
// on the whole raster.
TEST(VectorisationReference, DemTilesMatchGdalContour) {
    ASSERT_TRUE(testing_support::haveTool("gdal_contour"));
    const int W = 61, H = 47;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> dem(size_t(W * H));
    // The terms keep the heights between about 29.7 and 76.3, so the levels from 40 to 65 fall
    // well inside the range. The noise roughens the lines.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            dem[size_t(y * W + x)] = float(50 + 20 * std::sin(x * 0.15) * std::cos(y * 0.11) + 0.1 * x) + noise(rng);
    const std::vector<double> levels{40, 45, 50, 55, 60, 65};
    // Tiles of 16 x 12 pixels that overlap their neighbours by one column or row, traced on 8 threads.
    const int tw = 16, th = 12;
    std::vector<std::pair<int, int>> origins;
    // Contours run between pixel centres, so neighbouring tiles must share a column or row or the
    // strip between them would go untraced. Stepping by 15 and 11 gives columns at 0, 15, 30 and
    // 45 and rows at 0, 11, 22, 33 and 44, 20 tiles in all. The + 1 in the bounds skips a tile of
    // one column at 60.
    for (int y0 = 0; y0 + 1 < H; y0 += th - 1)
        for (int x0 = 0; x0 + 1 < W; x0 += tw - 1) origins.emplace_back(x0, y0);
    TiledDCEL tiled;
    ProgressCallback progress;
#pragma omp parallel for schedule(dynamic, 1) num_threads(8)
    for (int k = 0; k < int(origins.size()); ++k) {
        const auto [x0, y0] = origins[size_t(k)];
        const int w = std::min(tw, W - x0), h = std::min(th, H - y0);
        tiled.addContourTile(cropTile(dem, W, x0, y0, w, h), levels, progress, -9999);
    }
    // Checks that no tile went uncounted when several threads added them at once.
    EXPECT_EQ(tiled.tileCount, origins.size());
    const DCEL& d = tiled.dcel;
    ASSERT_TRUE(d.validate(false, false, false, false, true));
    // Order read by the script: width, height, number of levels, the levels, the heights, the
    // number of segments, five numbers per segment, then the faces.
    std::vector<double> data{double(W), double(H), double(levels.size())};
    data.insert(data.end(), levels.begin(), levels.end());
    for (float v : dem) data.push_back(v);
    // Contour line segments: half-edge pairs between two bands, at the upper band's level.
    std::vector<double> lines;
    for (uint64_t e = 0; e < d.edges.size(); ++e) {
        // Skips the half-edge with the higher index, so a segment enters the total length once.
        if (!d.validEdge(e) || d.edges[e].rev < e) continue;
        const double a = d.contours[d.edges[e].contour].value, b = d.contours[d.edges[d.edges[e].rev].contour].value;
        // An edge lacking a valid band on one side bounds the data and is no contour line; equal
        // values on both sides mean that no level is crossed.
        if (DCEL::isInvalidValue(a) || DCEL::isInvalidValue(b) || a == b) continue;
        const P& p = d.vertices[d.edges[e].start];
        const P& q = d.vertices[d.edges[e].end];
        // Between bands of value 45 and 50 the line is stored under 50. The script selects
        // segments by exact equality, so this must be one of the levels.
        lines.insert(lines.end(), {std::max(a, b), p.x, p.y, q.x, q.y});
    }
    data.push_back(double(lines.size() / 5));
    data.insert(data.end(), lines.begin(), lines.end());
    appendFaces(d, data, true);
    // Line lengths may differ from GDAL's by 1 percent per level, and segment ends must lie within
    // one pixel of its lines. If GDAL has no line at a level, the allowed difference is zero and
    // there must be none here either. The bands' summed area and the area of their union must both
    // equal 60 * 46 = 2760: the first alone could hide an overlap that makes up for a gap.
    const std::string script = std::string(kReadFacesPython) + R"PY(
import os, subprocess, tempfile
W, H, Q = int(data[0]), int(data[1]), int(data[2])
levels = data[3:3 + Q]
pos = 3 + Q
dem = np.array(data[pos:pos + W * H], dtype=np.float32).reshape(H, W); pos += W * H
n = int(data[pos]); pos += 1
segs = np.array(data[pos:pos + 5 * n]).reshape(n, 5); pos += 5 * n
faces, _ = read_faces(pos, True)
tmp = tempfile.mkdtemp()
src = gdal.GetDriverByName('GTiff').Create(os.path.join(tmp, 'dem.tif'), W, H, 1, gdal.GDT_Float32)
src.SetGeoTransform((-0.5, 1, 0, -0.5, 0, 1))  # pixel centres on integer coordinates
src.GetRasterBand(1).WriteArray(dem)
src = None
subprocess.run(['gdal_contour', '-q', '-a', 'level', '-fl'] + ['%g' % l for l in levels] +
               [os.path.join(tmp, 'dem.tif'), os.path.join(tmp, 'c.gpkg')], check=True, stdout=subprocess.DEVNULL)
ds = ogr.Open(os.path.join(tmp, 'c.gpkg'))
ref = {}
for feat in ds.GetLayer(0):
    ref.setdefault(feat.GetField('level'), ogr.Geometry(ogr.wkbMultiLineString)).AddGeometry(feat.GetGeometryRef())
# gdal_contour runs its lines on to the raster's edge, half a pixel beyond the outermost pixel centres.
rect = ogr.CreateGeometryFromWkt('POLYGON ((0 0, %d 0, %d %d, 0 %d, 0 0))' % (W - 1, W - 1, H - 1, H - 1))
ref = {k: g.Intersection(rect) for k, g in ref.items()}
for level in levels:
    mine = segs[segs[:, 0] == level]
    ours = float(np.hypot(mine[:, 3] - mine[:, 1], mine[:, 4] - mine[:, 2]).sum())
    theirs = ref[level].Length() if level in ref else 0.0
    assert abs(ours - theirs) <= 0.01 * theirs, ('length', level, ours, theirs)
    for x, y in np.concatenate([mine[:, 1:3], mine[:, 3:5]]):
        pt = ogr.Geometry(ogr.wkbPoint); pt.AddPoint_2D(x, y)
        assert pt.Distance(ref[level]) <= 1.0, ('vertex off the reference', level, x, y)
union = ogr.Geometry(ogr.wkbMultiPolygon)
for value, poly in faces:
    assert poly.IsValid(), ('invalid band', value)
    union.AddGeometry(poly)
assert abs(union.UnionCascaded().GetArea() - (W - 1) * (H - 1)) < 1e-6
assert abs(sum(p.GetArea() for _, p in faces) - (W - 1) * (H - 1)) < 1e-6
out.append(1)
)PY";
    // As in the label test, the single 1 arrives only if the script ran through all its asserts.
    EXPECT_EQ(testing_support::runPython(script, data), std::vector<double>{1});
}
