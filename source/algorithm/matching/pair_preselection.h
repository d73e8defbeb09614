#pragma once

// Candidate pairs of a matching run: all pairs, user pairs, reference preselection (camera locations,
// estimated viewed points or capture order), removal of already matched pairs, the pair lists the matching
// stages work through, and the choice of pairs from coarse preselection matches.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "algorithm/features/keypoint_matches.h"
#include "algorithm/matching/matching_settings.h"
#include "algorithm/matching/matching_types.h"

class Camera;
class Frame;

// The camera of every camera item, empty slots for other items; "Null camera" for a missing camera.
std::vector<std::shared_ptr<Camera>> camerasOfItems(const Frame& frame, const std::vector<MatchItem>& items);

void allPairs(const MatchingSettings& settings, const std::vector<MatchItem>& items, SortedVector& store);
// Pairs of camera keys; pairs naming a key that is no camera item are dropped.
void userPairs(const std::vector<MatchItem>& items, const std::set<std::pair<int32_t, int32_t>>& keys,
               SortedVector& store);

enum ReferencePreselectionMode : int32_t {
    ReferencePreselectionSource = 0,
    ReferencePreselectionEstimated = 1,
    ReferencePreselectionSequential = 2,
};

// Each item paired with its `neighbours` nearest items of the same layer (by position of the rig master),
// items without position with every item of their type in the layer, plus the cross-layer pairs of rigs.
void referencePreselection(const Frame& frame, const std::vector<MatchItem>& items, SortedVector& store,
                           int32_t mode, int32_t neighbours);
// The positions the modes give (has-position flags in `known`), for the pairing above and for tests.
std::vector<std::array<double, 3>> referencePositions(const Frame& frame, const std::vector<MatchItem>& items,
                                                      int32_t mode, std::vector<uint8_t>& known);

// Whether two aligned cameras can see a common volume: rays through a grid of each camera's pixels, followed
// over depths from 1/16 to 4096 times the distance of the centres, reach the other camera's image.
bool frustumsIntersect(const Camera& a, const Camera& b);
// Erases pairs with a laser scan and pairs of aligned cameras whose frustums do not meet; prints
// "found N frustum intersections".
void frustumFilter(const Frame& frame, const std::vector<MatchItem>& items, SortedVector& store);

// Erases the pairs whose two items already have projections in the frame's tie points.
void markMatchedPairs(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                      SortedVector& store);
// The store's live pairs whose items share a layer (or either has none).
void sameLayerPairs(const Frame& frame, const std::vector<MatchItem>& items, const SortedVector& store,
                    std::vector<ItemPair>& list);
// Appends the store's live pairs between different layers of one rig.
void appendRigPairs(const Frame& frame, const std::vector<MatchItem>& items, const SortedVector& store,
                    std::vector<ItemPair>& list);

// Pairs with at least `minimum` valid coarse matches; with `skeleton` only a skeleton of maximum spanning
// forests over the matches the skeleton does not connect yet (at most 20 passes).
void selectPreselectedPairs(const std::vector<std::shared_ptr<KeypointMatches>>& matches, std::vector<ItemPair>& pairs,
                            int64_t minimum, bool skeleton);

// Seconds since 1970 of "Exif/DateTimeOriginal" (else "Exif/DateTime") in "%Y:%m:%d %H:%M:%S"; 0 when absent
// or unreadable.
double photoCaptureTime(const MetaData& meta);
