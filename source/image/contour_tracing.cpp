/*
 * Traces the boundaries between value bands of a float raster into a planar subdivision (DCEL).
 * Tracer::run first gives each pixel a level index, then joins the level crossings inside every 2
 * x 2 cell whose four pixels hold data, then adds chains along the edge of the data and the tile
 * outline. Crossing vertices are created on first use and cached per grid side, so neighbouring
 * cells share them. All edges collect in segments_ until assemble builds the DCEL, whose border
 * runs are simplified last.
 */
#include "image/contour_tracing.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>

#include "core/exceptions.h"
#include "geom/dcel_builder.h"
#include "geom/orientation.h"

namespace {

using Point = vector2<double>;

std::string formatU64(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    return buf;
}

std::string formatF(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Infinite pixel values become the largest finite ones, so the interval arithmetic in addCrossings
// does not subtract infinity from infinity.
double clampFinite(double v) {
    return std::min(std::max(v, -std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
}

}  // namespace

// Needs ascending levels. A value equal to a level counts as below it: with 10, 20, 30, the value
// 20 gives 0, 20.5 gives 1, 35 gives 2 and anything up to 10 gives -1.
int64_t levelIndex(const std::vector<double>& levels, double v) {
    // First level not below v; everything before it is strictly below.
    auto it = std::lower_bound(levels.begin(), levels.end(), v);
    return int64_t(it - levels.begin()) - 1;
}

void ContourSample::print() const {
    std::cerr << level << " " << value << "\n" << firstCrossing << " " << endCrossing << std::endl;
}

// Adds one vertex for each level between this pixel and the other, in order from this pixel, and
// records them as the index range firstCrossing to endCrossing (exclusive). A firstCrossing of -1
// means not yet computed, so a second call adds nothing.
void ContourSample::addCrossings(const ContourSample& other, const vector2<double>& position, bool horizontal,
                                 const std::vector<double>& levels, DCEL& dcel, double step) {
    if (firstCrossing != -1) return;
    const int64_t f = level, g = other.level;
    if (f == g) {
        // An empty range, but no longer -1, so the side counts as done.
        firstCrossing = endCrossing = int64_t(dcel.vertices.size());
        return;
    }
    const uint64_t h = uint64_t(f > g ? f - g : g - f);
    const double c = horizontal ? position.x : position.y;
    // How many separate positions are allowed along the side. It shrinks as coordinates grow,
    // since doubles get coarser there: |c| = 999999 gives 1e8. Fewer positions than crossings is
    // an error.
    const uint64_t m = uint64_t(std::floor(1e14 / (std::fabs(c) + 1.0)));
    if (m < h) throw std::runtime_error("Not enough precision: " + formatU64(m) + " " + formatU64(h));
    const double u = clampFinite(std::min(value, other.value));
    const double v = clampFinite(std::max(value, other.value));
    // A is the span of values laid over the unit side. Capping it keeps the crossings of a very
    // steep side at least about 1/m apart for evenly spaced levels, instead of collapsing into one
    // point.
    double A = std::min(double(m + 1) * step, v - u);
    firstCrossing = int64_t(dcel.vertices.size());
    const int64_t lo = std::min(f, g) + 1, hi = std::max(f, g);
    double F = levels[size_t(lo)], G = levels[size_t(hi)];
    if (u > F || G > v) throwAssertionError("Error in intervals", 97, u, v, F, G);
    // A margin of 1/m of the side, which keeps the outermost crossings off the pixel centres.
    const double H = A / double(m);
    if (A < (G - F) + 2 * H)
        throw std::runtime_error("Not enough length: " + formatU64(m) + " " + formatU64(h) + " " + formatF(G - F) +
                                 " " + formatF(v - u));
    F -= H;
    G += H;
    double a, b;
    // Choose a window a..b of length A that holds all crossed levels and their margins: anchored
    // at an end when a margin sticks out past the data, otherwise with the slack shared in
    // proportion. Without the cap this is plain interpolation: u = 0, v = 10 and level 4 give a =
    // 0, b = 10 and alpha = 0.4.
    if (F < u) {
        a = F;
        b = F + A;
    } else if (G > v) {
        b = G;
        a = G - A;
    } else {
        const double r = (A - (G - F)) / ((F - u) + (v - G));
        a = F - (F - u) * r;
        b = G + (v - G) * r;
    }
    // On a falling side alpha must still run from this pixel: from 10 to 0, level 4 gives (4 - 10)
    // / -10 = 0.6.
    if (value > other.value) {
        std::swap(a, b);
        A = -A;
    }
    Point previous = position;
    const int64_t dir = f < g ? 1 : -1;
    // Rising from 1 to 3 visits levels 2, 3; falling from 3 to 1 visits 3, 2. crossingOf depends
    // on exactly this order.
    for (int64_t k = f < g ? f + 1 : f; f < g ? k <= g : k > g; k += dir) {
        const double alpha = (levels[size_t(k)] - a) / A;
        if (!(alpha > 0 && alpha < 1))
            throwAssertionError("Alpha is out of the bounds", 131, alpha, a, b, std::fabs(b - a), 1 / A, step, h, m,
                                u, v, F, G);
        const Point p = horizontal ? Point(position.x + alpha, position.y) : Point(position.x, position.y - alpha);
        // previous starts at the pixel centre, so this also rejects a first crossing that rounds
        // onto the centre.
        if (p.x == previous.x && p.y == previous.y)
            throwAssertionError("Glued vertices", 137, p, previous, k, value, other.value, f, g);
        dcel.vertices.push_back(p);
        previous = p;
    }
    endCrossing = int64_t(dcel.vertices.size());
}

namespace {

// One segment of the traced subdivision: the half-edge pair start -> end and end -> start, each with the
// level index of the region on its right.
struct Segment {
    uint64_t a, b;
    // Index -1 is the region below the first level and -2 the area without data.
    int64_t levelAB, levelBA;
};

// Holds references to the raster, levels and DCEL, which must outlive it.
class Tracer {
public:
    Tracer(const any_image& raster, const std::vector<double>& levels, DCEL& dcel, double noData)
        : raster_(raster), levels_(levels), dcel_(dcel), noData_(noData) {}

    void run();

private:
    const any_image& raster_;
    const std::vector<double>& levels_;
    DCEL& dcel_;
    double noData_;
    int64_t N_ = 0, M_ = 0;
    // Mean level spacing, the least distance kept between a pixel value and a level, and the value
    // given to the region below the first level; run sets all three.
    double step_ = 1, snap_ = 1e-9, below_ = 0;
    std::vector<ContourSample> px_;      // per pixel
    std::vector<ContourSample> hside_;   // side (c, r) -> (c + 1, r), first pixel's copy
    std::vector<ContourSample> vside_;   // side (c, r) -> (c, r - 1)
    std::vector<Segment> segments_;

    bool valid(int64_t c, int64_t r) const { return c >= 0 && r >= 0 && c < N_ && r < M_ && px_[idx(c, r)].level != -2; }
    size_t idx(int64_t c, int64_t r) const { return size_t(r) * size_t(N_) + size_t(c); }
    Point centre(int64_t c, int64_t r) const {
        return {double(c + raster_.origin_x), double(r + raster_.origin_y)};
    }
    // A cell is named by its pixel of highest column and row. valid checks the bounds, so callers
    // may ask for cells beyond the tile edge.
    bool full(int64_t c, int64_t r) const {
        return valid(c, r) && valid(c - 1, r) && valid(c - 1, r - 1) && valid(c, r - 1);
    }
    // The side is measured from its left pixel whichever cell asks first, so both cells use the
    // same vertices. Both end pixels must hold data, as neither is checked here.
    ContourSample& horizontalSide(int64_t c, int64_t r) {
        ContourSample& s = hside_[idx(c, r)];
        if (s.firstCrossing == -1) {
            s.value = px_[idx(c, r)].value;
            s.level = px_[idx(c, r)].level;
            s.addCrossings(px_[idx(c + 1, r)], centre(c, r), true, levels_, dcel_, step_);
        }
        return s;
    }
    ContourSample& verticalSide(int64_t c, int64_t r) {
        ContourSample& s = vside_[idx(c, r)];
        if (s.firstCrossing == -1) {
            s.value = px_[idx(c, r)].value;
            s.level = px_[idx(c, r)].level;
            s.addCrossings(px_[idx(c, r - 1)], centre(c, r), false, levels_, dcel_, step_);
        }
        return s;
    }
    uint64_t centreVertex(int64_t c, int64_t r) {
        ContourSample& s = px_[idx(c, r)];
        if (s.centreVertex < 0) {
            s.centreVertex = int64_t(dcel_.vertices.size());
            dcel_.vertices.push_back(centre(c, r));
        }
        return uint64_t(s.centreVertex);
    }
    // Vertex of level j on a side whose first pixel has level f and second g.
    static uint64_t crossingOf(const ContourSample& side, int64_t f, int64_t g, int64_t j) {
        // With first crossing 10, a side from 1 to 3 has level 2 at 10 and level 3 at 11; from 3
        // to 1, level 3 is at 10 and level 2 at 11.
        return uint64_t(side.firstCrossing + (f < g ? j - (f + 1) : f - j));
    }
    void cell(int64_t c, int64_t r);
    void borderChain(int64_t c1, int64_t r1, int64_t c2, int64_t r2, bool dataOnRight, bool computed);
    void assemble();
};

void Tracer::run() {
    N_ = int64_t(raster_.width);
    M_ = int64_t(raster_.height);
    const size_t Q = levels_.size();
    // Levels 10, 20, 30 give range 20, step 10, snap 2e-8 and a below value of -10. A single level
    // has no spacing, so 1 stands in for it.
    const double range = Q > 1 ? std::fabs(levels_.back() - levels_.front()) : 1.0;
    step_ = Q > 1 ? range / double(Q - 1) : 1.0;
    snap_ = Q > 1 ? std::min(0.05 / double(Q), 1e-9) * range : 1e-9;
    below_ = levels_.front() - range;
    px_.assign(size_t(N_ * M_), ContourSample{});
    hside_.assign(px_.size(), ContourSample{});
    vside_.assign(px_.size(), ContourSample{});
    for (int64_t r = 0; r < M_; ++r) {
        const float* row = static_cast<const float*>(raster_.rowAddress(uint64_t(r)));
        for (int64_t c = 0; c < N_; ++c) {
            const double v = row[size_t(c) * raster_.channels];
            if (std::isnan(v) || v == noData_) continue;
            ContourSample& s = px_[idx(c, r)];
            s.value = v;
            s.level = levelIndex(levels_, v);
            // Values lying on or almost on a level move slightly away from it, towards the side
            // their index already names, because a crossing must not fall on a pixel centre. The
            // value 20 has index 0 and becomes 20 - 2e-8.
            if (s.level >= 0 && v - levels_[size_t(s.level)] < snap_)
                s.value = levels_[size_t(s.level)] + snap_;
            else if (s.level + 1 < int64_t(Q) && levels_[size_t(s.level + 1)] - v < snap_)
                s.value = levels_[size_t(s.level + 1)] - snap_;
        }
    }
    // Level segments of the full cells, then the border chains along their sides that face non-full
    // cells and along the tile outline.
    for (int64_t r = 1; r < M_; ++r)
        for (int64_t c = 1; c < N_; ++c)
            if (full(c, r)) cell(c, r);
    // Horizontal sides (c, r) -> (c + 1, r): the cells above (row r) and below (row r + 1).
    for (int64_t r = 0; r < M_; ++r)
        for (int64_t c = 0; c + 1 < N_; ++c) {
            const bool upper = full(c + 1, r), lower = full(c + 1, r + 1);  // cell rows r-1..r and r..r+1
            const bool outline = r == 0 || r == M_ - 1;
            // Inside the tile, a side between two full or two non-full cells is no border. On the
            // outline one of the cells lies outside, so equal flags mean neither is full: the side
            // is then traced without crossings and with no data on both sides.
            if (upper == lower && !outline) continue;
            // +x with y up has the -y side (row r - 1's cell) on its right.
            if (upper != lower) borderChain(c, r, c + 1, r, upper, true);
            else borderChain(c, r, c + 1, r, r == M_ - 1, upper);
        }
    // Vertical sides (c, r) -> (c, r - 1): the cells left (column c) and right (column c + 1).
    for (int64_t r = 1; r < M_; ++r)
        for (int64_t c = 0; c < N_; ++c) {
            const bool left = full(c, r), right = full(c + 1, r);
            const bool outline = c == 0 || c == N_ - 1;
            if (left == right && !outline) continue;
            // -y has the -x side on its right.
            if (left != right) borderChain(c, r, c, r - 1, left, true);
            else borderChain(c, r, c, r - 1, c == N_ - 1, left);
        }
    assemble();
    dcel_.simplifyBorderRuns();
}

void Tracer::cell(int64_t c, int64_t r) {
    // Corners: 1 (c, r), 2 (c-1, r), 4 (c-1, r-1), 8 (c, r-1). Sides: 0 right, 1 bottom, 2 left, 3 top.
    const ContourSample* corner[4] = {&px_[idx(c, r)], &px_[idx(c - 1, r)], &px_[idx(c - 1, r - 1)],
                                      &px_[idx(c, r - 1)]};
    int64_t lo = corner[0]->level, hi = lo;
    for (auto* s : corner) lo = std::min(lo, s->level), hi = std::max(hi, s->level);
    // All corners lie in one region, so no contour passes through.
    if (lo == hi) return;
    const ContourSample& right = verticalSide(c, r);
    const ContourSample& bottom = horizontalSide(c - 1, r);
    const ContourSample& left = verticalSide(c - 1, r);
    const ContourSample& top = horizontalSide(c - 1, r - 1);
    // Levels are passed in the direction each side was measured, left to right and from row r to r
    // - 1, or crossingOf would pick the wrong vertex.
    const int64_t lr = corner[0]->level, lrUp = corner[3]->level, ll = corner[1]->level, llUp = corner[2]->level;
    auto sideVertex = [&](int side, int64_t j) {
        switch (side) {
            case 0: return crossingOf(right, lr, lrUp, j);
            case 1: return crossingOf(bottom, ll, lr, j);
            case 2: return crossingOf(left, ll, llUp, j);
            default: return crossingOf(top, llUp, lrUp, j);
        }
    };
    // Each row lists pairs of start and end side, closed by -1. With y growing along the rows, the
    // corners at or above the level lie left of the segment. Since lo < j <= hi, the corner test
    // cannot yield 0 or 15, so those rows hold the other pairing of the saddles 5 and 10.
    static const int table[16][4] = {{1, 2, 3, 0}, {1, 0, -1, -1}, {2, 1, -1, -1}, {2, 0, -1, -1},
                                     {3, 2, -1, -1}, {1, 0, 3, 2}, {3, 1, -1, -1}, {3, 0, -1, -1},
                                     {0, 3, -1, -1}, {1, 3, -1, -1}, {0, 3, 2, 1}, {2, 3, -1, -1},
                                     {0, 2, -1, -1}, {1, 2, -1, -1}, {0, 1, -1, -1}, {2, 3, 0, 1}};
    for (int64_t j = lo + 1; j <= hi; ++j) {
        int caseNo = 0;
        for (int k = 0; k < 4; ++k)
            if (corner[k]->level >= j) caseNo |= 1 << k;
        // Two opposite corners are high, so two pairings fit. If the mean of the four lies above
        // the level, the high corners are joined through the middle: 5 becomes 0 and 10 becomes
        // 15. Otherwise each high corner is cut off by itself.
        if (caseNo == 5 || caseNo == 10) {
            const double mean = (corner[0]->value + corner[1]->value + corner[2]->value + corner[3]->value) / 4;
            if (levelIndex(levels_, mean) >= j) caseNo ^= 5;
        }
        for (int p = 0; p < 4 && table[caseNo][p] >= 0; p += 2)
            segments_.push_back({sideVertex(table[caseNo][p], j), sideVertex(table[caseNo][p + 1], j), j - 1, j});
    }
}

// Adds the edges along one grid side, from pixel centre to pixel centre through its crossings.
// With computed set, both pixels must hold data, because their levels index the level list.
void Tracer::borderChain(int64_t c1, int64_t r1, int64_t c2, int64_t r2, bool dataOnRight, bool computed) {
    const bool horizontal = r1 == r2;
    const ContourSample* side = nullptr;
    if (computed) side = horizontal ? &horizontalSide(c1, r1) : &verticalSide(c1, r1);
    const int64_t f = px_[idx(c1, r1)].level, g = px_[idx(c2, r2)].level;
    std::vector<uint64_t> chain{centreVertex(c1, r1)};
    if (side)
        for (int64_t v = side->firstCrossing; v < side->endCrossing; ++v) chain.push_back(uint64_t(v));
    chain.push_back(centreVertex(c2, r2));
    int64_t running = side ? f : -2;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        // Passing a crossing changes the region by one level, so a side from 1 to 3 yields pieces
        // in regions 1, 2 and 3.
        if (i > 0) running += f < g ? 1 : -1;
        // The half-edge chain[i] -> chain[i+1] has the data on its right when dataOnRight.
        segments_.push_back(
            {chain[i], chain[i + 1], dataOnRight ? running : -2, dataOnRight ? -2 : running});
    }
}

void Tracer::assemble() {
    std::vector<DCELSegment> segs;
    segs.reserve(segments_.size());
    // A region takes the value of the level at its lower edge: with 10, 20, 30, index 1 gives 20.
    // Index -1 gives below_, and -2 the DCEL's invalid marker.
    auto valueOf = [&](int64_t k) { return k >= 0 ? levels_[size_t(k)] : k == -1 ? below_ : DCEL::InvalidValue; };
    for (const Segment& s : segments_) segs.push_back({s.a, s.b, valueOf(s.levelAB), valueOf(s.levelBA)});
    buildDCELFromSegments(dcel_, segs);
}

}  // namespace

// The levels must be ascending. The DCEL is cleared first, so a raster without a single 2 x 2
// cell, or an empty level list, leaves it empty; such input returns before the channel and type
// checks that can throw.
void traceContours(const any_image& raster, const std::vector<double>& levels, DCEL& dcel, double noData) {
    dcel.clear();
    if (raster.empty() || levels.empty() || raster.width <= 1 || raster.height <= 1) return;
    if (raster.channels != 1) throw std::runtime_error("Multiple channels in map");
    if (raster.type != DT_FLOAT32) throw std::runtime_error("Contour tracing needs a float32 raster");
    Tracer(raster, levels, dcel, noData).run();
}
