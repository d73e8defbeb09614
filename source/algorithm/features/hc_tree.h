#pragma once

// Approximate nearest neighbours of binary descriptors: a forest of hierarchical clustering trees over the
// Hamming distance. Each tree splits its points recursively around randomly chosen centre points; a query
// descends every tree, keeps the branches it did not take in a priority queue and explores them best first
// until a budget of distance evaluations is spent.

#include <cstdint>
#include <random>
#include <vector>

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/descriptor_matcher.h"

namespace feat {

class HCTree : public abstract_matcher {
public:
    struct Node {
        uint64_t pivot = 0;
        uint64_t start = 0;
        uint64_t count = 0;
        uint64_t firstChild = 0;
        uint64_t childCount = 0;
    };

    // Generation-stamped visited marks: a row counts as seen in the current query when its mark equals the
    // generation, so the marks are never cleared between queries.
    struct VisitedMarks {
        std::vector<int32_t> marks;
        int32_t generation = 0;
    };

    using Heap = BranchHeap<uint32_t, uint64_t>;

    bool buildIndex(const uint8_t* descriptors, int bytes, int count, bool parallel) override;
    bool match(const uint8_t* queries, int stride, int count, int* matches, bool parallel) override;

    // Throws std::runtime_error "Branching factor out of range" outside 2 .. 32. The centres are drawn from a
    // generator seeded with `seed`, so that one input always gives one forest.
    void build(const uint8_t* descriptors, uint64_t length, int64_t count, int32_t trees, int32_t branching,
               int32_t leafSize, uint32_t seed = 1);
    void search(const uint8_t* query, NeighbourPair<uint32_t>& pair, int32_t maxChecks, Heap& heap,
                VisitedMarks& visited, DistanceKernel kernel) const;

    int32_t maxChecks = 0;
    float ratio = 0;
    int32_t branching = 4;
    int32_t treeCount = 8;
    int32_t leafSize = 200;
    int64_t pointCount = 0;
    uint64_t descriptorLength = 0;
    const uint8_t* data = nullptr;
    std::vector<int32_t> indices;
    std::vector<Node> nodes;

private:
    void cluster(uint64_t node, std::minstd_rand& random, DistanceKernel kernel);
    bool chooseCentres(uint64_t node, std::vector<uint64_t>& centres, std::minstd_rand& random) const;
    uint32_t distance(const uint8_t* query, uint64_t row, DistanceKernel kernel) const {
        return hammingDistance(query, data + row * descriptorLength, descriptorLength, kernel);
    }
};

// rand()-style draw in 0 .. k-1 from a generator: the value times 2^-31 times k, truncated.
inline uint64_t randomIndex(std::minstd_rand& random, uint64_t k) {
    return static_cast<uint64_t>(static_cast<double>(random()) * 4.656612873077393e-10 * static_cast<double>(k));
}

}  // namespace feat
