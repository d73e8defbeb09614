/*
 * Indexes binary descriptors in a forest of clustering trees and answers nearest-neighbour queries
 * with a ratio test. build gives each tree its own slice of the row numbers and lets cluster split
 * it recursively, reordering the slice so that a node is just a range of it. match runs search per
 * query with scratch state that holds the branch heap and the visited marks. The forest is not
 * changed while searching, so queries can share it. The index must be built, and maxChecks and
 * ratio set, before matching.
 */
#include "algorithm/features/hc_tree.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/exceptions.h"

namespace feat {

// Negative sizes count as zero, and the build runs on the calling thread whatever the flag says.
bool HCTree::buildIndex(const uint8_t* descriptors, int bytes, int count, bool) {
    build(descriptors, static_cast<uint64_t>(bytes < 0 ? 0 : bytes), count < 0 ? 0 : count, 8, 4, 200);
    return true;
}

void HCTree::build(const uint8_t* descriptors, uint64_t length, int64_t count, int32_t trees, int32_t branchingFactor,
                   int32_t leaf, uint32_t seed) {
    // Only the pointer is kept, so the caller's descriptors must stay alive and unchanged as long
    // as the index is searched.
    data = descriptors;
    descriptorLength = length;
    pointCount = count;
    treeCount = trees;
    branching = branchingFactor;
    leafSize = leaf;
    // The upper limit matches the 32 distances that search holds for the children of a node.
    if (branching < 2 || branching > 32) throw std::runtime_error("Branching factor out of range");
    const uint64_t n = static_cast<uint64_t>(pointCount);
    indices.assign(static_cast<size_t>(treeCount) * n, 0);
    nodes.clear();
    nodes.resize(static_cast<size_t>(treeCount));
    // One generator runs on through all the trees, so they draw different centres while the whole
    // forest stays repeatable.
    std::minstd_rand random(seed);
    const DistanceKernel kernel = hammingKernel();
    for (int32_t t = 0; t < treeCount; ++t) {
        int32_t* slice = indices.data() + static_cast<uint64_t>(t) * n;
        for (uint64_t i = 0; i < n; ++i) slice[i] = static_cast<int32_t>(i);
        // The roots take the first treeCount nodes, which is where search starts. A root's pivot
        // is never compared, so 0 is only a filler.
        nodes[static_cast<size_t>(t)] = Node{0, static_cast<uint64_t>(t) * n, n, 0, 0};
        cluster(static_cast<uint64_t>(t), random, kernel);
    }
}

// Draws rows of the node until `branching` centres with different contents are found, allowing 100
// tries for each. Comparing bytes rather than row numbers matters: with 300 identical rows no
// second centre can be found, and the node stays a leaf instead of splitting for ever.
bool HCTree::chooseCentres(uint64_t node, std::vector<uint64_t>& centres, std::minstd_rand& random) const {
    const Node& nd = nodes[node];
    centres.clear();
    for (int32_t i = 0; i < branching; ++i) {
        bool accepted = false;
        for (int attempt = 0; attempt < 100 && !accepted; ++attempt) {
            const uint64_t at = randomIndex(random, nd.count);
            const uint64_t candidate = static_cast<uint64_t>(indices[nd.start + std::min(at, nd.count - 1)]);
            accepted = true;
            for (uint64_t c : centres)
                if (std::memcmp(data + c * descriptorLength, data + candidate * descriptorLength, descriptorLength) == 0) {
                    accepted = false;
                    break;
                }
            if (accepted) centres.push_back(candidate);
        }
        if (!accepted) return false;
    }
    return true;
}

// A node that is small enough or has too few distinct rows returns here with childCount 0, which
// marks it as a leaf. Otherwise each centre lies at distance 0 from itself alone among the
// centres, so no child is empty and each is smaller than its parent, which ends the recursion.
void HCTree::cluster(uint64_t node, std::minstd_rand& random, DistanceKernel kernel) {
    if (nodes[node].count < static_cast<uint64_t>(leafSize)) return;
    std::vector<uint64_t> centres;
    if (!chooseCentres(node, centres, random)) return;
    const uint64_t start = nodes[node].start, count = nodes[node].count;
    std::vector<int32_t> assignment(count);
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* row = data + static_cast<uint64_t>(indices[start + k]) * descriptorLength;
        uint32_t best = UINT32_MAX;
        int32_t which = 0;
        for (size_t c = 0; c < centres.size(); ++c) {
            const uint32_t d = distance(row, centres[c], kernel);
            // The strict comparison gives a tie to the centre drawn first.
            if (d < best) {
                best = d;
                which = static_cast<int32_t>(c);
            }
        }
        assignment[k] = which;
    }
    const uint64_t first = nodes.size();
    // All the children are appended before any of them is split, so siblings stay adjacent and
    // firstChild plus an offset reaches them. Growing the vector can move the nodes, so no
    // reference to one may be held across it.
    nodes.resize(first + centres.size());
    nodes[node].firstChild = first;
    nodes[node].childCount = centres.size();
    uint64_t cursor = 0;
    for (size_t c = 0; c < centres.size(); ++c) {
        const uint64_t begin = cursor;
        // Moves the rows of child c to the front of the unsorted part. Assignments 1, 0, 1, 0
        // become 0, 0, 1, 1, giving child 0 the range 0 .. 1 and child 1 the range 2 .. 3. The
        // later recursion reorders rows only within its own range.
        for (uint64_t k = cursor; k < count; ++k) {
            if (assignment[k] != static_cast<int32_t>(c)) continue;
            std::swap(indices[start + k], indices[start + cursor]);
            std::swap(assignment[k], assignment[cursor]);
            ++cursor;
        }
        Node& child = nodes[first + c];
        child = Node{centres[c], start + begin, cursor - begin, 0, 0};
        cluster(first + c, random, kernel);
    }
}

void HCTree::search(const uint8_t* query, NeighbourPair<uint32_t>& pair, int32_t checksLimit, Heap& heap,
                    VisitedMarks& visited, DistanceKernel kernel) const {
    pair.reset();
    heap.clear();
    // Marks start at 0 and the first query uses generation 1, so fresh marks count as unseen.
    ++visited.generation;
    int32_t checks = 0;
    const uint64_t nodeCount = nodes.size();
    auto descend = [&](uint64_t n) {
        uint32_t distances[32];
        while (nodes[n].childCount != 0) {
            const Node& nd = nodes[n];
            const uint64_t children = std::min<uint64_t>(nd.childCount, 32);
            uint64_t nearest = nd.firstChild;
            for (uint64_t c = 0; c < children; ++c) {
                const uint64_t child = nd.firstChild + c;
                if (child >= nodeCount) throwAssertionError<memory_failure>("Out of range node index", 198, child, nodeCount);
                distances[c] = distance(query, nodes[child].pivot, kernel);
                if (distances[c] < distances[nearest - nd.firstChild]) nearest = child;
            }
            // The branches not taken are queued with their pivot distance, so that the closest can
            // be resumed later, whichever tree it belongs to.
            for (uint64_t c = 0; c < children; ++c)
                if (nd.firstChild + c != nearest) heap.push(distances[c], nd.firstChild + c);
            n = nearest;
        }
        const Node& leaf = nodes[n];
        for (uint64_t k = 0; k < leaf.count; ++k) {
            const int32_t p = indices[leaf.start + k];
            if (p < 0 || p >= pointCount)
                throwAssertionError<memory_failure>("Out of range point index", 217, static_cast<uint64_t>(int64_t(p)),
                                                    static_cast<uint64_t>(pointCount));
            int32_t& mark = visited.marks[static_cast<size_t>(p)];
            // A row occurs once in every tree but is scored and counted only the first time.
            if (mark == visited.generation) continue;
            mark = visited.generation;
            const uint32_t d = distance(query, static_cast<uint64_t>(p), kernel);
            ++checks;
            ++pair.candidates;
            pair.offer(p, d);
        }
    };
    for (int32_t t = 0; t < treeCount && static_cast<uint64_t>(t) < nodeCount; ++t)
        if (checks < checksLimit) descend(static_cast<uint64_t>(t));
    // The limit is tested only between descents, so the last leaf is scanned to its end and may
    // exceed it. Distances to pivots do not count.
    while (!heap.empty() && checks < checksLimit) {
        const Heap::Entry e = heap.pop();
        if (e.node >= nodeCount) throwAssertionError<memory_failure>("Out of range node index", 181, e.node, nodeCount);
        descend(e.node);
    }
}

bool HCTree::match(const uint8_t* queries, int stride, int count, int* matches, bool parallel) {
    const DistanceKernel kernel = hammingKernel();
    const uint64_t step = static_cast<uint64_t>(stride);
    struct Scratch {
        Heap heap;
        VisitedMarks visited;
    };
    treeQueryLoop(
        count, parallel, true,
        [this] {
            Scratch s;
            s.visited.marks.assign(static_cast<size_t>(pointCount), 0);
            return s;
        },
        [&](int i, Scratch& s) {
            NeighbourPair<uint32_t> pair;
            search(queries + uint64_t(i) * step, pair, maxChecks, s.heap, s.visited, kernel);
            // A match needs a second neighbour and best < ratio * second. With ratio 0.8 and a
            // second distance of 40, a best of 30 passes and 33 gives -1; two distances of 0 also
            // give -1.
            matches[i] = pair.second >= 0 && static_cast<float>(pair.second_distance) * ratio >
                                                 static_cast<float>(pair.best_distance)
                             ? pair.best
                             : -1;
        });
    return true;
}

}  // namespace feat
