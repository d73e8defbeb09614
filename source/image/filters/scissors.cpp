/*
 * Finds the cheapest pixel path between two points of a photo, where a step costs less on strong
 * edges and along their direction. Loading a photo turns its Sobel gradients, through a lookup
 * table, into two bytes per pixel: magnitude and direction code. A Dijkstra search over a window
 * then settles a predecessor for its pixels, and a path is read back from a target to the seed
 * without further searching. So init comes first, then computePaths, then tracePath or path as
 * often as needed; snap needs only the photo's costs.
 */
#include "image/filters/scissors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "image/any_image.h"
#include "image/filters/index_min_heap.h"
#include "image/filters/sobel.h"

namespace {

// The cost of a move of class m (0 horizontal, 1 vertical, 2 and 3 the diagonals through (-1, 1) and
// (1, 1)) across a pixel of edge direction d: 0 along the edge line, 254 across it. Filled once.
struct DirectionCosts {
    uint8_t table[256][4];
    DirectionCosts() {
        const double pi = 3.14159265358979323846;
        // Codes 0 .. 254 span half a turn, as an edge line looks the same from both ends. For a
        // vertical edge, d = 127 gives f = pi / 2: the vertical move costs (1 - cos 0) * 127 = 0
        // and the horizontal one (1 - cos pi) * 127 = 254.
        for (int d = 0; d < 255; ++d) {
            const double f = d * pi / 254;
            table[d][0] = uint8_t(int((1 - std::cos(2 * f)) * 127));
            table[d][1] = uint8_t(int((1 - std::cos(2 * (f - pi / 2))) * 127));
            table[d][2] = uint8_t(int((1 - std::cos(2 * (f + pi / 4))) * 127));
            table[d][3] = uint8_t(int((1 - std::cos(2 * (f - pi / 4))) * 127));
        }
        for (int m = 0; m < 4; ++m) table[255][m] = 255;
    }
};

const DirectionCosts& directionCosts() {
    static const DirectionCosts costs;
    return costs;
}

// Magnitude and direction of every gradient (gx, gy) in -128 .. 127, at [gy + 128][gx + 128].
struct GradientTable {
    uint8_t cells[256][256][2];
    GradientTable() {
        const double pi = 3.14159265358979323846;
        for (int gy = -128; gy < 128; ++gy)
            for (int gx = -128; gx < 128; ++gx) {
                const float r = std::sqrt(float(gx * gx + gy * gy));
                const int magnitude = int(double(r * 255.0f) / 179.606);
                int direction = 255;
                // Weak gradients keep their magnitude but get no direction. The code is that of
                // the edge line, a quarter turn from the gradient: gx = 40, gy = 0 gives theta = 0
                // and code 127, a vertical edge.
                if (r > 15) {
                    if (gx != 0) {
                        const float theta = float(std::atan(double(gy) / double(gx)));
                        direction = int((double(theta) + pi / 2) * 254 / pi);
                    } else {
                        direction = gy <= 0 ? 0 : 254;
                    }
                }
                // The clamp matters at the corner of the range: gx = gy = -128 gives r = 181.02
                // and magnitude 257, which a byte would wrap to 1.
                cells[gy + 128][gx + 128][0] = uint8_t(std::min(magnitude, 255));
                cells[gy + 128][gx + 128][1] = uint8_t(direction);
            }
    }
};

const GradientTable& gradientTable() {
    static const GradientTable table;
    return table;
}

// Entries n and n + 4 are opposite moves, so n % 4 is the move class that indexes the direction
// costs; reordering either array breaks that.
constexpr int kMoveX[8] = {1, 0, -1, 1, -1, 0, 1, -1};
constexpr int kMoveY[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// The channel value of largest magnitude (the lower channel on ties).
int16_t strongest(const int16_t* pixel, uint64_t channels) {
    int16_t best = pixel[0];
    for (uint64_t c = 1; c < channels; ++c)
        if (std::abs(int(pixel[c])) > std::abs(int(best))) best = pixel[c];
    return best;
}

}  // namespace

Scissors::Scissors()
    : width_(0), height_(0), regionX_(0), regionY_(0), regionWidth_(0), regionHeight_(0) {
    directionCosts();
}

Scissors::~Scissors() {
    clear();
}

void Scissors::clear() {
    costs_.clear();
    costs_.shrink_to_fit();
    parents_.clear();
    parents_.shrink_to_fit();
    width_ = height_ = 0;
    regionX_ = regionY_ = regionWidth_ = regionHeight_ = 0;
}

bool Scissors::init(const uint8_t* pixels, uint64_t stride, int32_t width, int32_t height, int32_t channels) {
    clear();
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    costs_.assign(2 * uint64_t(width_) * uint64_t(height_), 0);
    return computeCosts(pixels, stride, width, height, channels);
}

bool Scissors::computeCosts(const uint8_t* pixels, uint64_t stride, int32_t width, int32_t height,
                            int32_t channels) {
    if (width <= 0 || height <= 0 || channels <= 0)
        return true;
    const typed_image<uint8_t> view(const_cast<uint8_t*>(pixels), uint64_t(width), uint64_t(height),
                                    uint64_t(channels), stride);
    const typed_image<int16_t> gxImage(sobel3x3(view, SobelHorizontal));
    const typed_image<int16_t> gyImage(sobel3x3(view, SobelVertical));
    const GradientTable& table = gradientTable();
    costs_.assign(2 * uint64_t(width) * uint64_t(height), 0);
    int largest = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* cell = costs_.data() + 2 * (uint64_t(y) * uint64_t(width) + uint64_t(x));
            // The outermost pixels get no edge and no direction, which makes paths along the
            // photo's rim costly.
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1) {
                cell[0] = 0;
                cell[1] = 255;
                continue;
            }
            // A 3x3 Sobel sum over 8-bit samples stays within 4 * 255 = 1020 either way, so
            // dividing by 8 gives -127 .. 127 and fits the table's index range.
            const int gx = strongest(gxImage.row(uint64_t(y)) + uint64_t(x) * uint64_t(channels), uint64_t(channels)) / 8;
            const int gy = strongest(gyImage.row(uint64_t(y)) + uint64_t(x) * uint64_t(channels), uint64_t(channels)) / 8;
            cell[0] = table.cells[gy + 128][gx + 128][0];
            cell[1] = table.cells[gy + 128][gx + 128][1];
            largest = std::max(largest, int(cell[0]));
        }
    // Stretches the magnitudes so that the strongest edge reaches 255: with a largest value of
    // 100, 40 becomes 102. The lower limit of 1 avoids a division by zero in a flat photo.
    const int scale = std::max(largest, 1);
    for (uint64_t i = 0; i < costs_.size(); i += 2) costs_[i] = uint8_t(int(costs_[i]) * 255 / scale);
    return true;
}

bool Scissors::computePaths(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t seedX, int32_t seedY) {
    if (width_ <= 0 || height_ <= 0)
        return false;
    auto clampX = [&](int32_t v) { return std::clamp(v, 0, width_ - 1); };
    auto clampY = [&](int32_t v) { return std::clamp(v, 0, height_ - 1); };
    x0 = clampX(x0), x1 = clampX(x1), seedX = clampX(seedX);
    y0 = clampY(y0), y1 = clampY(y1), seedY = clampY(seedY);
    if (!(x0 < x1 && x0 <= seedX && seedX <= x1 && y0 < y1 && y0 <= seedY && seedY <= y1))
        return false;
    const int32_t rw = x1 - x0 + 1, rh = y1 - y0 + 1;
    const uint64_t cells = uint64_t(rw) * uint64_t(rh);
    std::vector<uint8_t> visited(cells, 0);
    // Kept local until the search is complete, so a failed push leaves the previous result in
    // place.
    std::vector<int32_t> parents(cells, -1);
    std::vector<int32_t> dist(cells, std::numeric_limits<int32_t>::max());
    const auto& T = directionCosts().table;
    auto at = [&](int32_t x, int32_t y) { return costs_.data() + 2 * (uint64_t(y) * uint64_t(width_) + uint64_t(x)); };

    const int32_t seed = (seedY - y0) * rw + (seedX - x0);
    dist[uint64_t(seed)] = 0;
    // A heap that cannot hold its entries would make the search return wrong paths: fail instead.
    const std::unique_ptr<IndexMinHeap> heap = IndexMinHeap::create();
    if (!heap || heap->push(seed, 0) != 0)
        throw std::bad_alloc();
    while (!heap->empty()) {
        const int32_t p = heap->pop();
        // Entries for a pixel already settled are dropped. Step costs are never negative, so the
        // distance at the first pop is final.
        if (visited[uint64_t(p)])
            continue;
        visited[uint64_t(p)] = 1;
        const int32_t px = p % rw, py = p / rw;
        const uint8_t* pc = at(x0 + px, y0 + py);
        for (int n = 0; n < 8; ++n) {
            const int32_t nx = px + kMoveX[n], ny = py + kMoveY[n];
            if (nx < 0 || ny < 0 || nx >= rw || ny >= rh)
                continue;
            const int32_t q = ny * rw + nx;
            if (visited[uint64_t(q)])
                continue;
            const uint8_t* nc = at(x0 + nx, y0 + ny);
            const int m = n % 4;
            const int divisor = m < 2 ? 141 : 100;
            // A step costs 0 .. 255. Entering a pixel of magnitude 0 adds 80 * 255 / 141 = 144 for
            // a straight move and 204 for a diagonal one, about the ratio of their lengths. The
            // direction costs at both ends add at most (255 + 255) / 10 = 51.
            const int32_t cost = dist[uint64_t(p)] + (80 * (255 - int(nc[0]))) / divisor + (int(T[pc[1]][m]) + int(T[nc[1]][m])) / 10;
            if (cost < dist[uint64_t(q)]) {
                dist[uint64_t(q)] = cost;
                parents[uint64_t(q)] = p;
                if (heap->push(q, cost) != 0)
                    throw std::bad_alloc();
            }
        }
    }
    parents_ = std::move(parents);
    regionX_ = x0;
    regionY_ = y0;
    regionWidth_ = rw;
    regionHeight_ = rh;
    return true;
}

void Scissors::snap(int32_t radius, int32_t x, int32_t y, int32_t& outX, int32_t& outY) const {
    const int32_t cx = std::clamp(x, 0, std::max(width_, 0));
    const int32_t cy = std::clamp(y, 0, std::max(height_, 0));
    outX = cx;
    outY = cy;
    if (radius <= 0)
        return;
    const int64_t r = radius;
    const int32_t left = int32_t(std::clamp<int64_t>(cx - r, 0, width_));
    const int32_t right = int32_t(std::clamp<int64_t>(cx + r, 0, width_));
    const int32_t top = int32_t(std::clamp<int64_t>(cy - r, 0, height_));
    const int32_t bottom = int32_t(std::clamp<int64_t>(cy + r, 0, height_));
    // At half the radius the weight is one half: radius 8 gives q = 16, so an edge of 200 four
    // pixels away scores 200 * 16 / 32 = 100 and loses to one of 101 at the centre.
    const float q = float((r * r) >> 2);
    float best = 0;
    for (int32_t v = top; v < bottom; ++v)
        for (int32_t u = left; u < right; ++u) {
            const float dx = float(u - cx), dy = float(v - cy);
            const float score = float(magnitude(u, v)) * q / (dx * dx + q + dy * dy);
            if (score > best) {
                best = score;
                outX = u;
                outY = v;
            }
        }
}

bool Scissors::tracePath(int32_t x, int32_t y, std::vector<int32_t>& out) const {
    if (parents_.empty())
        return false;
    if (x < regionX_ || x >= regionX_ + regionWidth_ || y < regionY_ || y >= regionY_ + regionHeight_)
        return false;
    int32_t i = (y - regionY_) * regionWidth_ + (x - regionX_);
    uint64_t count = 0;
    // This first walk measures the path so that the second can fill it from the back, since
    // predecessors lead from the target to the seed. The seed's own -1 ends both. In a window 5
    // wide at (10, 20), index 7 is column 12, row 21.
    for (int32_t p = i; p != -1; p = parents_[uint64_t(p)]) ++count;
    out.resize(2 * count);
    uint64_t k = count;
    for (int32_t p = i; p != -1; p = parents_[uint64_t(p)]) {
        --k;
        out[2 * k] = regionX_ + p % regionWidth_;
        out[2 * k + 1] = regionY_ + p / regionWidth_;
    }
    return true;
}

bool Scissors::path(int32_t x, int32_t y, std::vector<vector2<float>>& out) const {
    out.clear();
    std::vector<int32_t> points;
    const bool found = tracePath(x, y, points);
    for (uint64_t i = 0; i + 1 < points.size(); i += 2) out.emplace_back(float(points[i]), float(points[i + 1]));
    return found;
}
