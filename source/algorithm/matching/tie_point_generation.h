#pragma once

// The last stage of a matching run: tracks from the matches, one projection set per photo, mean keypoint
// colours per track, then validation, sorting, optional stationary track removal and thinning.

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithm/features/keypoint_matches.h"
#include "algorithm/matching/keypoint_store.h"
#include "algorithm/matching/matching_settings.h"
#include "algorithm/matching/matching_types.h"
#include "algorithm/matching/point_indices.h"

class Frame;
class TiePoints;
class any_image;

using MatchSets = std::vector<std::shared_ptr<KeypointMatches>>;

// The new tie points merged into a copy of the frame's own (or the new ones alone when the frame has none),
// holding the store's keypoint blocks. The frame itself is not changed: its caller installs the result.
std::shared_ptr<TiePoints> buildTiePoints(const MatchingSettings& settings, const Frame& frame,
                                          const KeypointStore& store, const std::vector<MatchItem>& items,
                                          const MatchSets& matches);
std::shared_ptr<TiePoints> generateTiePoints(const MatchingSettings& settings, const Frame& frame,
                                             const KeypointStore& store, const std::vector<MatchItem>& items,
                                             const MatchSets& matches);
std::shared_ptr<TiePoints> generatePairTiePoints(const MatchingSettings& settings, const Frame& frame,
                                                 const KeypointStore& store, const std::vector<MatchItem>& items,
                                                 const MatchSets& matches);
void finishTiePoints(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                     std::shared_ptr<TiePoints>& tiePoints);

void buildPhotoProjections(const MatchingSettings& settings, TiePoints& tiePoints, const Keypoints& keypoints,
                           const PhotoTracks& entry, const MatchItem& item);
// Sums of the colour channels and, last, the count per track (channel count + 1 floats per track).
void accumulateRowColors(const MatchingSettings& settings, any_image& row,
                         const std::vector<std::pair<uint32_t, uint32_t>>& samples, std::vector<float>& sums);
void setTrackColors(const MatchingSettings& settings, TiePoints& tiePoints, const std::vector<float>& sums);

// Tracks chosen so that every photo keeps about `limit` tie points spread over an e x e grid; the input is
// not changed. Null when the asset has no tracks.
std::shared_ptr<TiePoints> thinTiePoints(const Frame& frame, const std::shared_ptr<TiePoints>& tiePoints,
                                         uint64_t limit);

// Removes tracks that stay at the same film position across photos (markings on the lens or the sensor).
void removeStationaryTracks(const Frame& frame, const std::vector<MatchItem>& items, TiePoints& tiePoints);
