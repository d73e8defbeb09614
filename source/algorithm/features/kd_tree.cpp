/*
 * Builds a balanced KD-tree over float descriptors and answers two-nearest-neighbour queries on
 * it. buildIndex first fixes the node layout from the point count alone, then splits the nodes in
 * parallel sweeps that reorder one shared permutation, and last walks the tree to record bounds
 * and turn leaf positions into train rows. search only reads the finished tree, and match runs it
 * for the queries and applies the ratio test. The descriptors are not copied, so the caller's
 * array must outlive the searches.
 */
#include "algorithm/features/kd_tree.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <exception>
#include <memory>

#include "geom/index_select.h"

namespace feat {

namespace {

// A start of -1 means that the parent has not been split yet. The acquire pairs with the release
// in publishStart: a thread that sees a start of 0 or more also sees the permutation entries
// written before it.
int32_t loadStart(const KDTree::Node& node) {
    return std::atomic_ref<const int32_t>(node.start).load(std::memory_order_acquire);
}

void publishStart(KDTree::Node& node, int32_t start) {
    std::atomic_ref<int32_t>(node.start).store(start, std::memory_order_release);
}

}  // namespace

// The shape depends on the count alone, so the node array is complete before the first split and
// the parallel sweeps never resize it. n points give 2n - 1 nodes, within the 2n that buildIndex
// allocates. For 3 points node 0 is the root, node 1 its left child with leaves 2 and 3, and node
// 4 its right leaf.
int32_t KDTree::layout(int32_t count) {
    // Preorder: the node, its left subtree of (c + 1) / 2 points, then its right subtree; an explicit stack
    // keeps deep trees off the call stack.
    struct Pending {
        int32_t parent;
        int32_t count;
    };
    std::vector<Pending> stack{{-1, count}};
    int32_t root = -1;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const int32_t index = nodeCounter++;
        Node& node = nodes[static_cast<size_t>(index)];
        node.count = p.count;
        node.splitDimension = -1;
        node.start = -1;
        if (p.parent >= 0) {
            Node& parent = nodes[static_cast<size_t>(p.parent)];
            // The left child is laid out right after its parent; the right one after the left subtree.
            if (parent.left == 0 && index == p.parent + 1)
                parent.left = index;
            else
                parent.right = index;
        } else {
            root = index;
        }
        if (p.count >= 2) {
            const int32_t leftCount = (p.count + 1) / 2;
            // The right half is pushed first, so that the left one is popped next and gets the
            // index parent + 1 that the test above relies on.
            stack.push_back({index, p.count - leftCount});
            stack.push_back({index, leftCount});
        }
    }
    return root;
}

// Works on the slice [s, s + c) of permutation, keys and order. Nodes that are ready at the same
// time have disjoint slices, so the threads share these arrays without locks; scratch holds 2 *
// dim floats for the calling thread alone.
void KDTree::splitNode(Node& node, std::vector<int32_t>& permutation, std::vector<float>& keys,
                       std::vector<int32_t>& order, float* scratch) {
    const int32_t c = node.count, s = loadStart(node);
    const uint64_t dim = static_cast<uint64_t>(dimension);
    float* sum = scratch;
    float* squares = scratch + dim;
    std::fill(sum, sum + 2 * dim, 0.0f);
    for (int32_t k = 0; k < c; ++k) {
        const float* row = data + uint64_t(permutation[static_cast<size_t>(s + k)]) * dim;
        for (uint64_t j = 0; j < dim; ++j) {
            sum[j] += row[j];
            squares[j] += row[j] * row[j];
        }
    }
    int32_t best = 0;
    float largest = 0;
    for (uint64_t j = 0; j < dim; ++j) {
        // The sum of squared deviations, c times the variance; the common factor does not change
        // which dimension wins. Values 1, 3, 5 give 35 - 81 / 3 = 8. If no dimension gets above 0,
        // as with equal points, dimension 0 stays and the split still halves the count.
        const float v = squares[j] - sum[j] * sum[j] / static_cast<float>(c);
        if (v > largest) {
            largest = v;
            best = static_cast<int32_t>(j);
        }
    }
    float* key = keys.data() + s;
    int32_t* local = order.data() + s;
    for (int32_t k = 0; k < c; ++k) {
        key[k] = data[uint64_t(permutation[static_cast<size_t>(s + k)]) * dim + uint64_t(best)];
        local[k] = k;
    }
    const int32_t m = (c + 1) / 2;
    geom::selectSmallestIndices(key, local, static_cast<uint64_t>(c), static_cast<uint64_t>(m));
    float below = -FLT_MAX;
    for (int32_t k = 0; k < m; ++k) below = std::max(below, key[local[k]]);
    // Keys 4, 1, 8 give m = 2: 1 and 4 go left, below is 4, the remaining key is 8 and the split
    // value 6.
    node.splitValue = 0.5f * (below + key[local[m]]);
    node.splitDimension = best;
    // The node's range of the permutation in the selected order; the keys' slice serves as scratch.
    std::vector<int32_t> reordered(static_cast<size_t>(c));
    for (int32_t k = 0; k < c; ++k) reordered[static_cast<size_t>(k)] = permutation[static_cast<size_t>(s + local[k])];
    std::copy(reordered.begin(), reordered.end(), permutation.begin() + s);
    // Must follow the rewritten permutation: from here on another thread may take up the children,
    // even within the same sweep.
    publishStart(nodes[static_cast<size_t>(node.left)], s);
    publishStart(nodes[static_cast<size_t>(node.right)], s + m);
}

// lower and upper describe the current node's box in all dimensions, while a node stores just the
// interval of its own split dimension, which is what search needs. Every split must be finished
// before the walk.
void KDTree::computeBounds(int32_t root, std::vector<float>& lower, std::vector<float>& upper,
                           const std::vector<int32_t>& permutation) {
    // Depth-first with the bound changes undone on the way back up.
    struct Step {
        int32_t node;
        int phase;  // 0: enter, 1: left done, 2: right done
        float saved;
    };
    std::vector<Step> stack{{root, 0, 0}};
    while (!stack.empty()) {
        Step& step = stack.back();
        Node& node = nodes[static_cast<size_t>(step.node)];
        if (node.count <= 1) {
            // The permutation ends with the build, so the leaf replaces its position by the train
            // row found there.
            node.start = permutation[static_cast<size_t>(node.start)];
            stack.pop_back();
            continue;
        }
        const size_t d = static_cast<size_t>(node.splitDimension);
        if (step.phase == 0) {
            node.lower = lower[d];
            node.upper = upper[d];
            step.saved = upper[d];
            upper[d] = node.splitValue;
            step.phase = 1;
            // push_back may move the stack's storage and leave step dangling, so step is written
            // before it.
            stack.push_back({node.left, 0, 0});
        } else if (step.phase == 1) {
            upper[d] = step.saved;
            step.saved = lower[d];
            lower[d] = node.splitValue;
            step.phase = 2;
            stack.push_back({node.right, 0, 0});
        } else {
            lower[d] = step.saved;
            stack.pop_back();
        }
    }
}

bool KDTree::buildIndex(const float* descriptors, int dim, int count, bool parallel) {
    if (dim < 1 || count < 1 || descriptors == nullptr) return false;
    data = descriptors;
    dimension = dim;
    pointCount = count;
    nodes.assign(2 * static_cast<size_t>(count), Node());
    nodeCounter = 0;
    std::vector<int32_t> permutation(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) permutation[static_cast<size_t>(i)] = i;
    std::vector<float> keys(static_cast<size_t>(count));
    std::vector<int32_t> order(static_cast<size_t>(count));
    const int32_t root = layout(count);
    nodes[static_cast<size_t>(root)].start = 0;

    const int threads = parallel ? omp_get_max_threads() : 1;
    std::vector<float> scratch;
    try {
        scratch.assign(static_cast<size_t>(threads) * 2 * static_cast<size_t>(dim), 0.0f);
    } catch (...) {
        return false;
    }
    std::atomic<bool> split{true};
    // Sweeps until one splits nothing. Parents have lower indices than their children, so a single
    // thread splits everything in the first sweep; with several, a child can be passed over before
    // its parent publishes it and then waits for the next sweep.
    while (split) {
        split = false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int32_t i = 0; i < nodeCounter; ++i) {
            Node& node = nodes[static_cast<size_t>(i)];
            if (node.count < 2 || node.splitDimension != -1 || loadStart(node) < 0) continue;
            splitNode(node, permutation, keys, order, scratch.data() + size_t(omp_get_thread_num()) * 2 * size_t(dim));
            split = true;
        }
    }
    std::vector<float> lower(static_cast<size_t>(dim), -FLT_MAX), upper(static_cast<size_t>(dim), FLT_MAX);
    computeBounds(root, lower, upper, permutation);
    return true;
}

// Each round takes the branch with the smallest lower bound, descends to one leaf and queues the
// far sides that could still matter. checks counts leaves: 0 visits none, and a negative value
// sets no limit because the count never equals it.
int KDTree::search(const float* query, NeighbourPair<float>& pair, int32_t checks, Heap& heap,
                   DistanceKernel kernel) const {
    if (query == nullptr || data == nullptr) return -1;
    pair.reset();
    if (nodes.empty()) return 0;
    heap.clear();
    heap.push(0.0f, 0);
    float bound = FLT_MAX;
    int found = 0;
    if (checks == 0) return 0;
    int32_t leaves = 0;
    const uint64_t dim = static_cast<uint64_t>(dimension);
    while (!heap.empty()) {
        if (!(heap.top().distance < bound)) break;
        const Heap::Entry entry = heap.pop();
        int32_t n = entry.node;
        while (nodes[static_cast<size_t>(n)].count > 1) {
            const Node& node = nodes[static_cast<size_t>(n)];
            const float x = query[node.splitDimension];
            const float diff = x - node.splitValue;
            int32_t near, far;
            float g;
            if (diff > 0) {
                near = node.right;
                far = node.left;
                g = x - node.upper;
            } else {
                near = node.left;
                far = node.right;
                g = node.lower - x;
            }
            // Squared distance to the far box: the offset g already counted in this dimension
            // gives way to the offset from the split plane. With x = 6, upper = 4 and a split at
            // 3, 4 is taken off and 9 added. The near side keeps entry.distance, since its closest
            // face is the node's own.
            const float h = entry.distance + diff * diff - (g > 0 ? g * g : 0.0f);
            if (h < bound) heap.push(h, far);
            n = near;
        }
        const int32_t p = nodes[static_cast<size_t>(n)].start;
        const float d = squaredDistance(query, data + uint64_t(p) * dim, dim, found < 2 ? FLT_MAX : pair.second_distance,
                                        kernel);
        pair.offer(p, d);
        found = std::min(found + 1, 2);
        ++leaves;
        if (heap.empty() || leaves == checks) break;
        // Pruning waits for two neighbours; an earlier cut could lose the second one.
        if (found == 2) bound = pair.second_distance;
    }
    return found;
}

bool KDTree::match(const float* queries, int stride, int count, int* matches, bool parallel) {
    const DistanceKernel kernel = euclideanKernel();
    const uint64_t step = static_cast<uint64_t>(stride);
    // A failing query leaves its entry unwritten; the others go on.
    treeQueryLoop(
        count, parallel, false, [] { return Heap(); },
        [&](int i, Heap& heap) {
            NeighbourPair<float> pair;
            const int found = search(queries + uint64_t(i) * step, pair, maxChecks, heap, kernel);
            // 0.49 on squared distances is 0.7 on plain ones: 4 against 9 passes, as 4 < 4.41. A
            // tree of one point never yields a match, nor do two train rows both at distance 0,
            // because the comparison is strict.
            matches[i] = found == 2 && pair.best_distance < ratio * pair.second_distance ? pair.best : -1;
        });
    return true;
}

}  // namespace feat
