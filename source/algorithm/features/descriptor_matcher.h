#pragma once

// The common interface of the nearest-neighbour matchers of keypoint descriptors. A matcher is built over a
// train set (the descriptors of one keypoint class of one photo, kept by address, not copied) and then asked,
// for batches of query descriptors, which train row is the accepted nearest neighbour of each query (-1: none).
// Operations a matcher does not offer answer false and change nothing.

#include <omp.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "geom/vector.h"

namespace feat {

// The two nearest candidates of one query. A candidate closer than the second replaces it, or becomes the
// best (the old best moving to second) when also closer than the best; both tests are strict, so of equal
// distances the candidate compared first stays ahead.
template <class Distance>
struct NeighbourPair {
    int best = -1;
    int second = -1;
    Distance best_distance = std::numeric_limits<Distance>::max();
    Distance second_distance = std::numeric_limits<Distance>::max();
    uint32_t candidates = 0;

    void reset() {
        best = second = -1;
        best_distance = second_distance = std::numeric_limits<Distance>::max();
        candidates = 0;
    }
    void offer(int j, Distance d) {
        if (d < second_distance) {
            if (d < best_distance) {
                second = best;
                second_distance = best_distance;
                best = j;
                best_distance = d;
            } else {
                second = j;
                second_distance = d;
            }
        }
    }
};

class abstract_matcher {
public:
    virtual ~abstract_matcher() = default;

    // `parallel` lets an index use the whole OpenMP team while building.
    virtual bool buildIndex(const float* descriptors, int dim, int count, bool parallel);
    virtual bool buildIndex(const uint8_t* descriptors, int bytes, int count, bool parallel);
    // matches has room for count entries. `parallel` shares the queries among the default team.
    virtual bool match(const float* queries, int dim, int count, int* matches, bool parallel);
    virtual bool match(const uint8_t* queries, int bytes, int count, int* matches, bool parallel);
    // Guided builds also take the train positions (pixels of the photo, one per row).
    virtual bool buildIndexGuided(const vector2<float>* positions, const float* descriptors, int dim, int count,
                                  bool parallel);
    // Binary: the train rows sorted by cell of a gridWidth x gridHeight grid of cellSize pixels; cellOffsets,
    // shared by the classes of a photo, holds from cellBase on the first row of each cell of this set.
    virtual bool buildIndexGuided(const vector2<float>* positions, const uint8_t* descriptors, int bytes, int count,
                                  int gridWidth, int gridHeight, float cellSize, const std::vector<int>& cellOffsets,
                                  size_t cellBase, bool parallel);
    // Queries at x < 0 or y < 0 get -1 unsearched. Float: candidates within `radius` of the query position;
    // binary: candidates of the 3 x 3 cells around the query's cell.
    virtual bool matchGuided(const vector2<float>* positions, const float* queries, int dim, int count, int* matches,
                             float radius, bool parallel);
    virtual bool matchGuided(const vector2<float>* positions, const uint8_t* queries, int bytes, int count,
                             int* matches, bool parallel);
};

// A binary min-heap of (distance, node) entries with positions counted from 1: pushes move up while the parent
// is strictly farther; removals move the last entry down from the root, taking the right child only when it is
// strictly nearer than the left and stopping when the entry is strictly nearer than the chosen child. Growth
// doubles the capacity; an entry that finds no room is dropped (that branch is not explored).
template <class Distance, class Node>
class BranchHeap {
public:
    struct Entry {
        Distance distance;
        Node node;
    };

    explicit BranchHeap(size_t capacity = 512) { entries_.reserve(capacity + 1); entries_.resize(1); }

    void clear() { entries_.resize(1); }
    bool empty() const { return entries_.size() <= 1; }
    size_t size() const { return entries_.size() - 1; }
    const Entry& top() const { return entries_[1]; }

    void push(Distance distance, Node node) {
        try {
            if (entries_.size() == entries_.capacity()) entries_.reserve(2 * entries_.capacity());
        } catch (...) {
            return;
        }
        entries_.push_back({distance, node});
        size_t i = entries_.size() - 1;
        while (i > 1 && entries_[i / 2].distance > entries_[i].distance) {
            std::swap(entries_[i / 2], entries_[i]);
            i /= 2;
        }
    }

    Entry pop() {
        const Entry root = entries_[1];
        entries_[1] = entries_.back();
        entries_.pop_back();
        const size_t n = entries_.size() - 1;
        size_t i = 1;
        for (;;) {
            size_t child = 2 * i;
            if (child > n) break;
            if (child + 1 <= n && entries_[child + 1].distance < entries_[child].distance) ++child;
            if (entries_[i].distance < entries_[child].distance) break;
            std::swap(entries_[i], entries_[child]);
            i = child;
        }
        return root;
    }

private:
    std::vector<Entry> entries_;
};

// The query loop of the tree indexes: in query order with one scratch on the calling thread, or shared among
// the default team in dynamic chunks of 10 with one scratch per thread (made by `make`). A thread that meets an
// exception keeps it (a later one replaces it) and, with `stopOnError`, skips its remaining queries; after the
// loop the exception last handed over is rethrown. Serially an exception propagates at once.
template <class MakeScratch, class Query>
void treeQueryLoop(int count, bool parallel, bool stopOnError, MakeScratch&& make, Query&& query) {
    using Scratch = decltype(make());
    if (!parallel) {
        Scratch scratch = make();
        for (int i = 0; i < count; ++i) query(i, scratch);
        return;
    }
    std::exception_ptr failure;
#pragma omp parallel num_threads(omp_get_max_threads())
    {
        // Every thread reaches the work-sharing loop, also when its scratch could not be had.
        std::exception_ptr mine;
        std::optional<Scratch> scratch;
        try {
            scratch.emplace(make());
        } catch (...) {
            mine = std::current_exception();
        }
#pragma omp for schedule(dynamic, 10)
        for (int i = 0; i < count; ++i) {
            if (!scratch || (stopOnError && mine)) continue;
            try {
                query(i, *scratch);
            } catch (...) {
                mine = std::current_exception();
            }
        }
        if (mine) {
#pragma omp critical(feat_tree_query_failure)
            failure = mine;
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace feat
