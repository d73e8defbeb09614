/*
 * Fills in the heights a measurement profile still lacks, one source at a time. A sample whose
 * height differs from the no-data value is skipped, so the order in which the functions are called
 * sets the priority of the layers. Surfaces and meshes are probed with the vertical line through
 * the sample, moved into the layer's frame, and the hit is moved back; the elevation raster is
 * interpolated instead. The tiled model and the basemap only choose a frame and hand over to
 * heightsFromSurface.
 */
#include "crs/surface_heights.h"

#include <cmath>
#include <limits>

#include "geom/convex_intersection.h"

namespace {

// The callback may be empty. Four samples report 0, 25, 50 and 75, so 100 is left to the caller.
void report(const MeasurementProgress& progress, std::size_t i, std::size_t n) {
    if (progress) progress(double(i) * 100.0 / double(n));
}

}  // namespace

void heightsFromSurface(MeasurementProfile& out, const OrthoProjection& layerFrame, const LineQuery& query,
                        const MeasurementProgress& progress) {
    const std::size_t n = out.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        report(progress, i, n);
        vector3<double>& p = out.points[i];
        if (p.z != out.noDataHeight) continue;
        // The line runs downwards from height 1 to height 0, so a smaller parameter means a higher
        // point: height 50 is at -49 and height 20 at -19.
        const vector3<double> upper = OrthoProjection::transformPoint3({p.x, p.y, 1}, out.projection, layerFrame);
        const vector3<double> lower = OrthoProjection::transformPoint3({p.x, p.y, 0}, out.projection, layerFrame);
        vector3<double> hit;
        if (!query(upper, lower, hit)) continue;
        // Just the height is taken over; the sample keeps its own x and y.
        p.z = OrthoProjection::transformPoint3(hit, layerFrame, out.projection).z;
    }
}

void heightsFromTiledModel(MeasurementProfile& out, const CoordinateSystem& readerCrs, const LineQuery& query,
                           const MeasurementProgress& progress) {
    heightsFromSurface(out, OrthoProjection(readerCrs, matrix4x4<double>::identity()), query, progress);
}

void heightsFromBasemap(MeasurementProfile& out, const CoordinateSystem& basemapCrs, const LineQuery& query,
                        const MeasurementProgress& progress) {
    const CoordinateSystem geocentric = basemapCrs.geocentricCrs();
    // Returns before any progress is reported, with the profile unchanged.
    if (!CoordinateSystem::datumsCompatible(geocentric, out.projection.crs)) return;
    heightsFromSurface(out, OrthoProjection(geocentric, matrix4x4<double>::identity()), query, progress);
}

bool intersectMeshLine(const SectionMesh& mesh, const vector3<float>& a, const vector3<float>& b, vector3<float>& hit) {
    const vector3<float> d = b - a;
    float best = std::numeric_limits<float>::infinity();
    for (uint64_t f = 0; f < mesh.faces.size(); ++f) {
        if (!mesh.usableFace(f)) continue;
        const auto& face = mesh.faces[f];
        float t, u, v;
        // t is read after the test has succeeded, never for a missed triangle.
        if (rayTriangleIntersect(a, d, mesh.positions[face[0]], mesh.positions[face[1]], mesh.positions[face[2]], t, u,
                                 v) &&
            t < best)
            best = t;
    }
    if (!(best < std::numeric_limits<float>::infinity())) return false;
    // d is not normalised, so the parameter counts lengths of a to b: from z 1 to z 0, a parameter
    // of -4 gives z 5.
    hit = a + d * best;
    return true;
}

void heightsFromModel(MeasurementProfile& out, const SectionMesh& mesh, const matrix4x4<double>& transform,
                      const CoordinateSystem& crs, const MeasurementProgress& progress) {
    if (mesh.faces.empty()) return;
    const CrsTransformer transformer(transform, crs, out.projection, matrix4x4<double>::identity());
    const std::size_t n = out.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        report(progress, i, n);
        vector3<double>& p = out.points[i];
        if (p.z != out.noDataHeight) continue;
        // fromCrs leads from the profile into the mesh's coordinates, toCrs below leads back.
        const vector3<double> upper = transformer.fromCrs({p.x, p.y, 1}), lower = transformer.fromCrs({p.x, p.y, 0});
        vector3<float> hit;
        if (!intersectMeshLine(mesh, vector3<float>(float(upper.x), float(upper.y), float(upper.z)),
                               vector3<float>(float(lower.x), float(lower.y), float(lower.z)), hit))
            continue;
        p.z = transformer.toCrs(vector3<double>(hit.x, hit.y, hit.z)).z;
    }
}

void heightsFromElevation(MeasurementProfile& out, const ElevationRaster& raster, const MeasurementProgress& progress) {
    const double W = double(raster.width()), H = double(raster.height());
    const std::array<double, 4> e = raster.extent();
    const float noData = raster.hasNoData() ? raster.noData() : std::numeric_limits<float>::max();
    // 256 samples plus a border, so that interpolation at a block's edge needs no second read.
    constexpr int64_t kBlock = 258;
    // Block origins are never negative, so -1 forces a read for the first sample inside the
    // raster.
    int64_t cachedX = -1, cachedY = -1;
    std::vector<float> block;
    const std::size_t n = out.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        report(progress, i, n);
        vector3<double>& p = out.points[i];
        if (p.z != out.noDataHeight) continue;
        const vector2<double> q = OrthoProjection::transformPoint2({p.x, p.y}, out.projection, raster.projection());
        const double c = (q.x - e[0]) * W / (e[2] - e[0]), r = (q.y - e[1]) * H / (e[3] - e[1]);
        // Columns and rows at the raster's size are outside it as well; NaN fails here too.
        if (!(c >= 0 && r >= 0 && std::trunc(c) < W && std::trunc(r) < H)) continue;
        const int64_t ic = int64_t(c), ir = int64_t(r);
        // Blocks after the first start one sample early: column 300 gives origin 255, covering
        // columns 255 to 512.
        const int64_t ox = ic < 256 ? 0 : (ic & ~int64_t(255)) - 1, oy = ir < 256 ? 0 : (ir & ~int64_t(255)) - 1;
        if (ox != cachedX || oy != cachedY) {
            block = raster.readBlock(uint64_t(ox), uint64_t(oy), kBlock, kBlock);
            cachedX = ox;
            cachedY = oy;
        }
        // The origin is already cached, so further samples in a short block are skipped without
        // another read.
        if (block.size() < std::size_t(kBlock * kBlock)) continue;
        // Values sit at pixel centres, hence the half. With c = 300.25 and origin 255, u is 44.75:
        // columns 299 and 300 weigh 0.25 and 0.75.
        const double u = c - double(ox) - 0.5, v = r - double(oy) - 0.5;
        if (!(u >= 0 && v >= 0 && u < double(kBlock) && v < double(kBlock))) continue;
        const int64_t iu = int64_t(u), iv = int64_t(v);
        const double fx = u - double(iu), fy = v - double(iv);
        const int64_t iu1 = std::min(iu + 1, kBlock - 1), iv1 = std::min(iv + 1, kBlock - 1);
        const int64_t cols[4] = {iu, iu1, iu, iu1}, rows[4] = {iv, iv, iv1, iv1};
        const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        double sum = 0, weight = 0;
        for (int k = 0; k < 4; ++k) {
            const float value = block[std::size_t(rows[k] * kBlock + cols[k])];
            // Neighbours without data drop out, and dividing by the remaining weight below makes
            // up for them: with one of four equal weights gone, the sum is divided by 0.75.
            if (value == noData) continue;
            sum += w[k] * value;
            weight += w[k];
        }
        if (weight == 0) continue;
        p.z = OrthoProjection::transformPoint3({q.x, q.y, sum / weight}, raster.projection(), out.projection).z;
    }
}
