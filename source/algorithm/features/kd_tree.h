#pragma once

// Approximate nearest neighbours of float descriptors in one balanced KD-tree: every node splits at the
// median of its dimension of largest variance; a best-bin-first search keeps the two nearest under the
// squared Euclidean distance and stops after a fixed number of leaves.

#include <cstdint>
#include <vector>

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/descriptor_matcher.h"

namespace feat {

class KDTree : public abstract_matcher {
public:
    struct Node {
        int32_t count = 0;
        int32_t splitDimension = 0;
        float lower = 0;
        float upper = 0;
        float splitValue = 0;
        int32_t start = 0;  // position in the build permutation; in a leaf, after the build, the train row
        int32_t left = 0;
        int32_t right = 0;
    };

    using Heap = BranchHeap<float, int32_t>;

    // False, changing nothing, for a dimension or count below 1 or no data.
    bool buildIndex(const float* descriptors, int dim, int count, bool parallel) override;
    bool match(const float* queries, int stride, int count, int* matches, bool parallel) override;

    // Neighbours found (0, 1 or 2); -1 without data.
    int search(const float* query, NeighbourPair<float>& pair, int32_t checks, Heap& heap, DistanceKernel kernel) const;

    int32_t maxChecks = 100;
    float ratio = 0.49f;  // on squared distances
    std::vector<Node> nodes;
    int32_t nodeCounter = 0;
    const float* data = nullptr;
    int32_t dimension = 0;
    int32_t pointCount = 0;

private:
    int32_t layout(int32_t count);
    void splitNode(Node& node, std::vector<int32_t>& permutation, std::vector<float>& keys, std::vector<int32_t>& order,
                   float* scratch);
    void computeBounds(int32_t node, std::vector<float>& lower, std::vector<float>& upper,
                       const std::vector<int32_t>& permutation);
};

}  // namespace feat
