#pragma once

// Exhaustive matchers: every train row is compared with the query, the two nearest are kept, and the nearest
// is accepted by the ratio test and a minimum number of compared rows. The guided forms limit the candidates
// to train points within a radius of the query position (float) or to the 3 x 3 grid cells around it (binary).

#include <vector>

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/descriptor_matcher.h"

namespace feat {

class BruteForceMatcher : public abstract_matcher {
public:
    void setRatio(float ratio) { ratio_ = ratio; }
    void setMinCandidates(int count) { minCandidates_ = count; }

    bool buildIndex(const float* descriptors, int dim, int count, bool parallel) override;
    bool match(const float* queries, int dim, int count, int* matches, bool parallel) override;
    bool buildIndexGuided(const vector2<float>* positions, const float* descriptors, int dim, int count,
                          bool parallel) override;
    bool matchGuided(const vector2<float>* positions, const float* queries, int dim, int count, int* matches,
                     float radius, bool parallel) override;

    // One query; radius 0 compares every row.
    void findNeighbors(const float* query, const vector2<float>& position, NeighbourPair<float>& pair, float radius,
                       DistanceKernel kernel) const;

private:
    bool run(const vector2<float>* positions, const float* queries, int count, int* matches, float radius,
             bool parallel) const;

    float ratio_ = 0.49f;  // on squared distances
    int minCandidates_ = 0;
    const vector2<float>* positions_ = nullptr;
    const float* descriptors_ = nullptr;
    int dim_ = 0;
    int n_ = 0;
};

class BruteForceMatcherHamming : public abstract_matcher {
public:
    void setRatio(float ratio) { ratio_ = ratio; }
    void setMinCandidates(int count) { minCandidates_ = count; }

    bool buildIndex(const uint8_t* descriptors, int bytes, int count, bool parallel) override;
    bool match(const uint8_t* queries, int bytes, int count, int* matches, bool parallel) override;
    bool buildIndexGuided(const vector2<float>* positions, const uint8_t* descriptors, int bytes, int count,
                          int gridWidth, int gridHeight, float cellSize, const std::vector<int>& cellOffsets,
                          size_t cellBase, bool parallel) override;
    bool matchGuided(const vector2<float>* positions, const uint8_t* queries, int bytes, int count, int* matches,
                     bool parallel) override;

    // One query; the grid search when a cell size is set. Throws std::runtime_error "findNeighbors: n >= n_"
    // for a cell whose rows reach beyond the set.
    void findNeighbors(const uint8_t* query, const vector2<float>& position, NeighbourPair<uint32_t>& pair,
                       DistanceKernel kernel) const;

private:
    bool run(const vector2<float>* positions, const uint8_t* queries, int count, int* matches, bool parallel) const;
    void compareRange(const uint8_t* query, uint64_t first, uint64_t end, NeighbourPair<uint32_t>& pair,
                      DistanceKernel kernel) const;

    float ratio_ = 0.8f;
    int minCandidates_ = 0;
    float cellSize_ = 0;
    const vector2<float>* positions_ = nullptr;
    const uint8_t* descriptors_ = nullptr;
    int bytes_ = 0;
    uint64_t n_ = 0;
    int gridWidth_ = 0;
    int gridHeight_ = 0;
    size_t cellBase_ = 0;
    std::vector<int> cellOffsets_;
};

}  // namespace feat
