#pragma once

// One whole matching job in one process: settings completed from the frame, detection for the items without
// keypoints, optional generic preselection, matching, and tie point generation. `matchPhotos` adds the pair
// preselection flow of the photo matching task in front and installs the result in the frame only once the
// run has completed.

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "algorithm/matching/keypoint_store.h"
#include "algorithm/matching/matching_settings.h"
#include "algorithm/matching/matching_types.h"
#include "document/object_key.h"

class Frame;
class ProgressCallback;
class TiePoints;

// The items whose part 0 keypoints no block holds.
std::set<uint64_t> itemsWithoutKeypoints(const MatchingSettings& settings, const KeypointStore& store,
                                         const std::vector<MatchItem>& items);

// "Not enough items" unless one type has two items; permanent_error "Incompatible keypoints" when keypoints
// must be detected next to keypoints of another descriptor format. Returns the frame's tie points with the new
// ones merged in (a copy: the frame is not changed), or the new ones when the frame had none.
std::shared_ptr<TiePoints> runMatching(MatchingSettings& settings, Frame& frame, const std::vector<MatchItem>& items,
                                       const SortedVector& store, const ProgressCallback& progress);

// The photo matching task's choices of candidate pairs.
struct PairPreselection {
    // Camera key pairs; when not empty they are the only candidates.
    std::set<std::pair<int32_t, int32_t>> userPairs;
    bool reference = true;
    int32_t referenceMode = 0;
    int32_t referenceNeighbors = 48;
    bool knownOrientation = false;
};

// Fills the store: user pairs, else reference preselection or all pairs without the pairs matched already.
void preselectPairs(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                    const PairPreselection& preselection, SortedVector& store);

// The camera items of the frame's cameras with a photo, in frame order; only those of `keys` when given.
std::vector<MatchItem> cameraItems(const Frame& frame, const KeySet* keys = nullptr);

// The photo matching job of a frame: preselection, runMatching, and the result installed as the frame's tie
// points. A failure or cancellation leaves the frame's tie points as they were.
std::shared_ptr<TiePoints> matchPhotos(const std::shared_ptr<Frame>& frame, MatchingSettings& settings,
                                       const std::vector<MatchItem>& items, const PairPreselection& preselection,
                                       const ProgressCallback& progress);
