#pragma once

// Approximate nearest neighbours of float descriptors in a forest of randomized KD-trees: each tree is built
// over its own random order of the train rows and splits every node at the mean of a dimension drawn among the
// five of largest spread. A query explores all trees together, best branch first, evaluates a bounded number of
// distinct rows and keeps the two nearest.

#include <cstdint>
#include <random>
#include <vector>

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/descriptor_matcher.h"

namespace feat {

class RKDTree : public abstract_matcher {
public:
    struct Node {
        int32_t feature = 0;  // split dimension, or the train row of a leaf
        float splitValue = 0;
        int32_t left = -1;
        int32_t right = -1;
    };

    using Heap = BranchHeap<float, int32_t>;

    // The trees draw from generators seeded from `seed` and their index, so that one input always gives one
    // forest, whatever the number of threads. False for a dimension or count below 1 or no data.
    bool buildIndex(const float* descriptors, int dim, int count, bool parallel) override;
    bool match(const float* queries, int stride, int count, int* matches, bool parallel) override;

    void prepare(const float* descriptors, int32_t dim, int32_t count, int32_t trees);
    void buildTree(int32_t tree);
    int search(const float* query, NeighbourPair<float>& pair, int32_t checks, Heap& heap, std::vector<int32_t>& marks,
               int32_t stamp, DistanceKernel kernel) const;

    int32_t treeCount = 8;
    int32_t maxChecks = 100;
    float ratio = 0.49f;  // on squared distances
    uint32_t seed = 1;
    const float* data = nullptr;
    int32_t pointCount = 0;
    int32_t dimension = 0;
    std::vector<Node> nodes;
    std::vector<int32_t> roots;
    std::vector<int32_t> counters;
};

}  // namespace feat
