#pragma once

// Filters of photo matches. A filter never deletes: it marks a rejected match by replacing both indices with
// their complement (-1 - index), and the caller compacts the list afterwards.

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithm/features/keypoint_matches.h"
#include "algorithm/matching/matching_settings.h"
#include "algorithm/matching/matching_types.h"
#include "camera/calibration.h"
#include "geom/vector.h"

class Frame;
class Keypoints;
class ProgressCallback;

// Checks every pair record against the keypoint sets (assertions "43177320", "43177321", "43177322"), then
// runs the neighbourhood filter, or the epipolar one with essentialMatrixFilter. Laser scan runs are refused
// ("Matching of laser scans is not supported yet").
void applyMatchFilter(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                      const std::vector<std::shared_ptr<Keypoints>>& keypoints, KeypointMatches& matches,
                      const ProgressCallback& progress);

// Keeps a match when at least 3 of its neighbours in the first photo are also its neighbours in the second
// (the 5 nearest within twice the median 5th-neighbour distance, and up to the 10 nearest within 5 % of the
// image side).
void filterMatchesNeighbourhood(const std::vector<MatchItem>& items,
                                const std::vector<std::shared_ptr<Keypoints>>& keypoints, KeypointMatches& matches,
                                const ProgressCallback& progress);
// The relative orientation test of every camera pair.
void filterMatchesEpipolar(const Frame& frame, const std::vector<MatchItem>& items,
                           const std::vector<std::shared_ptr<Keypoints>>& keypoints, KeypointMatches& matches,
                           const ProgressCallback& progress);

// Inlier count of an essential matrix fitted to the unprojected points (0: the pair failed); flags get 1 for
// inliers. Frame cameras are refined in pixels and reclassified against the epipolar lines.
uint64_t verifyPairGeometry(const std::vector<vector2<double>>& points1, const std::vector<vector2<double>>& points2,
                            const Calibration& calibration1, const Calibration& calibration2,
                            std::vector<uint8_t>& flags, float threshold);

inline void rejectMatch(PointMatch& m) {
    if (m.point1 >= 0) m.point1 = -1 - m.point1;
    if (m.point2 >= 0) m.point2 = -1 - m.point2;
}
