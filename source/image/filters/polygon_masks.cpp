/*
 * Converts polygon sets to byte masks and back, and combines two sets by way of masks. Rasterising
 * marks, per row, the columns where polygon edges cross the pixel-centre line and turns the marks
 * into filled spans with a running XOR. Extraction reduces the mask to bit 0, walks boundaries
 * along pixel corners and uses bit 7 to remember vertical edges already walked. combinePolygons
 * chains these steps on shifted copies, then shifts the traced outlines back and simplifies them.
 */
#include "image/filters/polygon_masks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "geom/polyline_simplification.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

template <class T> int64_t crossingColumn(T x, int32_t width) {
    // Columns beyond either border are clamped before the conversion, so that far-away vertices (or
    // sentinels such as FLT_MAX) cannot overflow it; the column kept is the same.
    const T c = x + T(0.5);
    if (!(c >= T(0)))
        return 0;
    if (c >= T(width))
        return width;
    return int64_t(c);
}

template <class P, class T>
void rasterize(const std::vector<std::vector<P>>& polygons, uint8_t* mask, uint64_t stride, int32_t width,
               int32_t height, int32_t outside) {
    if (width <= 0 || height <= 0)
        return;
#pragma omp parallel for schedule(dynamic, 10) num_threads(image_kernels::defaultTeamSize(uint64_t(width) * uint64_t(height)))
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = mask + uint64_t(y) * stride;
        std::fill(row, row + width, uint8_t(0));
        const double s = double(y) + 0.5;
        for (const auto& polygon : polygons) {
            const size_t n = polygon.size();
            for (size_t k = 0; k < n; ++k) {
                const P& a = polygon[k];
                const P& b = polygon[(k + 1) % n];
                const double ya = double(a.y), yb = double(b.y);
                // The test is half-open in y, so a vertex exactly on the line counts once where
                // the outline passes through it. Horizontal edges fail both halves and so never
                // reach the division below.
                if (!((s > ya && s <= yb) || (s > yb && s <= ya)))
                    continue;
                T t = (T(y) + T(0.5) - a.y) / (b.y - a.y);
                t = std::min(T(1), std::max(T(0), t));
                const T x = t * b.x + (T(1) - t) * a.x;
                const int64_t c = crossingColumn(x, width);
                if (c < width)
                    row[c] = uint8_t(~row[c]);
            }
        }
        // The running XOR turns marks into spans: for outside 0 and crossings at 1.2 and 3.7, a
        // row of five has marks 0 255 0 0 255 and becomes 0 255 255 255 0.
        uint8_t v = uint8_t(outside);
        for (int32_t c = 0; c < width; ++c) {
            v = uint8_t(v ^ row[c]);
            row[c] = v;
        }
    }
}

}  // namespace

void rasterizePolygons(const PolygonSet& polygons, uint8_t* mask, uint64_t stride, int32_t width, int32_t height,
                       int32_t outside) {
    rasterize<vector2<float>, float>(polygons, mask, stride, width, height, outside);
}

void rasterizePolygons(const PolygonSetD& polygons, uint8_t* mask, uint64_t stride, int32_t width, int32_t height,
                       int32_t outside) {
    rasterize<vector2<double>, double>(polygons, mask, stride, width, height, outside);
}

bool traceBoundary(uint8_t* mask, uint64_t stride, int32_t width, int32_t height, int32_t i, int32_t j,
                   std::vector<int32_t>& chain) {
    chain.clear();
    auto inside = [&](int64_t x, int64_t y) {
        return x >= 0 && y >= 0 && x < width && y < height && (mask[uint64_t(y) * stride + uint64_t(x)] & 1);
    };
    // Indexed by n, whose bits 1, 2, 4 and 8 mean inside pixels up-left, up-right, down-right and
    // down-left of the corner. The -1 entries are not looked up: 0 and 15 have no boundary, 5 and
    // 10 are decided by the previous step.
    static constexpr int kDirection[16] = {-1, 2, 3, 2, 0, -1, 3, 2, 1, 1, -1, 1, 0, 0, 3, -1};
    static constexpr int kStepX[4] = {1, 0, -1, 0};
    static constexpr int kStepY[4] = {0, 1, 0, -1};
    // A closed boundary walks every lattice edge at most once; a longer walk means the start was not on one.
    const uint64_t longest = 2 * (uint64_t(width) + 1) * (uint64_t(height) + 1) + 4;
    int64_t x = i, y = j;
    int previous = -1;
    for (;;) {
        const int n = int(inside(x - 1, y - 1)) + 2 * int(inside(x, y - 1)) + 4 * int(inside(x, y)) +
                      8 * int(inside(x - 1, y));
        int d;
        if (n == 0 || n == 15)
            return false;
        // Two inside pixels touch only at this corner. The walk turns right and stays with the
        // pixel it was following, so diagonal neighbours are not joined here: arriving downwards
        // (1) at n == 5, it leaves to the left (2).
        if (n == 5)
            d = previous == 1 ? 2 : 0;
        else if (n == 10)
            d = previous == 2 ? 3 : 1;
        else
            d = kDirection[n];
        // The marks go to bit 7, which inside() ignores, so they do not disturb the walk. Edges on
        // the right border have no pixel to mark.
        if (d == 1 && x < width)
            mask[uint64_t(y) * stride + uint64_t(x)] |= 0x80;
        if (d == 3 && x < width)
            mask[uint64_t(y - 1) * stride + uint64_t(x)] |= 0x80;
        chain.push_back(d);
        x += kStepX[d];
        y += kStepY[d];
        previous = d;
        if (x == i && y == j)
            return true;
        if (chain.size() > longest)
            return false;
    }
}

void extractContours(uint8_t* mask, uint64_t stride, int32_t width, int32_t height, PolygonSet& polygons,
                     int32_t background) {
    polygons.clear();
    if (height <= 0 || width <= 0)
        return;
    // Binarising the whole mask first also clears bit 7, which must be free before tracing starts.
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = mask + uint64_t(y) * stride;
        for (int32_t x = 0; x < width; ++x) row[x] = int32_t(row[x]) != background ? 1 : 0;
    }
    std::vector<int32_t> chain;
    static constexpr int kStepX[4] = {1, 0, -1, 0};
    static constexpr int kStepY[4] = {0, 1, 0, -1};
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = mask + uint64_t(y) * stride;
        int prev = 0;
        for (int32_t x = 0; x < width; ++x) {
            const int v = row[x] & 1;
            // A change against the left neighbour is a vertical edge, and a marked one belongs to
            // a boundary already emitted. Starting prev at 0 makes an inside pixel in column 0
            // count as an edge too.
            if (v != prev && !(row[x] & 0x80) && traceBoundary(mask, stride, width, height, x, y, chain)) {
                Polygon polygon;
                polygon.reserve(chain.size());
                int64_t px = x, py = y;
                for (int32_t d : chain) {
                    polygon.emplace_back(float(px), float(py));
                    px += kStepX[d];
                    py += kStepY[d];
                }
                polygons.push_back(std::move(polygon));
            }
            prev = v;
        }
    }
}

void polygonsBounds(const PolygonSet& polygons, vector2<float>& minimum, vector2<float>& maximum) {
    // Starting inverted leaves min above max for an empty set, which combinePolygons tests for.
    minimum = vector2<float>(FLT_MAX, FLT_MAX);
    maximum = vector2<float>(-FLT_MAX, -FLT_MAX);
    for (const Polygon& polygon : polygons)
        for (const vector2<float>& p : polygon) {
            minimum.x = std::min(minimum.x, p.x);
            minimum.y = std::min(minimum.y, p.y);
            maximum.x = std::max(maximum.x, p.x);
            maximum.y = std::max(maximum.y, p.y);
        }
}

bool translatePolygons(PolygonSet& polygons, float dx, float dy) {
    for (Polygon& polygon : polygons)
        for (vector2<float>& p : polygon) {
            p.x += dx;
            p.y += dy;
        }
    return true;
}

namespace {

// Truncation toward zero of a bound, clamped first so that far-away coordinates stay defined; working
// rectangles beyond this range could not be allocated anyway.
int64_t boundToInt(float v) {
    // The negated comparison also catches NaN, which becomes the lower limit; otherwise 8.9 gives
    // 8 and -3.7 gives -3.
    constexpr float limit = 1073741824.0f;
    if (!(v > -limit))
        return -int64_t(limit);
    if (!(v < limit))
        return int64_t(limit);
    return int64_t(v);
}

}  // namespace

bool combinePolygons(const PolygonSet& a, const PolygonSet& b, PolygonSet& result, int32_t operation, int32_t x0,
                     int32_t y0, int32_t x1, int32_t y1) {
    int64_t rx0 = x0, ry0 = y0, rx1 = x1, ry1 = y1;
    if (!(x1 >= x0 && y1 >= y0)) {
        vector2<float> minA, maxA, minB, maxB;
        polygonsBounds(a, minA, maxA);
        polygonsBounds(b, minB, maxB);
        if (maxB.x >= minB.x && maxB.y >= minB.y) {
            minA.x = std::min(minA.x, minB.x);
            minA.y = std::min(minA.y, minB.y);
            maxA.x = std::max(maxA.x, maxB.x);
            maxA.y = std::max(maxA.y, maxB.y);
        }
        // For x from 2.5 to 8.9 this gives -8 to 18; the margin also absorbs the truncation of the
        // bounds.
        rx0 = boundToInt(minA.x) - 10;
        rx1 = boundToInt(maxA.x) + 10;
        ry0 = boundToInt(minA.y) - 10;
        ry1 = boundToInt(maxA.y) + 10;
        if (rx1 < rx0 || ry1 < ry0) {
            result.clear();
            return false;
        }
    }
    const int64_t W = rx1 - rx0, H = ry1 - ry0;
    if (W > INT32_MAX || H > INT32_MAX || (W > 0 && H > std::numeric_limits<int64_t>::max() / W))
        return false;
    // The copies are shifted, not the inputs, and result is assigned last, so result may be the
    // same object as a or b.
    PolygonSet ca = a, cb = b;
    translatePolygons(ca, -float(rx0), -float(ry0));
    translatePolygons(cb, -float(rx0), -float(ry0));
    const uint64_t bytes = uint64_t(W) * uint64_t(H);
    std::unique_ptr<uint8_t[]> first(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
    std::unique_ptr<uint8_t[]> second(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
    if (!first || !second)
        return false;
    rasterizePolygons(ca, first.get(), uint64_t(W), int32_t(W), int32_t(H), 0);
    rasterizePolygons(cb, second.get(), uint64_t(W), int32_t(W), int32_t(H), 0);
    // Pixels are 0 or 255 here, so OR and AND NOT work bytewise as set union and difference.
    if (operation == 1)
        for (uint64_t i = 0; i < bytes; ++i) first[i] = uint8_t(first[i] | second[i]);
    else if (operation == 2)
        for (uint64_t i = 0; i < bytes; ++i) first[i] = uint8_t(first[i] & ~second[i]);
    PolygonSet traced;
    extractContours(first.get(), uint64_t(W), int32_t(W), int32_t(H), traced, 0);
    translatePolygons(traced, float(rx0), float(ry0));
    result = simplifyOutlines(traced, 0.1f);
    return true;
}
