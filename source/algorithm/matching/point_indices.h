#pragma once

// Tracks from pairwise matches: every matched observation (photo, keypoint) is a node, every match an edge,
// and each connected component becomes one point.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "algorithm/features/keypoint_matches.h"

struct PhotoTracks {
    uint64_t keypointCount = 0;
    // (point index, keypoint index), ascending keypoint index.
    std::vector<std::pair<uint32_t, uint32_t>> points;
};

using PhotoTrackMap = std::map<uint64_t, PhotoTracks>;

// Clears and refills the map; returns the number of points. Points are numbered in the order their first
// observation appears in the match lists. Assertion "93525863" (line 548) for a photo whose recorded
// keypoint count is below an index its matches use.
uint64_t assignPointIndices(const std::vector<std::shared_ptr<KeypointMatches>>& matchSets, PhotoTrackMap& tracks);
