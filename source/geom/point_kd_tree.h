#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

// Spatial index over a caller-owned array of 3D points (x, y, z consecutive), for radius and k-nearest
// queries. Every node carries the exact bounding box of its points and is split at the middle of its longest
// side. The tree keeps a pointer to the points and a permutation of their indices; the points must stay alive
// and unchanged while the tree is used. Searches only read the tree, so any number of threads may search at
// once, each with its own output and heap arrays.
//
// Built for (float, uint32_t), (double, uint32_t), (float, uint64_t) and (int32_t, uint64_t). Squared
// distances have the coordinate type, except for integer coordinates: there they are computed exactly in 64
// bits and saturate at the largest int64_t, which is also the bound of an unlimited search (a point more than
// about 3.04e9 units away is out of reach, as a float point is beyond sqrt(FLT_MAX)).
template <class Coord, class Index>
class PointKdTree {
public:
    using Distance = std::conditional_t<std::is_integral_v<Coord>, int64_t, Coord>;

    struct Node {
        Coord minX, minY, minZ, maxX, maxY, maxZ;  // empty box: min at the largest value, max at the lowest
        uint64_t first;     // start of the node's run in indices()
        uint64_t count;     // length of the run
        uint64_t children;  // first child (the second is children + 1); 0 for a leaf
    };

    // Binary heaps of (key, number) pairs; callers may keep them across queries to avoid allocations.
    using NodeHeap = std::vector<std::pair<Distance, uint64_t>>;
    using ResultHeap = std::vector<std::pair<Distance, Index>>;

    // (Re)builds over count points. A node stays a leaf at depth maxDepth or with at most leafSize points.
    // A count that does not fit the index type throws assertion_error.
    void build(const Coord* points, uint64_t count, uint64_t leafSize = 16, uint64_t maxDepth = 64);

    // Indices of all points closer than radius (strictly) to query[0..2], in the order they were met; with
    // anyOnly it returns true at the first such point without recording it. Returns whether one was found.
    bool radiusSearch(const Coord* query, std::vector<Index>& out, NodeHeap& nodeHeap, bool anyOnly,
                      Distance radius) const;
    bool radiusSearch(const Coord* query, std::vector<Index>& out, bool anyOnly, Distance radius) const;

    // The k points nearest to query as (squared distance, index) pairs in a max-heap (farthest first); fewer
    // when the tree holds fewer or, with maxRadius > 0, when fewer lie closer than maxRadius. k = 0 finds
    // nothing.
    void nearestSearch(const Coord* query, ResultHeap& result, NodeHeap& nodeHeap, uint64_t k,
                       Distance maxRadius) const;
    void nearestSearch(const Coord* query, ResultHeap& result, uint64_t k) const;

    const Coord* points() const { return points_; }
    uint64_t pointCount() const { return pointCount_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<Index>& indices() const { return indices_; }

private:
    struct Lines;
    void computeBounds(Node& node) const;
    Distance boxDistance(const Node& node, const Coord* query) const;
    Distance pointDistance(Index index, const Coord* query) const;
    template <class Visit>
    void search(const Coord* query, NodeHeap& heap, Distance& bound, const Lines& lines, Visit&& visit) const;

    const Coord* points_ = nullptr;
    uint64_t pointCount_ = 0;
    std::vector<Node> nodes_;
    std::vector<Index> indices_;
};

extern template class PointKdTree<float, uint32_t>;
extern template class PointKdTree<double, uint32_t>;
extern template class PointKdTree<float, uint64_t>;
extern template class PointKdTree<int32_t, uint64_t>;
