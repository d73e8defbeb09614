/*
 * Renders a scan's grid of 3-D points into depth, colour and intensity images of a camera or
 * panorama. Points are first projected to pixels; each cell of four neighbours is then split into
 * triangles, given depths from a locally fitted plane and rasterised with a depth test; valid
 * points of no triangle are written last as single pixels. Threads share the rows, with a lock per
 * target row and colour buffers per thread. A depth of 0 means empty. The entry points that take a
 * point source build the scan images, render and then fill holes, in that order, because rendering
 * replaces the images in the set.
 */
#include "camera/scan_rendering.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/exceptions.h"
#include "core/omp_toggle.h"
#include "core/parallel_exception_holder.h"
#include "image/sample_value.h"

namespace {

// Corner indices (row * 5 + column) of five 3 x 3 squares in the 5 x 5 window: the centred one,
// then one towards each window corner. Each yields a candidate plane, so a cell beside a depth
// edge can still find a square on its own side.
const int kQuads[5][4] = {{6, 8, 18, 16}, {0, 2, 12, 10}, {2, 4, 14, 12}, {10, 12, 22, 20}, {12, 14, 24, 22}};

// True for types 4 to 7 and from 11 upwards. For these, column W is the same as column 0.
bool isPanoramic(int type) { return !(type <= 3 || type == 8 || type == 9 || type == 10); }

struct Projected {
    float x = 0, y = 0, depth = 0;
    bool valid() const { return depth != 0; }
};

// A small spin lock per target row keeps each pixel's depth test and writes indivisible.
class RowLocks {
public:
    explicit RowLocks(size_t rows) : locks_(rows) {}
    void lock(size_t row) {
        // Acquire here pairs with release in unlock, so a thread entering the row sees the pixels
        // written by the previous holder.
        while (locks_[row].flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock(size_t row) { locks_[row].flag.clear(std::memory_order_release); }

private:
    struct Lock {
        std::atomic_flag flag = ATOMIC_FLAG_INIT;
    };
    // Sized once in the constructor, since an atomic_flag can be neither copied nor moved.
    std::vector<Lock> locks_;
};

// Images being rendered. An empty colour or intensity image means the scan has none; coverage
// exists together with colour and is 255 where a colour was written.
struct Targets {
    typed_image<float> depth;
    typed_image<float> intensity;
    any_image color;
    typed_image<uint8_t> coverage;
};

// What the threads work on together, held mostly by reference, so the locals of
// projectScanToCamera must outlive the parallel region.
struct Shared {
    const Calibration& calibration;
    const std::vector<Projected>& grid;
    uint64_t rows, width;  // grid rows R and grid width G
    uint64_t W, H;
    const ScanImageSet& set;
    Targets& targets;
    std::vector<uint8_t>& used;
    RowLocks& locks;
    const ProgressFunction& progress;
    ParallelExceptionHolder& failure;
    uint64_t& rowsDone;
};

// The bilinear sample of the 2 x 2 corner image at (u, v), whose pixel centres lie at 0.25 and 0.75: the
// barycentric blend of the three corner colours.
void blendCorners(const std::vector<double>& corners, uint64_t channels, double u, double v, std::vector<double>& out) {
    // Maps the pixel centres 0.25 and 0.75 to blend factors 0 and 1; beyond them the nearest
    // corner colour is kept.
    const double px = std::clamp(2 * u - 0.5, 0.0, 1.0), py = std::clamp(2 * v - 0.5, 0.0, 1.0);
    for (uint64_t c = 0; c < channels; ++c) {
        const double top = corners[c] * (1 - px) + corners[channels + c] * px;
        const double bottom = corners[2 * channels + c] * (1 - px) + corners[3 * channels + c] * px;
        out[c] = top * (1 - py) + bottom * py;
    }
}

// Attributes: depth, a, b, intensity.
void rasterizeSpan(Shared& s, int64_t row, const double origin[4], const double step[4], int64_t limit, double xa,
                   double xb, double originX, const std::vector<double>& corners, std::vector<double>& colour) {
    const double lo = std::min(xa, xb), hi = std::max(xa, xb);
    // The span covers lo < x <= hi: from 2.3 to 5.0 it draws 3, 4 and 5. A neighbour starting at
    // 5.0 begins at 6, so a shared edge is not drawn twice.
    const int64_t first = std::max<int64_t>(0, int64_t(std::trunc(lo + 1)));
    const int64_t end = std::min<int64_t>(limit, int64_t(std::trunc(hi + 1)));
    const uint64_t channels = s.targets.color.empty() ? 0 : s.targets.color.channels;
    for (int64_t x = first; x < end; ++x) {
        double a[4];
        for (int k = 0; k < 4; ++k)
            a[k] = origin[k] + step[k] * (double(x) - originX);
        // For panoramas the limit is W + 1, and column W wraps to column 0 here.
        const uint64_t column = uint64_t(x) % s.W;
        if (channels) {
            const double sum = a[1] + a[2];
            // Chosen so that blendCorners yields (1 - a - b) * c0 + a * c1 + b * c2. With a = b =
            // 0.25, u and v are both 0.5, giving weights 0.5, 0.25 and 0.25. The case a = 0 avoids
            // 0 / 0 at the first corner.
            const double u = a[1] == 0 ? 0.75 : (a[2] / sum + 0.5) / 2, v = (sum + 0.5) / 2;
            blendCorners(corners, channels, u, v, colour);
        }
        // The colour is blended before this point to keep the locked section short.
        s.locks.lock(size_t(row));
        float& depth = s.targets.depth.at(column, uint64_t(row), 0);
        const float d = float(a[0]);
        // An empty pixel takes any depth; otherwise the nearer surface wins, and an equal depth
        // overwrites.
        if (!(depth != 0 && d > depth)) {
            depth = d;
            if (!s.targets.intensity.empty())
                s.targets.intensity.at(column, uint64_t(row), 0) = float(a[3]);
            if (channels) {
                uint8_t* pixel = static_cast<uint8_t*>(s.targets.color.rowAddress(uint64_t(row))) +
                                 column * channels * s.targets.color.elem_size;
                for (uint64_t c = 0; c < channels; ++c)
                    storeSampleFromDouble(pixel + c * s.targets.color.elem_size, s.targets.color.type, colour[c]);
                s.targets.coverage.at(column, uint64_t(row), 0) = 255;
            }
        }
        s.locks.unlock(size_t(row));
    }
}

struct Vertex {
    // a and b are the weights of the second and third corner; the first has 1 - a - b.
    double x, y, attr[4];  // depth, a, b, intensity
};

void drawTriangle(Shared& s, Vertex v[3], const std::vector<double>& corners, std::vector<double>& colour) {
    // Seen from behind: culled.
    const double cross = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (v[1].y - v[0].y);
    // Visible triangles have a negative cross product: (0,0), (0,1), (1,0) gives -1 with y
    // pointing down. Zero area and NaN are dropped as well.
    if (!(cross < 0) && !std::isnan(cross))
        return;
    Vertex* t[3] = {&v[0], &v[1], &v[2]};
    std::sort(t, t + 3, [](const Vertex* l, const Vertex* r) { return l->y < r->y; });
    const Vertex &T = *t[0], &M = *t[1], &B = *t[2];
    const double area = (M.y - T.y) * (B.x - T.x) - (M.x - T.x) * (B.y - T.y);
    if (area == 0)
        return;
    double gx[4], gy[4];
    // Solves for the plane through the three corners: gx and gy are the change of an attribute per
    // pixel in x and y. The area test above keeps the divisor from being zero.
    for (int k = 0; k < 4; ++k) {
        const double d1 = M.attr[k] - T.attr[k], d2 = B.attr[k] - T.attr[k];
        gx[k] = (d1 * (B.y - T.y) - d2 * (M.y - T.y)) / -area;
        gy[k] = (d2 * (M.x - T.x) - d1 * (B.x - T.x)) / -area;
    }
    // Rows follow the same half-open rule as columns. Up to `middle` the short side is the edge
    // T-M, after it M-B; T-B is the other side throughout.
    const int64_t start = int64_t(std::trunc(T.y + 1)), middle = int64_t(std::trunc(M.y + 1)),
                  end = int64_t(std::trunc(B.y + 1));
    const int64_t limit = int64_t(s.W) + (isPanoramic(s.calibration.type) ? 1 : 0);
    auto edgeX = [](const Vertex& p, const Vertex& q, double row) {
        return q.y == p.y ? p.x : p.x + (q.x - p.x) * (row - p.y) / (q.y - p.y);
    };
    for (int64_t row = start; row < end; ++row) {
        if (row < 0 || row >= int64_t(s.H))
            continue;
        double origin[4];
        // Attribute values on this row at x = T.x, the position handed on as originX.
        for (int k = 0; k < 4; ++k)
            origin[k] = T.attr[k] + gy[k] * (double(row) - T.y);
        const double xa = row < middle ? edgeX(T, M, double(row)) : edgeX(M, B, double(row));
        const double xb = edgeX(T, B, double(row));
        rasterizeSpan(s, row, origin, gx, limit, xa, xb, T.x, corners, colour);
    }
}

void rasterizeCellRow(Shared& s, uint64_t i, std::vector<double>& corners, std::vector<double>& colour) {
    const uint64_t G = s.width, R = s.rows;
    const bool panoramic = isPanoramic(s.calibration.type);
    const bool hasColour = !s.targets.color.empty();
    for (uint64_t j = 0; j + 1 < G; ++j) {
        const uint64_t idx[4] = {i * G + j, i * G + j + 1, (i + 1) * G + j, (i + 1) * G + j + 1};
        const Projected* p[4] = {&s.grid[idx[0]], &s.grid[idx[1]], &s.grid[idx[2]], &s.grid[idx[3]]};
        int validCount = 0;
        for (const Projected* q : p)
            validCount += q->valid() ? 1 : 0;
        if (validCount < 3)
            continue;
        // Corners: 0 p00, 1 p01, 2 p10, 3 p11.
        std::vector<std::array<int, 3>> triangles;
        // Splits along the diagonal whose ends differ less in depth, so a depth step is not
        // bridged by it. With depths 10, 10, 10, 14 the ends 0-3 differ by 4 and 1-2 by 0, so 1-2
        // is used.
        if (validCount == 4) {
            if (std::fabs(p[0]->depth - p[3]->depth) > std::fabs(p[1]->depth - p[2]->depth))
                triangles = {{0, 2, 1}, {1, 2, 3}};
            else
                triangles = {{0, 3, 1}, {0, 2, 3}};
        } else if (!p[3]->valid()) {
            triangles = {{0, 2, 1}};
        } else if (!p[2]->valid()) {
            triangles = {{0, 3, 1}};
        } else if (!p[1]->valid()) {
            triangles = {{0, 2, 3}};
        } else {
            triangles = {{1, 2, 3}};
        }
        // The pixel just after corner 0, or the last one up to corner 3 when corner 0 is empty.
        // The valid corner nearest to that pixel becomes the cell's reference; with three valid
        // corners, one of 0 and 3 is present.
        double refX, refY;
        if (p[0]->valid())
            refX = std::floor(p[0]->x + 0.5), refY = std::floor(p[0]->y + 0.5);
        else
            refX = std::floor(p[3]->x - 0.5), refY = std::floor(p[3]->y - 0.5);
        int ref = -1;
        double best = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 4; ++k) {
            if (!p[k]->valid())
                continue;
            const double dx = p[k]->x - 0.5 - refX, dy = p[k]->y - 0.5 - refY;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (ref < 0 || d < best)
                best = d, ref = k;
        }
        const Projected& reference = *p[ref];
        // The 5 x 5 window around the cell, clamped to the grid.
        Projected window[25];
        for (int wr = 0; wr < 5; ++wr)
            for (int wc = 0; wc < 5; ++wc) {
                // Window entry 12 is corner 0 of the cell, hence the entries 12, 13, 17 and 18 for
                // the reference below. At the grid border, clamping repeats points, and the
                // repeats count as points too.
                const int64_t gr = std::clamp<int64_t>(int64_t(i) + wr - 2, 0, int64_t(R) - 1);
                const int64_t gc = std::clamp<int64_t>(int64_t(j) + wc - 2, 0, int64_t(G) - 1);
                window[wr * 5 + wc] = s.grid[uint64_t(gr) * G + uint64_t(gc)];
            }
        const int refWindow = ref == 0 ? 12 : ref == 1 ? 13 : ref == 2 ? 17 : 18;
        int bestCount = 0;
        float bestSum = std::numeric_limits<float>::max();
        float bestSlopes[2] = {0, 0};
        for (const auto& quad : kQuads) {
            std::vector<float> pts;
            for (int k : quad)
                if (window[k].valid())
                    pts.insert(pts.end(), {window[k].x, window[k].y, window[k].depth});
            // Three values per point, and a plane needs three points.
            if (pts.size() < 9)
                continue;
            float centre[3], slopes[2];
            fitPlaneSlopes(pts.data(), pts.size() / 3, centre, slopes);
            vector3<double> P0, P1, P2;
            const double rx = reference.x, ry = reference.y, rd = reference.depth;
            // Unprojects the reference and its neighbours one pixel right and one down on the
            // candidate plane; the differences are surface steps in space.
            if (!s.calibration.unprojectAtDepth({rx, ry}, rd, P0) ||
                !s.calibration.unprojectAtDepth({rx + 1, ry}, rd + slopes[0], P1) ||
                !s.calibration.unprojectAtDepth({rx, ry + 1}, rd + slopes[1], P2))
                continue;
            auto length = [](const vector3<double>& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); };
            auto normalised = [&](const vector3<double>& a) {
                const double l = length(a);
                return l < 1e-20 ? vector3<double>(0, 0, 0) : vector3<double>(a.x / l, a.y / l, a.z / l);
            };
            const vector3<double> dXraw(P1.x - P0.x, P1.y - P0.y, P1.z - P0.z), dYraw(P2.x - P0.x, P2.y - P0.y, P2.z - P0.z);
            const vector3<double> v = normalised(P0), dX = normalised(dXraw), dY = normalised(dYraw);
            const double cy = v.x * dY.x + v.y * dY.y + v.z * dY.z, cx = v.x * dX.x + v.y * dX.y + v.z * dX.z;
            // cos / sqrt(1 - cos²) is the cotangent of the angle between the view ray and a
            // surface direction. A limit of 15 in one direction alone is about 3.8 degrees, so
            // planes seen almost edge-on are rejected.
            const double q = std::sqrt(std::pow(cy / std::sqrt(1 - cy * cy), 2) + std::pow(cx / std::sqrt(1 - cx * cx), 2));
            if (q > 15)
                continue;
            // The allowed depth error follows the size of a pixel step on the surface: steps of
            // 0.03 and 0.04 give 0.7 * 0.05 = 0.035.
            const double tolerance = 0.7 * std::sqrt(std::pow(length(dXraw), 2) + std::pow(length(dYraw), 2));
            std::vector<float> inliers;
            float sum = 0;
            bool referenceInlier = false;
            for (int k = 0; k < 25; ++k) {
                const Projected& w = window[k];
                if (!w.valid())
                    continue;
                const float r = w.depth - (centre[2] + (w.x - centre[0]) * slopes[0] + (w.y - centre[1]) * slopes[1]);
                if (!(std::fabs(r) < tolerance))
                    continue;
                inliers.insert(inliers.end(), {w.x, w.y, w.depth});
                // The reference counts double, which favours planes passing close to it when
                // inlier counts tie.
                sum += r * r * (k == refWindow ? 2 : 1);
                referenceInlier = referenceInlier || k == refWindow;
            }
            const int count = int(inliers.size() / 3);
            // A plane must contain the reference. More inliers win, then the smaller error sum;
            // the winner's slopes are fitted again from all its inliers.
            if (referenceInlier && (count > bestCount || (count == bestCount && sum < bestSum))) {
                float c2[3];
                fitPlaneSlopes(inliers.data(), inliers.size() / 3, c2, bestSlopes);
                bestCount = count;
                bestSum = sum;
            }
        }
        for (const auto& tri : triangles) {
            Vertex v[3];
            bool zeroIntensity = false;
            for (int k = 0; k < 3; ++k) {
                const int corner = tri[size_t(k)];
                const Projected& q = *p[corner];
                double x = q.x;
                // Brings a corner from beyond the seam next to the reference: with W = 360 and the
                // reference at 359.6, x = 0.4 becomes 360.4.
                if (panoramic && reference.x > double(3 * s.W / 4) && x < double(s.W / 4))
                    x += double(s.W);
                v[k].x = x;
                v[k].y = q.y;
                // The plane is used when at least 12 of the 25 window entries support it;
                // otherwise the triangle is flat at the reference depth.
                v[k].attr[0] = bestCount > 11 ? reference.depth + (x - reference.x) * bestSlopes[0] +
                                                    (q.y - reference.y) * bestSlopes[1]
                                              : reference.depth;
                v[k].attr[1] = k == 1 ? 1 : 0;
                v[k].attr[2] = k == 2 ? 1 : 0;
                const uint64_t gi = idx[corner];
                v[k].attr[3] = s.set.intensity.empty() ? 0 : s.set.intensity.at(gi % G, gi / G, 0);
                zeroIntensity = zeroIntensity || v[k].attr[3] == 0;
                // Shifts pixel centres from x.5 to whole numbers, which the rasteriser steps
                // through. It comes after the depth, which is measured from the unshifted
                // reference.
                v[k].x -= 0.5;
                v[k].y -= 0.5;
                // Set before the size test and culling, so points of a rejected triangle do not
                // return as single pixels.
                s.used[gi] = 1;
            }
            // One corner without intensity clears the whole triangle instead of letting the others
            // fade towards 0.
            if (zeroIntensity)
                for (Vertex& vertex : v)
                    vertex.attr[3] = 0;
            if (hasColour) {
                const uint64_t channels = s.set.color.channels;
                // The first corner fills both upper slots of the 2 x 2 image, the other two the
                // lower slots, as the blend in rasterizeSpan expects.
                const int order[4] = {0, 0, 1, 2};
                for (int slot = 0; slot < 4; ++slot) {
                    const uint64_t gi = idx[tri[size_t(order[slot])]];
                    const uint8_t* pixel = static_cast<const uint8_t*>(s.set.color.rowAddress(gi / G)) +
                                           (gi % G) * channels * s.set.color.elem_size;
                    for (uint64_t c = 0; c < channels; ++c)
                        corners[slot * channels + c] = sampleAsDouble(pixel + c * s.set.color.elem_size, s.set.color.type);
                }
            }
            double minX = v[0].x, maxX = v[0].x, minY = v[0].y, maxY = v[0].y;
            for (const Vertex& vertex : v)
                minX = std::min(minX, vertex.x), maxX = std::max(maxX, vertex.x), minY = std::min(minY, vertex.y),
                maxY = std::max(maxY, vertex.y);
            // Corners more than 4 pixels apart are not joined, which leaves a gap for hole filling
            // instead of a stretched surface.
            if (minY > double(s.H) || maxX < 0 || maxY < 0 || maxX - minX > 4 || maxY - minY > 4)
                continue;
            drawTriangle(s, v, corners, colour);
        }
    }
}

}  // namespace

// Renders the set's grid through `calibration` and replaces its colour and intensity with images
// of the target size, adding depth and coverage. An exception caught in the parallel loops is
// rethrown after them.
bool projectScanToCamera(ScanImageSet& set, const matrix4x4<double>& pose, const Calibration& calibration,
                         const ProgressFunction& progress) {
    matrix3x3<double> R;
    for (size_t k = 0; k < 3; ++k) {
        const double l = std::sqrt(pose(0, k) * pose(0, k) + pose(1, k) * pose(1, k) + pose(2, k) * pose(2, k));
        const double f = l == 0 ? 0 : 1 / l;
        // The rows of R are the pose's columns scaled to unit length. For perpendicular columns
        // this is the inverse rotation, so R * (p - t) takes a point into the camera frame.
        for (size_t c = 0; c < 3; ++c)
            R(k, c) = pose(c, k) * f;
    }
    const vector3<double> t(pose(0, 3) / pose(3, 3), pose(1, 3) / pose(3, 3), pose(2, 3) / pose(3, 3));
    const uint64_t W = calibration.width, H = calibration.height;
    if (W > uint64_t(std::numeric_limits<int32_t>::max()) || H > uint64_t(std::numeric_limits<int32_t>::max()))
        throw assertion_error("Assertion failed: target size fits 32 bits", "target size fits 32 bits");
    Targets targets;
    auto zeroed = [](uint64_t w, uint64_t h, uint64_t c, DataType type) {
        any_image image(w, h, c, type);
        for (uint64_t y = 0; y < h; ++y)
            std::memset(image.rowAddress(y), 0, w * c * image.elem_size);
        return image;
    };
    targets.depth = typed_image<float>(zeroed(W, H, 1, DT_FLOAT32));
    if (!set.color.empty()) {
        targets.color = zeroed(W, H, set.color.channels, set.color.type);
        targets.color.setLayout(set.color.layout());
        targets.coverage = typed_image<uint8_t>(zeroed(W, H, 1, DT_UINT8));
    }
    if (!set.intensity.empty())
        targets.intensity = typed_image<float>(zeroed(W, H, 1, DT_FLOAT32));

    const uint64_t G = set.points.width, rows = set.points.height;
    std::vector<Projected> grid(G * rows);
    std::vector<uint8_t> used(G * rows, 0);
    ParallelExceptionHolder failure;
    const int64_t gridRows = int64_t(rows);
#pragma omp parallel for schedule(dynamic, 10) if (OMPToggle::use_omp_)
    for (int64_t r = 0; r < gridRows; ++r) {
        // An OpenMP loop cannot be left early, so after a failure the remaining rows are skipped
        // one by one.
        if (failure.failed())
            continue;
        try {
            for (uint64_t c = 0; c < G; ++c) {
                const float* p = static_cast<const float*>(set.points.rowAddress(uint64_t(r))) + 3 * c;
                Projected& out = grid[uint64_t(r) * G + c];
                out = Projected();
                // A point at exactly (0, 0, 0) marks an empty grid position and keeps depth 0.
                if (p[0] == 0 && p[1] == 0 && p[2] == 0)
                    continue;
                const vector3<double> d(p[0] - t.x, p[1] - t.y, p[2] - t.z);
                const vector3<double> q(R(0, 0) * d.x + R(0, 1) * d.y + R(0, 2) * d.z,
                                        R(1, 0) * d.x + R(1, 1) * d.y + R(1, 2) * d.z,
                                        R(2, 0) * d.x + R(2, 1) * d.y + R(2, 2) * d.z);
                vector2<double> pixel;
                double depth;
                if (calibration.projectWithDepth(q, pixel, depth) && pixel.x >= 0 && pixel.x <= double(W) &&
                    pixel.y >= 0 && pixel.y <= double(H))
                    out = {float(pixel.x), float(pixel.y), float(depth)};
            }
            // Reports 0 during projection; the call also lets the callback stop the work by
            // throwing `aborted`.
            if (r % 100 == 0 && progress)
                progress(0);
        } catch (const aborted&) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();

    RowLocks locks(H);
    uint64_t rowsDone = 0;
    Shared shared{calibration, grid, rows, G, W, H, set, targets, used, locks, progress, failure, rowsDone};
    // Every parallel loop of this function carries the first exception out and rethrows it afterwards.
    ParallelExceptionHolder other;
    // Testing for rows first avoids wrapping the unsigned 0 - 1.
    const int64_t cellRows = rows > 0 ? int64_t(rows) - 1 : 0;
#pragma omp parallel if (OMPToggle::use_omp_)
    {
        // Scratch space per thread, with at least one channel so that it is never empty.
        std::vector<double> corners(4 * std::max<uint64_t>(set.color.channels, 1)), colour(std::max<uint64_t>(set.color.channels, 1));
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < cellRows; ++i) {
            if (failure.failed() || other.failed())
                continue;
            try {
                rasterizeCellRow(shared, uint64_t(i), corners, colour);
            } catch (...) {
                other.capture(std::current_exception());
                continue;
            }
#pragma omp critical(scan_rendering_progress)
            {
                // The critical section guards the counter and the callback. Exceptions are caught
                // inside it because they must not leave an OpenMP region.
                ++rowsDone;
                if (rowsDone % 100 == 0 && progress) {
                    try {
                        progress(double(rowsDone) * 100.0 / double(cellRows));
                    } catch (const aborted&) {
                        failure.capture(std::current_exception());
                    } catch (...) {
                        other.capture(std::current_exception());
                    }
                }
            }
        }
        // Single points of no triangle.
#pragma omp for schedule(static)
        for (int64_t r = 0; r < gridRows; ++r)
            for (uint64_t c = 0; c < G; ++c) {
                const uint64_t gi = uint64_t(r) * G + c;
                const Projected& q = grid[gi];
                // The barrier at the end of the loop above guarantees that `used` is complete
                // before it is read here.
                if (!q.valid() || used[gi])
                    continue;
                const int64_t x = int64_t(q.x), y = int64_t(q.y);
                // Projection accepts x = W and y = H, which lie one past the last pixel.
                if (x < 0 || y < 0 || x >= int64_t(W) || y >= int64_t(H))
                    continue;
                locks.lock(size_t(y));
                targets.depth.at(uint64_t(x), uint64_t(y), 0) = q.depth;
                if (!targets.color.empty()) {
                    // Source and target share type and channel count, so the pixel is copied as
                    // raw bytes.
                    const uint64_t pixel = set.color.channels * set.color.elem_size;
                    std::memcpy(static_cast<uint8_t*>(targets.color.rowAddress(uint64_t(y))) + uint64_t(x) * pixel,
                                static_cast<const uint8_t*>(set.color.rowAddress(uint64_t(r))) + c * pixel, pixel);
                    targets.coverage.at(uint64_t(x), uint64_t(y), 0) = 255;
                }
                if (!targets.intensity.empty())
                    targets.intensity.at(uint64_t(x), uint64_t(y), 0) = set.intensity.at(c, uint64_t(r), 0);
                locks.unlock(size_t(y));
            }
    }
    // A real error is thrown in preference to an abort.
    other.rethrowIfFailed();
    failure.rethrowIfFailed();
    // Replaced after the loops, which still read the scan's own colour and intensity.
    set.depth = targets.depth;
    set.color = targets.color.empty() ? any_image(0, 0, 3, DT_UINT8) : targets.color;
    set.intensity = targets.intensity;
    set.coverage = targets.coverage;
    return true;
}

// Derives the height from the scan's angular resolution and renders an image twice as wide as
// high; 1000 rows give 2000 x 1000.
bool renderScanSpherical(ScanImageSet& set, const matrix4x4<double>& pose, const ProgressFunction& progress) {
    size_t rows = 0;
    if (!set.angularResolution(rows))
        return false;
    return projectScanToCamera(set, pose, Calibration(4, 2 * rows, rows), progress);
}

bool renderScanStation(ScanImageSet& set, const ProgressFunction& progress) {
    return renderScanSpherical(set, scanStationPose(), progress);
}

namespace {

ProgressFunction progressHalf(const ProgressFunction& progress, double from) {
    // An empty callback stays empty, so later tests for it still work. Otherwise 0 to 100 maps to
    // half the range: from = 50 and p = 40 report 70.
    if (!progress)
        return {};
    return [progress, from](double p) { progress(from + p / 2); };
}

}  // namespace

bool renderScanSpherical(ScanPointSource& cloud, ScanImageSet& set, const matrix4x4<double>& pose,
                         const std::set<int>& classes, const ProgressFunction& progress) {
    if (!set.buildFromScan(cloud, classes, progressHalf(progress, 0)))
        return false;
    if (!renderScanSpherical(set, pose, progressHalf(progress, 50)))
        return false;
    set.fillHoles();
    return true;
}

bool renderScanToCamera(ScanPointSource& cloud, ScanImageSet& set, const matrix4x4<double>& pose,
                        const Calibration& calibration, const std::set<int>& classes, const ProgressFunction& progress) {
    // The height is a divisor below.
    if (calibration.width == 0 || calibration.height == 0)
        return false;
    size_t rows = 0;
    if (!set.buildFromScan(cloud, classes, progressHalf(progress, 0)) || !set.angularResolution(rows))
        return false;
    // Scales the camera image to the scan's resolution: a 6000 x 4000 camera with 2000 rows gives
    // 0.5 and a 3000 x 2000 image. A very narrow image can truncate to width 0, which is refused.
    const double ratio = double(rows) / double(calibration.height);
    const uint64_t width = uint64_t(double(calibration.width) * ratio);
    if (width == 0 || rows == 0)
        return false;
    Calibration scaled = calibration;
    matrix3x3<double> M = matrix3x3<double>::identity();
    M(0, 0) = ratio;
    M(1, 1) = ratio;
    // The calibration must be scaled with the image, or points would project to pixels of the old
    // size.
    scaled.transform(width, rows, M);
    if (!projectScanToCamera(set, pose, scaled, progressHalf(progress, 50)))
        return false;
    set.fillHoles();
    return true;
}
