#pragma once

// The parameters of keypoint matching. Plain matching uses the tree matchers; guided matching sets
// bruteForce, maxCandidates and minCandidates = maxCandidates / 2.

#include <cstdint>

struct KeypointMatcherParams {
    int32_t trees = 0;      // > 0: randomized KD-forest of that many trees, else one balanced KD-tree
    int32_t checks = 200;   // search budget of the float tree matchers
    float ratio = 0.7f;     // nearest to second nearest, float descriptors
    float ratio3d = 0.95f;  // the same for keypoints of point clouds
    float hammingRatio = 0.8f;
    int32_t minCandidates = 0;  // least number of compared rows for the brute-force matchers
    bool bruteForce = false;
    uint64_t maxCandidates = 0;  // the candidates guided matching sizes its search radius for
};
