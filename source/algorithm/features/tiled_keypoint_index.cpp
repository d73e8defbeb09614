/*
 * Sorts keypoints into square image tiles so that points near a position can be found by tile
 * number. buildTileIndex bins a set by its own coordinates, while mapToTiles bins partner points
 * by their predicted centers in the query image, which predictCenters derives from a first pass of
 * matches. Either result goes through sortByTile, which writes a copy of the keypoints ordered by
 * tile, and buildTileStarts then records where the tiles begin. Tiles are numbered column + ntw *
 * row, and classes lie one after another in the point array. Tile numbers are comparable only
 * between grids of equal image size and radius.
 */
#include "algorithm/features/tiled_keypoint_index.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

#include "algorithm/features/keypoints.h"
#include "core/parallel_exception_holder.h"
#include "geom/planar_transform.h"
#include "geom/point_kd_tree.h"

namespace {

constexpr double kPi = 3.141592653589793;

struct Grid {
    int32_t T = 1;
    int32_t ntw = 0;
    int32_t nth = 0;
};

// Tile counts round up so that a partial tile at the right or bottom edge is covered: a width of
// 1000 with r = 64.7 gives T = 64 and 16 columns.
Grid gridOf(uint64_t width, uint64_t height, double r) {
    Grid g;
    // A radius below one pixel has no whole tile side; such grids use 1-pixel tiles.
    g.T = std::max<int32_t>(1, static_cast<int32_t>(std::min(std::trunc(r), 2147483647.0)));
    const uint64_t T = static_cast<uint64_t>(g.T);
    g.ntw = static_cast<int32_t>((width + T - 1) / T);
    g.nth = static_cast<int32_t>((height + T - 1) / T);
    return g;
}

// Tile column or row of a coordinate: the single-precision quotient truncated toward zero; n for one beyond
// the grid, -1 for one before it or NaN.
int64_t tileOfCoordinate(float v, int32_t T, int32_t n) {
    const float q = v / static_cast<float>(T);
    // The negated test also catches NaN, which fails both comparisons and yields -1. Truncation
    // puts coordinates just before the image into tile 0: with T = 10, -5 gives -0.5 and thus 0,
    // while -10 gives -1.
    if (!(q > -1.0f && q < static_cast<float>(n))) return q > -1.0f ? n : -1;
    return static_cast<int64_t>(q);
}

}  // namespace

void buildTileIndex(const Keypoints& set, ClassIndex& tiles, ClassIndex& points, int32_t& ntw, int32_t& nth, double r) {
    const Grid g = gridOf(set.width, set.height, r);
    ntw = g.ntw;
    nth = g.nth;
    const size_t classes = set.classSizes.size();
    tiles.assign(classes, {});
    points.assign(classes, {});
    uint64_t offset = 0;
    for (size_t c = 0; c < classes; ++c) {
        // Limits the class to the points that remain, in case the class sizes add up to more than
        // the set holds. The inner minimum keeps the unsigned subtraction from wrapping.
        const uint64_t n = std::min<uint64_t>(set.classSizes[c], set.points.size() - std::min(offset, uint64_t(set.points.size())));
        tiles[c].resize(n);
        points[c].resize(n);
        ParallelExceptionHolder holder;
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
            // OpenMP loops cannot be left by an exception or a break, so after a failure the
            // remaining iterations just pass.
            if (holder.failed()) continue;
            try {
                const uint64_t p = offset + static_cast<uint64_t>(i);
                const KeypointRecord& k = set.points[p];
                const int64_t tx = tileOfCoordinate(k.x, g.T, g.ntw), ty = tileOfCoordinate(k.y, g.T, g.nth);
                if (tx < 0 || ty < 0 || tx >= g.ntw || ty >= g.nth) throw std::runtime_error("tile out of bounds 3");
                tiles[c][static_cast<size_t>(i)] = static_cast<int32_t>(tx + int64_t(g.ntw) * ty);
                // The stored index counts from the start of the whole set, not of the class, so
                // later steps can use it without the class offset.
                points[c][static_cast<size_t>(i)] = static_cast<int32_t>(p);
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
        holder.rethrowIfFailed();
        offset += n;
    }
}

// `centers` runs parallel to the partner's points, but the grid is that of the query image. The
// lists may end up shorter than the classes, since points without a prediction are left out.
void mapToTiles(const Keypoints& partner, const Keypoints& query, const std::vector<vector2<float>>& centers,
                ClassIndex& tiles, ClassIndex& points, double r) {
    if (centers.size() != partner.points.size()) throw std::runtime_error("keypoints size != centers size");
    const Grid g = gridOf(query.width, query.height, r);
    const float w = static_cast<float>(query.width), h = static_cast<float>(query.height);
    const size_t classes = partner.classSizes.size();
    tiles.resize(classes);
    points.resize(classes);
    uint64_t offset = 0;
    for (size_t c = 0; c < classes; ++c) {
        tiles[c].clear();
        points[c].clear();
        const uint64_t end = std::min<uint64_t>(partner.points.size(), offset + partner.classSizes[c]);
        for (uint64_t p = offset; p < end; ++p) {
            const float x = centers[p].x, y = centers[p].y;
            // predictCenters marks a missing prediction with (-1, -1). This test must come before
            // the bounds check, which would throw for it.
            if (x < 0) continue;
            if (y < 0 || x >= w || y >= h || std::isnan(x) || std::isnan(y)) {
                std::ostringstream m;
                m << "point out of bounds 2: pt: [" << double(x) << ", " << double(y) << "], w: " << query.width
                  << ", h: " << query.height << "\n";
                throw std::runtime_error(m.str());
            }
            const int64_t tx = static_cast<int64_t>(x / static_cast<float>(g.T));
            const int64_t ty = static_cast<int64_t>(y / static_cast<float>(g.T));
            if (tx >= g.ntw || ty >= g.nth) {
                std::ostringstream m;
                m << "tile out of bounds 2: pt: [" << double(x) << ", " << double(y) << "], x:" << tx << ", y: " << ty
                  << ", tile_w: " << g.T << ", tile_h: " << g.T << ", w: " << query.width << ", h: " << query.height
                  << ", ntw: " << g.ntw << ", nth: " << g.nth << "\n";
                throw std::runtime_error(m.str());
            }
            tiles[c].push_back(static_cast<int32_t>(tx + int64_t(g.ntw) * ty));
            points[c].push_back(static_cast<int32_t>(p));
        }
        offset = end;
    }
}

// Reorders both index lists in place and fills `sorted` to match. An existing object is reused, so
// other holders of the pointer see the new content, and it must not be `source` itself, which is
// still being read.
void sortByTile(const Keypoints& source, ClassIndex& tiles, ClassIndex& points, std::shared_ptr<Keypoints>& sorted,
                std::vector<int32_t>& pointOf, std::vector<int32_t>& tileOf) {
    if (sorted)
        sorted->clear();
    else
        sorted = std::make_shared<Keypoints>();
    const size_t classes = source.classSizes.size();
    if (tiles.size() != classes) throw std::runtime_error("tile idx nclasses mismatch");
    if (points.size() != classes) throw std::runtime_error("point idx nclasses mismatch");
    for (size_t c = 0; c < classes; ++c) {
        if (tiles[c].size() != points[c].size()) throw std::runtime_error("tl size != pt size");
        std::vector<uint32_t> order(tiles[c].size());
        std::iota(order.begin(), order.end(), 0u);
        const std::vector<int32_t>& t = tiles[c];
        // Sorting positions instead of values lets one order serve both lists: tiles {5, 2, 5}
        // with points {0, 1, 2} become {2, 5, 5} with point 1 first. The order of points within a
        // tile is unspecified.
        std::sort(order.begin(), order.end(), [&t](uint32_t a, uint32_t b) { return t[a] < t[b]; });
        std::vector<int32_t> sortedTiles(order.size()), sortedPoints(order.size());
        for (size_t k = 0; k < order.size(); ++k) {
            sortedTiles[k] = tiles[c][order[k]];
            sortedPoints[k] = points[c][order[k]];
        }
        tiles[c].swap(sortedTiles);
        points[c].swap(sortedPoints);
    }
    Keypoints& out = *sorted;
    out.width = source.width;
    out.height = source.height;
    out.dimension = source.dimension;
    out.distanceType = source.distanceType;
    out.hasZ = source.hasZ;
    uint64_t total = 0;
    // The size comes from the lists rather than from `source`, because mapToTiles may have dropped
    // points.
    for (const auto& p : points) total += p.size();
    out.points.resize(total);
    out.descriptors.resize(total * source.dimension);
    out.classSizes.resize(classes);
    uint64_t at = 0;
    for (size_t c = 0; c < classes; ++c) {
        out.classSizes[c] = static_cast<uint32_t>(points[c].size());
        const int64_t n = static_cast<int64_t>(points[c].size());
        const uint64_t dim = source.dimension;
        ParallelExceptionHolder holder;
#pragma omp parallel for schedule(static)
        for (int64_t j = 0; j < n; ++j) {
            const uint64_t from = static_cast<uint64_t>(points[c][static_cast<size_t>(j)]);
            if (from >= source.points.size()) {
                // The error is captured directly instead of thrown, as it may not leave the
                // parallel loop.
                holder.capture(std::make_exception_ptr(std::runtime_error("point index out of range")));
                continue;
            }
            out.points[at + uint64_t(j)] = source.points[from];
            if (dim != 0)
                std::memcpy(out.descriptors.data() + (at + uint64_t(j)) * dim, source.descriptors.data() + from * dim, dim);
        }
        holder.rethrowIfFailed();
        at += static_cast<uint64_t>(n);
    }
    // pointOf leads from a position in the sorted set back to the index in `source`, and tileOf
    // gives the tile there. Both follow the class order of the sorted points.
    pointOf.resize(total);
    tileOf.resize(total);
    at = 0;
    for (size_t c = 0; c < classes; ++c) {
        if (tiles[c].size() != points[c].size()) throw std::runtime_error("tile & point index sizes differ");
        for (size_t k = 0; k < points[c].size(); ++k, ++at) {
            pointOf[at] = points[c][k];
            tileOf[at] = tiles[c][k];
        }
    }
}

// Gives for each class and tile the position, counted from the class start, of the first point
// whose tile is not smaller. Tiles {1, 1, 3} on 5 cells give {0, 0, 2, 2, 3}: tile 1 spans 0 to 2
// and tile 2 is empty. The last tile has no following entry, so its end is the point count of the
// class. A class without points keeps zeros.
void buildTileStarts(const Keypoints& sorted, const std::vector<int32_t>& tileOf, int32_t ntw, int32_t nth,
                     std::vector<int>& table) {
    const size_t classes = sorted.classSizes.size();
    const uint64_t cells = uint64_t(std::max(ntw, 0)) * uint64_t(std::max(nth, 0));
    table.assign(classes * cells, 0);
    uint64_t offset = 0;
    for (size_t c = 0; c < classes; ++c) {
        const uint64_t n = std::min<uint64_t>(sorted.classSizes[c], tileOf.size() - std::min<uint64_t>(offset, tileOf.size()));
        int* block = table.data() + c * cells;
        auto tile = [&](uint64_t j) {
            const int32_t t = tileOf[offset + j];
            if (t < 0 || uint64_t(t) >= cells) throw std::runtime_error("tile out of bounds 4");
            return static_cast<uint64_t>(t);
        };
        if (n >= 1) {
            for (uint64_t j = 1; j < n; ++j) {
                const uint64_t a = tile(j - 1), b = tile(j);
                if (b < a) throw std::runtime_error("tile_idx is not sorted");
                // A jump from tile a to b also fills the tiles between them with the start of b,
                // which makes them read as empty.
                for (uint64_t t = a + 1; t <= b; ++t) block[t] = static_cast<int>(j);
            }
            // Tiles after the last occupied one start at the end of the class. The guard on n
            // matters here, since n - 1 would wrap for an empty class.
            for (uint64_t t = tile(n - 1) + 1; t < cells; ++t) block[t] = static_cast<int>(n);
        }
        offset += n;
    }
}

// Chooses the side T so that a circle of radius T holds 16 points on average. An image of 4000 x
// 3000 with 1000 points gives about 247 pixels. The set must not be empty, as its size is the
// divisor.
double coarseTileSize(const Keypoints& guide) {
    return std::sqrt(double(guide.width) * double(guide.height) * 16.0 / double(guide.points.size()) / kPi);
}

// Predicts where each partner point should lie in the query image. A tile of the partner image
// takes the mean query position of its own matches, else that of a close occupied tile, else the
// mapping of its centre by a homography fitted to all matches. Points in tiles where none of these
// works keep (-1, -1).
void predictCenters(const Keypoints& partnerGuide, const Keypoints& queryGuide, const Keypoints& partner,
                    const std::vector<std::pair<int32_t, int32_t>>& firstPass, std::vector<vector2<float>>& centers,
                    uint32_t seed) {
    // An empty guide set has no tile size: no point gets a prediction.
    centers.assign(partner.points.size(), vector2<float>(-1.0f, -1.0f));
    if (partnerGuide.points.empty() || queryGuide.points.empty()) return;
    const Grid g = gridOf(partnerGuide.width, partnerGuide.height, coarseTileSize(partnerGuide));
    const size_t tileCount = size_t(g.ntw) * size_t(g.nth);
    std::vector<vector2<float>> position(tileCount, vector2<float>(0, 0));
    std::vector<int32_t> count(tileCount, 0);
    std::vector<vector2<double>> source, destination;
    source.reserve(firstPass.size());
    destination.reserve(firstPass.size());
    for (const auto& [p, q] : firstPass) {
        if (p < 0 || q < 0 || uint64_t(p) >= partnerGuide.points.size() || uint64_t(q) >= queryGuide.points.size())
            throw std::runtime_error("tile out of bounds 1");
        const KeypointRecord& s = partnerGuide.points[static_cast<size_t>(p)];
        const KeypointRecord& d = queryGuide.points[static_cast<size_t>(q)];
        const int64_t tx = tileOfCoordinate(s.x, g.T, g.ntw), ty = tileOfCoordinate(s.y, g.T, g.nth);
        if (tx < 0 || ty < 0 || tx >= g.ntw || ty >= g.nth) throw std::runtime_error("tile out of bounds 1");
        const size_t t = size_t(tx + int64_t(g.ntw) * ty);
        // The tile comes from the partner position but the sum collects query positions; dividing
        // by the count below gives the mean, so (100, 50) and (110, 70) predict (105, 60).
        position[t].x += d.x;
        position[t].y += d.y;
        ++count[t];
        source.emplace_back(s.x, s.y);
        destination.emplace_back(d.x, d.y);
    }
    const double Tq = coarseTileSize(queryGuide);
    // The tolerance is a tenth of a query tile, cut to a whole number and at least 10: a tile of
    // 247 gives 24, one below 110 gives 10.
    const double threshold = std::max(10.0, double(static_cast<int64_t>(0.1 * Tq)));
    matrix3x3<double> H;
    for (double& v : H.m) v = 0;
    std::minstd_rand random(seed + 1u);
    const uint64_t inliers = geom::findHomographyRansac(H, source.data(), destination.data(), source.size(), nullptr,
                                                        threshold, 1.0, random);

    std::vector<float> occupied;  // (column, row, 0) of each occupied tile
    std::vector<size_t> occupiedTile;
    for (size_t t = 0; t < tileCount; ++t) {
        if (count[t] <= 0) continue;
        position[t].x /= static_cast<float>(count[t]);
        position[t].y /= static_cast<float>(count[t]);
        occupied.push_back(static_cast<float>(t % size_t(g.ntw)));
        occupied.push_back(static_cast<float>(t / size_t(g.ntw)));
        // The tree takes three coordinates; a constant zero makes its distances purely those
        // between tile columns and rows.
        occupied.push_back(0.0f);
        occupiedTile.push_back(t);
    }
    PointKdTree<float, uint32_t> tree;
    if (!occupiedTile.empty()) tree.build(occupied.data(), occupiedTile.size(), 16, 64);
    const float qw = static_cast<float>(queryGuide.width), qh = static_cast<float>(queryGuide.height);
    // Predictions of empty tiles are written to a copy, so that only tiles occupied by matches serve as
    // neighbours.
    std::vector<vector2<float>> predicted = position;
    std::vector<int32_t> has = count;
    ParallelExceptionHolder holder;
#pragma omp parallel num_threads(omp_get_max_threads())
    {
        // The search heaps are declared inside the parallel region so that each thread has its
        // own.
        PointKdTree<float, uint32_t>::ResultHeap result;
        PointKdTree<float, uint32_t>::NodeHeap nodes;
#pragma omp for schedule(static)
        for (int64_t k = 0; k < static_cast<int64_t>(tileCount); ++k) {
            const size_t t = static_cast<size_t>(k);
            // Occupied tiles keep the mean of their own matches.
            if (count[t] != 0 || holder.failed()) continue;
            try {
                const float c = static_cast<float>(t % size_t(g.ntw)), r = static_cast<float>(t / size_t(g.ntw));
                bool have = false;
                vector2<float> candidate;
                if (!occupiedTile.empty()) {
                    const float at[3] = {c, r, 0.0f};
                    tree.nearestSearch(at, result, nodes, 1, 0.0f);
                    // The limit is in tile units, not pixels, because the tree holds column and
                    // row numbers. The result indexes the list of occupied tiles, so occupiedTile
                    // turns it back into a tile number.
                    if (!result.empty() && result.front().first <= 16.0f) {
                        candidate = position[occupiedTile[result.front().second]];
                        have = true;
                    }
                }
                // H is read only when at least four matches support it, the least that determine a
                // homography.
                if (!have && inliers >= 4) {
                    // The centre of the tile stands for all its points: column 2 with T = 100
                    // gives x = 250. Dividing by wz turns the homogeneous result into pixels.
                    const double x = (c + 0.5) * g.T, y = (r + 0.5) * g.T;
                    const double wz = H.m[6] * x + H.m[7] * y + H.m[8];
                    candidate = {static_cast<float>((H.m[0] * x + H.m[1] * y + H.m[2]) / wz),
                                 static_cast<float>((H.m[3] * x + H.m[4] * y + H.m[5]) / wz)};
                    have = true;
                }
                // Positions outside the query image are dropped, since mapToTiles throws for such
                // centers. NaN from a degenerate mapping fails these comparisons too.
                if (have && candidate.x >= 0 && candidate.x < qw && candidate.y >= 0 && candidate.y < qh) {
                    predicted[t] = candidate;
                    has[t] = 1;
                }
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
    }
    holder.rethrowIfFailed();
    // Partner points are looked up in the grid of the partner guide set, so both sets must use the
    // same image coordinates; a point outside that grid throws.
    for (size_t i = 0; i < partner.points.size(); ++i) {
        const KeypointRecord& p = partner.points[i];
        const int64_t tx = tileOfCoordinate(p.x, g.T, g.ntw), ty = tileOfCoordinate(p.y, g.T, g.nth);
        if (tx < 0 || ty < 0 || tx >= g.ntw || ty >= g.nth) throw std::runtime_error("tile out of bounds 0");
        const size_t t = size_t(tx + int64_t(g.ntw) * ty);
        if (has[t] > 0) centers[i] = predicted[t];
    }
}
