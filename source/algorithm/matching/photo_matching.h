#pragma once

// The two working stages of a matching run: keypoint detection into keypoint blocks, and matching of a pair
// list through the matcher threads into one canonical match list (pairs with first < second, once each, in
// ascending order, each pair's matches sorted and free of repeats), optionally filtered, with its indices in
// the items' full keypoint sets.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "algorithm/features/keypoint_matches.h"
#include "algorithm/matching/keypoint_store.h"
#include "algorithm/matching/matching_settings.h"
#include "algorithm/matching/matching_types.h"

class Frame;
class Keypoints;
class KeypointBlock;
class ProgressCallback;

using KeypointSets = std::vector<std::shared_ptr<Keypoints>>;
using MatchPieces = std::vector<std::shared_ptr<KeypointMatches>>;

// Detects the items' keypoints and stores part 0 sets in blockA and part 1 sets in blockB. A camera without
// photo is skipped with a warning naming it. Laser scans and depth maps are refused ("Matching of laser scans
// is not supported yet").
void detectKeypoints(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                     KeypointBlock& blockA, KeypointBlock& blockB, const ProgressCallback& progress);

// Fills the empty `out`. With preselect the part 1 sets are matched as they are (indices stay in them);
// otherwise the part 0 sets, reduced to the limits, and the indices are mapped back to the full sets.
void matchPhotoPairs(const MatchingSettings& settings, const Frame& frame, const KeypointStore& store,
                     const std::vector<MatchItem>& items, const std::vector<ItemPair>& pairs, KeypointMatches& out,
                     uint64_t minMatches, bool preselect, const ProgressCallback& progress);

void matchPlain(const MatchingSettings& settings, const KeypointSets& sets,
                const std::vector<std::vector<int32_t>>& neighbours, MatchPieces& pieces,
                const ProgressCallback& progress);
void matchGuided(const MatchingSettings& settings, const KeypointSets& full, const KeypointSets& coarse,
                 KeypointMatches& matches, uint64_t minMatches, const ProgressCallback& progress);

// Appends the canonical merge of the pieces (both match directions folded together).
void combineMatches(const MatchPieces& pieces, KeypointMatches& out, uint64_t minMatches);
// Item index -> keypoint count from the pair records; assertion "32848574" for two counts of one item.
std::map<uint64_t, uint64_t> collectKeypointCounts(const MatchPieces& pieces);
// Maps reduced-set indices back to full-set indices; "Can't remap matches: img0: A, img1: B" for a pair whose
// item has no table. Indices beyond a table are refused the same way, before anything of that pair changes.
void remapMatches(KeypointMatches& matches, const std::vector<std::vector<uint64_t>>& tables,
                  const std::map<uint64_t, uint64_t>& counts);

void buildPairNeighbours(const std::vector<ItemPair>& pairs, std::vector<std::vector<int32_t>>& neighbours);
// Assertions 1453447205 (no keypoints), 1984598357 (no camera), 2014473572 (image size differs from the
// camera's), 1746742874 (a non-photo item with an image size).
void checkKeypointsImageSize(const Frame& frame, const MatchItem& item, const std::shared_ptr<Keypoints>& keypoints,
                             int line);
// Keeps the keypoints inside the ellipse inscribed in the image.
void excludeCornerKeypoints(Keypoints& keypoints);
