/*
 * Builds a binary tree over 3D points by reordering an index array in place, and answers radius
 * and nearest queries with one shared best-first search. Each node owns a contiguous run of that
 * array, and a split partitions the run between two children stored side by side. The search keeps
 * postponed nodes in a heap ordered by box distance and drops whatever is not closer than the
 * current bound. Each query kind supplies a visitor that receives the accepted points; the nearest
 * query also tightens the bound from inside its visitor. A tree must be built before a search can
 * find anything.
 */
#include "geom/point_kd_tree.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/exceptions.h"

// Line numbers of the index checks, one set per search kind, so that a report tells which search met the
// damaged tree.
template <class Coord, class Index>
struct PointKdTree<Coord, Index>::Lines {
    // The functions below fill these fields by position, so their order matters.
    int node, child, offset, count, index;
};

namespace {

// The set type is a template parameter because PointKdTree::Lines is private: a free function
// cannot name it, but the member functions can pass it in.
template <class Lines>
constexpr Lines radiusLines() {
    return {223, 228, 253, 254, 259};
}

template <class Lines>
constexpr Lines nearestLines() {
    return {142, 147, 172, 173, 178};
}

// Square of a non-negative integer distance bound, saturated like the distances themselves.
int64_t squaredBound(int64_t radius) {
    constexpr int64_t largestRoot = 3037000499;  // largest r with r * r <= INT64_MAX
    return radius > largestRoot ? std::numeric_limits<int64_t>::max() : radius * radius;
}

// A radius whose square overflows gives infinity, which still admits every finite distance.
double squaredBound(double radius) { return radius * radius; }
float squaredBound(float radius) { return radius * radius; }

// Exact sum of squared integer differences, saturated at the largest int64_t.
int64_t addSquare(int64_t total, int64_t difference) {
    const uint64_t magnitude = static_cast<uint64_t>(difference < 0 ? -difference : difference);
    const uint64_t square = magnitude * magnitude;  // magnitude < 2^32
    // The sum is tested against the remaining room before it is formed, so it cannot wrap. A
    // difference of 4294967295 squares to more than INT64_MAX and returns the saturated value even
    // when total is 0.
    const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - total);
    if (square > room) return std::numeric_limits<int64_t>::max();
    return total + static_cast<int64_t>(square);
}

}  // namespace

template <class Coord, class Index>
void PointKdTree<Coord, Index>::computeBounds(Node& node) const {
    // Starting from an inverted box lets the first point set both ends, and an empty run keeps it
    // inverted. The node's run must already hold its final set of points.
    node.minX = node.minY = node.minZ = std::numeric_limits<Coord>::max();
    node.maxX = node.maxY = node.maxZ = std::numeric_limits<Coord>::lowest();
    for (uint64_t r = node.first; r < node.first + node.count; ++r) {
        const Coord* p = points_ + 3 * static_cast<uint64_t>(indices_[r]);
        node.minX = std::min(node.minX, p[0]);
        node.minY = std::min(node.minY, p[1]);
        node.minZ = std::min(node.minZ, p[2]);
        node.maxX = std::max(node.maxX, p[0]);
        node.maxY = std::max(node.maxY, p[1]);
        node.maxZ = std::max(node.maxZ, p[2]);
    }
}

template <class Coord, class Index>
void PointKdTree<Coord, Index>::build(const Coord* points, uint64_t count, uint64_t leafSize, uint64_t maxDepth) {
    // The largest stored index is count - 1, so 2^32 points still fit uint32_t. The check comes
    // before any member changes, so a throw leaves the previous tree in place.
    if (count > 0 && count - 1 > static_cast<uint64_t>(std::numeric_limits<Index>::max()))
        throwAssertionError("Too many points for the index type", __LINE__, count);
    points_ = points;
    pointCount_ = count;
    indices_.resize(count);
    std::iota(indices_.begin(), indices_.end(), Index{0});
    nodes_.clear();
    Node root{};
    root.first = 0;
    root.count = count;
    root.children = 0;
    computeBounds(root);
    // The root is stored even for zero points, so after a build the node array is never empty and
    // an empty tree is a single leaf.
    nodes_.push_back(root);

    std::vector<std::pair<uint64_t, uint64_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        const Node node = nodes_[index];
        // Children are filtered before they are pushed, so this test decides only for the root.
        if (depth >= maxDepth || node.count <= leafSize) continue;
        // Extents and the midpoint in double: exact for the integer form and free of float overflow.
        const double ex = double(node.maxX) - double(node.minX);
        const double ey = double(node.maxY) - double(node.minY);
        const double ez = double(node.maxZ) - double(node.minZ);
        // Ties favour x over y, and either of them over z: extents 4, 4, 4 split along x.
        int axis = 0;
        double extent = ex;
        if (ez > std::max(ex, ey)) {
            axis = 2;
            extent = ez;
        } else if (ex < ey) {
            axis = 1;
            extent = ey;
        }
        const uint64_t begin = node.first;
        const uint64_t end = node.first + node.count;
        uint64_t boundary;
        if (extent > 0) {
            const double low = axis == 0 ? node.minX : axis == 1 ? node.minY : node.minZ;
            const double high = axis == 0 ? node.maxX : axis == 1 ? node.maxY : node.maxZ;
            const double split = (low + high) * 0.5;
            // Strict comparison: a point exactly on the splitting plane goes to the upper child.
            auto below = [&](uint64_t r) {
                return double(points_[3 * static_cast<uint64_t>(indices_[r]) + axis]) < split;
            };
            uint64_t left = begin;
            uint64_t right = end;  // one past the last candidate
            for (;;) {
                while (left < right && below(left)) ++left;
                while (left < right && !below(right - 1)) --right;
                // After the two scans the range is either empty or has a misplaced point at each
                // end, so stopping here means left == right. Coordinates 0, 9, 1, 10 with split 5
                // stop at 9 and 1, swap to 0, 1, 9, 10, and end with boundary 2.
                if (right - left < 2) break;
                std::swap(indices_[left], indices_[right - 1]);
                ++left;
                --right;
            }
            boundary = left;
        } else {
            // All points coincide, so no plane separates them and the run is halved by count.
            boundary = begin + node.count / 2;
        }
        // An empty side would repeat the same node, so the node stays a leaf. This happens for a
        // single point with leafSize 0, or when the midpoint of two adjacent doubles rounds down
        // to the lower one.
        if (boundary == begin || boundary == end) continue;

        Node lower{};
        lower.first = begin;
        lower.count = boundary - begin;
        computeBounds(lower);
        Node upper{};
        upper.first = boundary;
        upper.count = end - boundary;
        computeBounds(upper);
        // The children take the next two slots. The root holds slot 0, so no child can have that
        // number and 0 is free to mark a leaf.
        const uint64_t children = nodes_.size();
        nodes_[index].children = children;
        nodes_.push_back(lower);
        nodes_.push_back(upper);
        if (depth + 1 < maxDepth) {
            if (lower.count > leafSize) stack.push_back({children, depth + 1});
            if (upper.count > leafSize) stack.push_back({children + 1, depth + 1});
        }
    }
}

template <class Coord, class Index>
typename PointKdTree<Coord, Index>::Distance PointKdTree<Coord, Index>::boxDistance(const Node& node,
                                                                                  const Coord* q) const {
    // The result is zero inside the box and otherwise the squared distance to its nearest face,
    // edge or corner, a lower bound for every point in the node. For an axis spanning 5 to 8, a
    // query at 2 contributes 9.
    const Coord low[3] = {node.minX, node.minY, node.minZ};
    const Coord high[3] = {node.maxX, node.maxY, node.maxZ};
    Distance total = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if constexpr (std::is_integral_v<Coord>) {
            int64_t d = 0;
            if (q[axis] < low[axis])
                d = int64_t(low[axis]) - q[axis];
            else if (q[axis] > high[axis])
                d = int64_t(q[axis]) - high[axis];
            total = addSquare(total, d);
        } else {
            Coord d = 0;
            if (q[axis] < low[axis])
                d = low[axis] - q[axis];
            else if (q[axis] > high[axis])
                d = q[axis] - high[axis];
            total += d * d;
        }
    }
    return total;
}

template <class Coord, class Index>
typename PointKdTree<Coord, Index>::Distance PointKdTree<Coord, Index>::pointDistance(Index index,
                                                                                    const Coord* q) const {
    const Coord* p = points_ + 3 * static_cast<uint64_t>(index);
    if constexpr (std::is_integral_v<Coord>) {
        int64_t total = 0;
        // One operand is widened before the subtraction, since the difference of two int32_t
        // values can need 33 bits.
        for (int axis = 0; axis < 3; ++axis) total = addSquare(total, int64_t(p[axis]) - q[axis]);
        return total;
    } else {
        const Coord dx = p[0] - q[0];
        const Coord dy = p[1] - q[1];
        const Coord dz = p[2] - q[2];
        return dx * dx + dy * dy + dz * dz;
    }
}

template <class Coord, class Index>
template <class Visit>
void PointKdTree<Coord, Index>::search(const Coord* query, NodeHeap& heap, Distance& bound, const Lines& lines,
                                       Visit&& visit) const {
    // Nearest box first; on equal distances the node with the larger number.
    auto later = [](const std::pair<Distance, uint64_t>& a, const std::pair<Distance, uint64_t>& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    auto push = [&](Distance key, uint64_t node) {
        heap.push_back({key, node});
        std::push_heap(heap.begin(), heap.end(), later);
    };
    const uint64_t nodeCount = nodes_.size();
    // The root enters with key 0 without measuring its box, which is a valid lower bound for any
    // query.
    push(0, 0);
    while (!heap.empty()) {
        // The front has the smallest key, so once it fails, every remaining node fails too. The
        // bound is read afresh because the visitor may have lowered it since the node was pushed.
        if (!(heap.front().first < bound)) break;
        std::pop_heap(heap.begin(), heap.end(), later);
        const auto [key, start] = heap.back();
        heap.pop_back();
        if (start >= nodeCount) throwAssertionError<memory_failure>("Out of range node index", lines.node, start, nodeCount);
        uint64_t current = start;
        Distance distance = key;
        while (nodes_[current].children != 0) {
            const uint64_t c = nodes_[current].children;
            if (c + 1 >= nodeCount) throwAssertionError<memory_failure>("Out of range child index", lines.child, c, nodeCount);
            const Distance d1 = boxDistance(nodes_[c], query);
            const Distance d2 = boxDistance(nodes_[c + 1], query);
            // The descent follows the nearer child and postpones the other. Equal distances go to
            // the second child, matching the heap's preference for the larger node number.
            if (d1 < d2) {
                if (d2 < bound) push(d2, c + 1);
                current = c;
                distance = d1;
            } else {
                if (d1 < bound) push(d1, c);
                current = c + 1;
                distance = d2;
            }
        }
        // Only this leaf is given up: its box can be farther than the key it was reached from,
        // while the heap may still hold closer nodes.
        if (!(distance < bound)) continue;
        const Node& leaf = nodes_[current];
        if (leaf.first > pointCount_)
            throwAssertionError<memory_failure>("Out of range point offset", lines.offset, leaf.first, pointCount_);
        // Written as a subtraction so that a huge count cannot wrap first + count; the check above
        // keeps the difference from going below zero.
        if (pointCount_ - leaf.first < leaf.count)
            throwAssertionError<memory_failure>("Out of range point count", lines.count, leaf.first, leaf.count, pointCount_);
        for (uint64_t r = leaf.first; r < leaf.first + leaf.count; ++r) {
            const Index index = indices_[r];
            if (static_cast<uint64_t>(index) >= pointCount_)
                throwAssertionError<memory_failure>("Out of range point index", lines.index, static_cast<uint64_t>(index),
                                                    pointCount_);
            const Distance d = pointDistance(index, query);
            // A visitor ends the whole search by returning true, which can leave entries in the
            // heap.
            if (d < bound && visit(index, d)) return;
        }
    }
}

template <class Coord, class Index>
bool PointKdTree<Coord, Index>::radiusSearch(const Coord* query, std::vector<Index>& out, NodeHeap& nodeHeap,
                                             bool anyOnly, Distance radius) const {
    out.clear();
    // A heap reused from an earlier query may still hold nodes that its search never reached.
    nodeHeap.clear();
    // The negated test turns away zero, negative and NaN radii, with out already emptied.
    if (nodes_.empty() || !(radius > 0)) return false;
    Distance bound = squaredBound(radius);
    bool found = false;
    search(query, nodeHeap, bound, radiusLines<Lines>(), [&](Index index, Distance) {
        if (anyOnly) {
            // The hit is reported through found because out stays empty in this mode.
            found = true;
            return true;
        }
        out.push_back(index);
        return false;
    });
    return found || !out.empty();
}

template <class Coord, class Index>
bool PointKdTree<Coord, Index>::radiusSearch(const Coord* query, std::vector<Index>& out, bool anyOnly,
                                             Distance radius) const {
    NodeHeap heap;
    return radiusSearch(query, out, heap, anyOnly, radius);
}

template <class Coord, class Index>
void PointKdTree<Coord, Index>::nearestSearch(const Coord* query, ResultHeap& result, NodeHeap& nodeHeap, uint64_t k,
                                              Distance maxRadius) const {
    result.clear();
    nodeHeap.clear();
    if (nodes_.empty() || k == 0) return;
    // A maxRadius of zero or less means no limit.
    Distance bound = maxRadius > 0 ? squaredBound(maxRadius) : std::numeric_limits<Distance>::max();
    search(query, nodeHeap, bound, nearestLines<Lines>(), [&](Index index, Distance d) {
        result.push_back({d, index});
        std::push_heap(result.begin(), result.end());
        // Once k results are held, an accepted point is closer than the front, so the pop removes
        // the old farthest one. With k = 2 and distances 9, 4, 1, the heap holds 9 and 4 with
        // bound 9, then 4 and 1 with bound 4.
        while (result.size() > k) {
            std::pop_heap(result.begin(), result.end());
            result.pop_back();
        }
        // Until k points are found the bound keeps its initial value, so no candidate within it is
        // lost.
        if (result.size() == k) bound = result.front().first;
        return false;
    });
}

template <class Coord, class Index>
void PointKdTree<Coord, Index>::nearestSearch(const Coord* query, ResultHeap& result, uint64_t k) const {
    NodeHeap heap;
    nearestSearch(query, result, heap, k, Distance{0});
}

// A further pair needs a line here and its extern declaration in the header. Integer coordinates
// wider than 32 bits would break the magnitude limit that addSquare depends on.
template class PointKdTree<float, uint32_t>;
template class PointKdTree<double, uint32_t>;
template class PointKdTree<float, uint64_t>;
template class PointKdTree<int32_t, uint64_t>;
