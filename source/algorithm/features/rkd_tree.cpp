/*
 * Builds a forest of trees over the train rows and matches queries against it. buildIndex sizes
 * one shared node array through prepare, then buildTree fills a separate block per tree, so
 * parallel builds do not write the same nodes. match runs search for the queries with reusable
 * scratch memory and turns the two nearest rows into a match or -1. The rows are not copied: the
 * caller's descriptors must stay alive and unchanged as long as the index is searched.
 */
#include "algorithm/features/rkd_tree.h"

#include <omp.h>

#include <cfloat>
#include <exception>
#include <memory>

#include "algorithm/features/hc_tree.h"
#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"

namespace feat {

void RKDTree::prepare(const float* descriptors, int32_t dim, int32_t count, int32_t trees) {
    data = descriptors;
    dimension = dim;
    pointCount = count;
    // A tree with one row per leaf has count leaves and count - 1 splits, so 2 * count slots hold
    // it. With 1000 rows, tree 3 starts at node 6000.
    nodes.assign(static_cast<size_t>(trees) * static_cast<size_t>(count) * 2, Node{0, 0, 0, 0});
    roots.resize(static_cast<size_t>(trees));
    for (int32_t t = 0; t < trees; ++t) roots[static_cast<size_t>(t)] = 2 * count * t;
    counters.assign(static_cast<size_t>(trees), 0);
}

void RKDTree::buildTree(int32_t t) {
    std::minstd_rand random(seed + 7919u * static_cast<uint32_t>(t + 1));
    const uint64_t dim = static_cast<uint64_t>(dimension);
    std::vector<float> mean(dim), spread(dim);
    std::vector<int32_t> permutation(static_cast<size_t>(pointCount));
    for (int32_t i = 0; i < pointCount; ++i) permutation[static_cast<size_t>(i)] = i;
    // The statistics below read only the first 100 entries of a range, so the shuffle decides
    // which rows represent it and makes the trees differ.
    for (int64_t k = pointCount; k >= 1; --k)
        std::swap(permutation[static_cast<size_t>(k - 1)], permutation[randomIndex(random, static_cast<uint64_t>(k))]);

    const int32_t base = roots[static_cast<size_t>(t)];
    int32_t& counter = counters[static_cast<size_t>(t)];
    // Slot 0 of the block is the root; children take the following slots in pairs.
    counter = 1;
    struct Range {
        int32_t node, start, count;
    };
    // Left ranges are divided before right ones, as a recursion would, without its depth.
    std::vector<Range> stack{{base, 0, pointCount}};
    while (!stack.empty()) {
        const Range r = stack.back();
        stack.pop_back();
        // The reference stays valid through the step because the node array was sized in prepare
        // and does not grow here.
        Node& node = nodes[static_cast<size_t>(r.node)];
        if (r.count == 1) {
            node.feature = permutation[static_cast<size_t>(r.start)];
            // A left child of -1 is what search tests to recognise a leaf.
            node.left = node.right = -1;
            continue;
        }
        // At most 100 rows estimate the mean and spread. The spread stays an undivided sum of
        // squares, since only its ranking matters.
        const int32_t k = std::min(r.count, 100);
        std::fill(mean.begin(), mean.end(), 0.0f);
        std::fill(spread.begin(), spread.end(), 0.0f);
        for (int32_t i = 0; i < k; ++i) {
            const float* row = data + uint64_t(permutation[static_cast<size_t>(r.start + i)]) * dim;
            for (uint64_t j = 0; j < dim; ++j) mean[j] += row[j];
        }
        const float inverse = 1.0f / static_cast<float>(k);
        for (uint64_t j = 0; j < dim; ++j) mean[j] *= inverse;
        for (int32_t i = 0; i < k; ++i) {
            const float* row = data + uint64_t(permutation[static_cast<size_t>(r.start + i)]) * dim;
            for (uint64_t j = 0; j < dim; ++j) {
                const float d = row[j] - mean[j];
                spread[j] += d * d;
            }
        }
        int32_t top[5];
        int listed = 0;
        for (uint64_t j = 0; j < dim; ++j) {
            int at;
            if (listed < 5)
                at = listed++;
            else if (spread[j] > spread[static_cast<size_t>(top[4])])
                at = 4;
            else
                continue;
            // The candidate enters at the end and moves up past smaller spreads, so the list stays
            // in descending order. Ties keep the lower dimension first.
            top[at] = static_cast<int32_t>(j);
            while (at > 0 && spread[static_cast<size_t>(top[at - 1])] < spread[j]) {
                std::swap(top[at - 1], top[at]);
                --at;
            }
        }
        const int32_t feature = top[randomIndex(random, static_cast<uint64_t>(listed))];
        const float split = mean[static_cast<size_t>(feature)];
        node.feature = feature;
        node.splitValue = split;
        int32_t i = r.start, j = r.start + r.count - 1;
        // Rows below the split gather at the front and the others are swapped to the back; i ends
        // at the first row of the right part.
        while (i <= j) {
            if (data[uint64_t(permutation[static_cast<size_t>(i)]) * dim + uint64_t(feature)] < split)
                ++i;
            else
                std::swap(permutation[static_cast<size_t>(i)], permutation[static_cast<size_t>(j--)]);
        }
        int32_t left = i - r.start;
        // Neither part may be empty, or the division would not end. Identical rows all fall on one
        // side of their mean, so 8 of them are cut into 4 and 4.
        if (left == 0 || left == r.count) left = r.count / 2;
        node.left = base + counter++;
        node.right = base + counter++;
        stack.push_back({node.right, r.start + left, r.count - left});
        stack.push_back({node.left, r.start, left});
    }
}

bool RKDTree::buildIndex(const float* descriptors, int dim, int count, bool parallel) {
    if (dim < 1 || count < 1 || descriptors == nullptr) return false;
    prepare(descriptors, dim, count, treeCount);
    ParallelExceptionHolder holder;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel ? omp_get_max_threads() : 1)
    for (int32_t t = 0; t < treeCount; ++t) {
        if (holder.failed()) continue;
        try {
            buildTree(t);
        } catch (...) {
            // An exception must not leave an OpenMP loop, so the first failure is held, later
            // trees are skipped and it is rethrown after the loop.
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    return true;
}

// Returns how many neighbours were found, 0 to 2. `marks` needs one entry per train row, and
// `stamp` must differ from the values already in it, or rows would pass as visited.
int RKDTree::search(const float* query, NeighbourPair<float>& pair, int32_t checks, Heap& heap,
                    std::vector<int32_t>& marks, int32_t stamp, DistanceKernel kernel) const {
    pair.reset();
    if (nodes.empty() || roots.empty()) return 0;
    const bool vector = kernel == DistanceKernel::Sse;
    heap.clear();
    // All roots start at distance 0 in one heap, so the trees compete for the same budget of
    // checks.
    for (int32_t root : roots) heap.push(0.0f, root);
    float bound = FLT_MAX;
    int found = 0;
    int32_t remaining = checks;
    const uint64_t dim = static_cast<uint64_t>(dimension);
    const uint64_t nodeCount = nodes.size();
    while (remaining != 0 && !heap.empty()) {
        const Heap::Entry entry = heap.pop();
        // The bound is the second-best distance once two rows are known and FLT_MAX before. As
        // branches come out best first, the first one that cannot improve on it ends the search.
        if (!(bound > entry.distance)) break;
        int32_t n = entry.node;
        if (uint64_t(uint32_t(n)) >= nodeCount)
            throwAssertionError<memory_failure>("Out of range node index", vector ? 42 : 100, uint64_t(uint32_t(n)), nodeCount);
        while (nodes[static_cast<size_t>(n)].left != -1) {
            const Node& node = nodes[static_cast<size_t>(n)];
            if (node.feature < 0 || node.feature >= dimension)
                throwAssertionError<memory_failure>("Out of range dimension index", vector ? 50 : 108,
                                                    uint64_t(uint32_t(node.feature)), uint64_t(dimension));
            const float diff = query[node.feature] - node.splitValue;
            // A value equal to the split goes right, as it does when the tree is built.
            const int32_t near = diff < 0 ? node.left : node.right;
            const int32_t far = diff < 0 ? node.right : node.left;
            // The penalty adds the squared gap to the split: a query value of 5 against a split of
            // 3 queues the far child at 4 more. A dimension crossed twice on a path counts twice,
            // so this is an estimate and the result approximate.
            const float distance = entry.distance + diff * diff;
            if (distance < bound) heap.push(distance, far);
            n = near;
            if (uint64_t(uint32_t(n)) >= nodeCount)
                throwAssertionError<memory_failure>("Out of range node index", vector ? 42 : 100, uint64_t(uint32_t(n)),
                                                    nodeCount);
        }
        const int32_t p = nodes[static_cast<size_t>(n)].feature;
        if (p < 0 || p >= pointCount)
            throwAssertionError<memory_failure>("Out of range point index", vector ? 70 : 128, uint64_t(uint32_t(p)),
                                                uint64_t(pointCount));
        int32_t& mark = marks[static_cast<size_t>(p)];
        // The same row has a leaf in each tree. Offering it again could make it both best and
        // second best, which would fail the ratio test; skipping it also saves the budget.
        if (mark == stamp) continue;
        mark = stamp;
        --remaining;
        const float d = squaredDistance(query, data + uint64_t(p) * dim, dim, found < 2 ? FLT_MAX : pair.second_distance,
                                        kernel);
        pair.offer(p, d);
        found = std::min(found + 1, 2);
        if (found == 2) bound = pair.second_distance;
    }
    return found;
}

bool RKDTree::match(const float* queries, int stride, int count, int* matches, bool parallel) {
    const DistanceKernel kernel = euclideanKernel();
    const uint64_t step = static_cast<uint64_t>(stride);
    struct Scratch {
        Heap heap;
        std::vector<int32_t> marks;
    };
    treeQueryLoop(
        count, parallel, true,
        [this] {
            Scratch s;
            s.marks.assign(static_cast<size_t>(pointCount), 0);
            return s;
        },
        [&](int i, Scratch& s) {
            NeighbourPair<float> pair;
            // Marks start at 0 and the stamp i + 1 is positive and different for each query, so
            // they need no clearing between queries.
            const int found = search(queries + uint64_t(i) * step, pair, maxChecks, s.heap, s.marks, i + 1, kernel);
            // On squared distances 0.49 means 0.7 on plain ones: with a second distance of 9 the
            // limit is 4.41, so a best of 4 matches and 5 does not. A lone neighbour gives -1, as
            // there is nothing to compare it with.
            matches[i] = found == 2 && pair.best_distance < ratio * pair.second_distance ? pair.best : -1;
        });
    return true;
}

}  // namespace feat
