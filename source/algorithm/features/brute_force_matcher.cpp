/*
 * Finds for each query descriptor its nearest stored row and writes that row's index, or -1 when
 * the match is refused. A build call only records where the descriptors lie, so it must come
 * before matching and the caller's arrays must stay alive and unchanged until matching ends. Both
 * match forms of a class go through its run, which spreads the queries over queryLoop, lets
 * findNeighbors collect the two nearest rows and then applies the acceptance tests. The float
 * class narrows the candidates by distance from the query position, the binary class by grid
 * cells. Threads share the index read-only, and each query writes one entry of matches.
 */
#include "algorithm/features/brute_force_matcher.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/parallel_exception_holder.h"

namespace feat {

namespace {

// The query loop shared by all four match operations: dynamic chunks of 10 queries over the default team (or
// the calling thread), the first exception kept and rethrown after the loop.
template <class Body>
void queryLoop(int count, bool parallel, Body&& body) {
    ParallelExceptionHolder holder;
    const int threads = parallel ? omp_get_max_threads() : 1;
#pragma omp parallel for schedule(dynamic, 10) num_threads(threads)
    for (int i = 0; i < count; ++i) {
        // An OpenMP loop cannot be left with break, so after a failure the remaining queries are
        // passed over one by one and their matches entries stay unwritten.
        if (holder.failed()) continue;
        // An exception must not leave an OpenMP iteration, as that would end the program; it is
        // stored here and rethrown once the team has joined.
        try {
            body(i);
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
}

}  // namespace

bool BruteForceMatcher::buildIndex(const float* descriptors, int dim, int count, bool) {
    descriptors_ = descriptors;
    dim_ = dim;
    n_ = count;
    // Clears positions left by an earlier guided build, which would belong to other rows.
    positions_ = nullptr;
    return true;
}

bool BruteForceMatcher::buildIndexGuided(const vector2<float>* positions, const float* descriptors, int dim, int count,
                                         bool) {
    positions_ = positions;
    descriptors_ = descriptors;
    dim_ = dim;
    n_ = count;
    return true;
}

void BruteForceMatcher::findNeighbors(const float* query, const vector2<float>& p, NeighbourPair<float>& pair,
                                      float radius, DistanceKernel kernel) const {
    pair.reset();
    const float r2 = radius * radius;
    const uint64_t dim = static_cast<uint64_t>(dim_);
    for (int i = 0; i < n_; ++i) {
        // Radius 0 turns the position filter off. With a radius but no stored positions the loop
        // ends at once, leaving zero candidates and therefore no match.
        if (radius != 0) {
            if (positions_ == nullptr) break;
            const float dx = positions_[i].x - p.x, dy = positions_[i].y - p.y;
            // The bound is inclusive: with radius 5 an offset of (3, 4) gives 25 <= 25 and is
            // kept. The negated form also skips NaN coordinates.
            if (!(dx * dx + dy * dy <= r2)) continue;
        }
        const float d = squaredDistance(query, descriptors_ + uint64_t(i) * dim, dim, pair.second_distance, kernel);
        // Counts compared rows only, so the minimum in run refers to rows inside the radius, not
        // to the whole set.
        ++pair.candidates;
        pair.offer(i, d);
    }
}

bool BruteForceMatcher::run(const vector2<float>* positions, const float* queries, int count, int* matches,
                            float radius, bool parallel) const {
    const DistanceKernel kernel = euclideanKernel();
    const uint64_t dim = static_cast<uint64_t>(dim_);
    queryLoop(count, parallel, [&](int i) {
        const vector2<float> p = positions != nullptr ? positions[i] : vector2<float>(0, 0);
        // A negative coordinate marks a query that has no match, even when radius 0 would
        // otherwise compare every row.
        if (positions != nullptr && (p.x < 0 || p.y < 0)) {
            matches[i] = -1;
            return;
        }
        NeighbourPair<float> pair;
        findNeighbors(queries + uint64_t(i) * dim, p, pair, radius, kernel);
        // A lone neighbour is refused because the ratio test needs a second one. With ratio 0.49
        // and a second squared distance of 100, a best of 48 passes and 50 fails. The comparison
        // is strict, so two exact duplicates at distance 0 are refused as ambiguous.
        const bool accepted = pair.candidates >= static_cast<uint32_t>(minCandidates_) && pair.second >= 0 &&
                              ratio_ * pair.second_distance > pair.best_distance;
        matches[i] = accepted ? pair.best : -1;
    });
    return true;
}

bool BruteForceMatcher::match(const float* queries, int, int count, int* matches, bool parallel) {
    return run(nullptr, queries, count, matches, 0, parallel);
}

bool BruteForceMatcher::matchGuided(const vector2<float>* positions, const float* queries, int, int count,
                                    int* matches, float radius, bool parallel) {
    return run(positions, queries, count, matches, radius, parallel);
}

bool BruteForceMatcherHamming::buildIndex(const uint8_t* descriptors, int bytes, int count, bool) {
    descriptors_ = descriptors;
    bytes_ = bytes;
    // The row count is unsigned here, so a negative count has to become 0 before the cast or it
    // would turn into a huge one.
    n_ = count < 0 ? 0 : static_cast<uint64_t>(count);
    positions_ = nullptr;
    // findNeighbors chooses its search by this value alone; 0 selects the comparison with all
    // rows.
    cellSize_ = 0;
    return true;
}

bool BruteForceMatcherHamming::buildIndexGuided(const vector2<float>* positions, const uint8_t* descriptors, int bytes,
                                                int count, int gridWidth, int gridHeight, float cellSize,
                                                const std::vector<int>& cellOffsets, size_t cellBase, bool) {
    positions_ = positions;
    descriptors_ = descriptors;
    bytes_ = bytes;
    n_ = count < 0 ? 0 : static_cast<uint64_t>(count);
    gridWidth_ = gridWidth;
    gridHeight_ = gridHeight;
    cellSize_ = cellSize;
    // The offsets are copied, unlike the descriptors, so the caller may drop its vector after the
    // build.
    cellOffsets_ = cellOffsets;
    cellBase_ = cellBase;
    return true;
}

// Compares the half-open range first .. end-1 and adds to what the pair already holds, so
// findNeighbors can call it cell after cell after a single reset.
void BruteForceMatcherHamming::compareRange(const uint8_t* query, uint64_t first, uint64_t end,
                                            NeighbourPair<uint32_t>& pair, DistanceKernel kernel) const {
    const uint64_t bytes = static_cast<uint64_t>(bytes_);
    for (uint64_t i = first; i < end; ++i) {
        const uint32_t d = hammingDistance(query, descriptors_ + i * bytes, bytes, kernel);
        ++pair.candidates;
        pair.offer(static_cast<int>(i), d);
    }
}

void BruteForceMatcherHamming::findNeighbors(const uint8_t* query, const vector2<float>& p,
                                             NeighbourPair<uint32_t>& pair, DistanceKernel kernel) const {
    pair.reset();
    if (cellSize_ == 0) {
        compareRange(query, 0, n_, pair, kernel);
        return;
    }
    // A side below one pixel has no whole part; such a grid is searched as one of 1-pixel cells.
    const float s = std::max(1.0f, std::trunc(cellSize_));
    const float fx = p.x / s, fy = p.y / s;
    // Keeps NaN and huge coordinates away from the integer casts below, where they would be
    // undefined; such a query ends with no candidates.
    if (!(fx < 1e9f && fy < 1e9f)) return;
    const int64_t cx = static_cast<int64_t>(fx), cy = static_cast<int64_t>(fy);
    const int64_t cells = int64_t(gridWidth_) * gridHeight_;
    // With 10-pixel cells in a grid 4 wide and 3 high, the point (25, 14) lies in cell (2, 1), so
    // columns 1 to 3 of rows 0 to 2 are searched.
    for (int64_t y = cy - 1; y <= cy + 1; ++y) {
        if (y < 0 || y >= gridHeight_) continue;
        for (int64_t x = cx - 1; x <= cx + 1; ++x) {
            if (x < 0 || x >= gridWidth_) continue;
            const int64_t c = y * gridWidth_ + x;
            const uint64_t at = cellBase_ + static_cast<uint64_t>(c);
            // A cell ends where the next one starts, so two offsets are needed, except for the
            // last cell, which ends at n_. Rows must therefore be stored in row-major cell order.
            if (at >= cellOffsets_.size() || (c + 1 < cells && at + 1 >= cellOffsets_.size()))
                throw std::runtime_error("findNeighbors: n >= n_");
            const int64_t start = cellOffsets_[at];
            const int64_t end = c + 1 < cells ? cellOffsets_[at + 1] : static_cast<int64_t>(n_);
            // Empty cells are skipped before the range check, so a trailing empty cell may start
            // at n_ itself.
            if (start < end) {
                if (start < 0 || static_cast<uint64_t>(start) >= n_ || static_cast<uint64_t>(end) > n_)
                    throw std::runtime_error("findNeighbors: n >= n_");
                compareRange(query, static_cast<uint64_t>(start), static_cast<uint64_t>(end), pair, kernel);
            }
        }
    }
}

bool BruteForceMatcherHamming::run(const vector2<float>* positions, const uint8_t* queries, int count, int* matches,
                                   bool parallel) const {
    const DistanceKernel kernel = hammingKernel();
    const uint64_t bytes = static_cast<uint64_t>(bytes_);
    queryLoop(count, parallel, [&](int i) {
        const vector2<float> p = positions != nullptr ? positions[i] : vector2<float>(0, 0);
        if (positions != nullptr && (p.x < 0 || p.y < 0)) {
            matches[i] = -1;
            return;
        }
        NeighbourPair<uint32_t> pair;
        findNeighbors(queries + uint64_t(i) * bytes, p, pair, kernel);
        // The ratio applies to plain, not squared, distances: with 0.8 and a second distance of
        // 50, a best of 39 passes and 41 fails.
        const bool accepted = pair.candidates >= static_cast<uint32_t>(minCandidates_) && pair.second >= 0 &&
                              ratio_ * static_cast<float>(pair.second_distance) > static_cast<float>(pair.best_distance);
        matches[i] = accepted ? pair.best : -1;
    });
    return true;
}

bool BruteForceMatcherHamming::match(const uint8_t* queries, int, int count, int* matches, bool parallel) {
    return run(nullptr, queries, count, matches, parallel);
}

bool BruteForceMatcherHamming::matchGuided(const vector2<float>* positions, const uint8_t* queries, int, int count,
                                           int* matches, bool parallel) {
    return run(positions, queries, count, matches, parallel);
}

}  // namespace feat
