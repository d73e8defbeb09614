#pragma once

// Whole-block operations of partitioned and hierarchical alignment: appending and merging blocks, folding and
// resetting components, joining component groups and splitting components, aligning two blocks to each other,
// the calibration agreement test, and image and camera overlap counts.

#include "algorithm/sfm/block.h"
#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace SFM {

// Appends the other block's components, images, sensors, cameras, stations and antennas, carried into this
// block's coordinates by transform (other to this).
void appendBlock(Block& block, const Block& other, const matrix4x4<double>& transform);
// appendBlock, then renumbers the appended id indices so that equal chunk ids share one entry.
void mergeBlock(Block& block, const Block& other, const matrix4x4<double>& transform);
// Folds every component into the first (a locked later one lends its transform); component keys stay unique.
void mergeComponents(Block& block);
// Every camera unaligned in one neutral component, every station unpositioned.
void resetComponents(Block& block);
// Keys that occur more than once keep only their first occurrence; the others become -1.
void uniqueComponentKeys(Block& block);
// Sensor copies of a followed by b with id indices renumbered so that equal chunk ids share one number.
std::vector<Sensor> concatSensors(const Block& a, const Block& b);

// Component index -> similarity into the group's common frame.
using ComponentGroupTransforms = std::map<uint32_t, matrix4x4<double>>;
void joinComponentGroups(Block& block, const Params& params, const std::vector<ComponentGroupTransforms>& groups);
void splitComponents(Block& block, const Params& params, const std::set<int32_t>& cameras);

// Control points and tie points that both blocks hold with a position.
uint64_t countCommon(const Block& block, const Block& other);
// Whether the focal lengths each block found stay within a factor of two of their common calibration.
bool calibrationsAgree(const Block& block, const Block& other);
// The similarity (other to this block) from common control and tie points; the number of inliers, 0 on failure.
uint64_t alignGroup(const Block& block, const Block& other, matrix4x4<double>& transform, const Params& params,
                    bool estimateScale);
uint64_t alignGroupPoints(matrix4x4<double>& transform, const std::vector<vector3<double>>& a,
                          const std::vector<vector3<double>>& b, const std::vector<double>& thresholds,
                          uint64_t controlPairs, bool estimateScale, const Params& params);

// (first, second) with first < second -> number of common observations.
using OverlapMap = std::map<std::pair<uint32_t, uint32_t>, int64_t>;
// Image pairs with at least 5 common valid points and control points (3 when either sensor has depth).
void imagePairOverlaps(const Block& block, OverlapMap& result);
// The image pair counts summed per pair of distinct cameras, added to the map's values.
void cameraPairOverlaps(const Block& block, OverlapMap& result);

}  // namespace SFM
