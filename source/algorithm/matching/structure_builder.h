#pragma once

// Camera alignment from tie points: which objects go into which bundle adjustment block, in which order the
// blocks are aligned and merged, and with which parameters. Method 1 aligns everything in one block; method 2
// (what the camera alignment task uses) aligns camera groups as blocks of their own and merges the blocks by
// robust relative transforms.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/chunk_loader.h"

class Chunk;
class ProgressCallback;

// (object type, key): 6 a camera, 22 a laser scan.
using AlignmentObject = std::pair<int32_t, int32_t>;
using AlignmentObjects = std::set<AlignmentObject>;
// (a, b) with a < b -> shared tie point tracks and markers.
using MatchCounts = SFM::CandidatePairs;
using CameraBlock = std::shared_ptr<SFM::Block>;

struct BlockPlacement {
    uint32_t block = 0;
    matrix4x4<double> transform = matrix4x4<double>::identity();
};
// Root first, with the identity.
using MergingGroup = std::vector<BlockPlacement>;

struct StructureBuilder {
    int32_t method = 2;
    float filter_threshold = 0.004f;
    float model_threshold = 0.002f;
    float filter_threshold_3d = 10.0f;
    float model_threshold_3d = 5.0f;
    float angle_threshold = 2.0f;  // degrees
    float sigma_threshold = 3.0f;
    float sigma_threshold_3d = 2.0f;
    int32_t match_level = 10;
    float inaccurate_threshold = 0.0001f;
    float probability = 0.99f;
    int32_t min_image = 2;
    bool filter_sigma = true;
    bool adaptive_fitting = false;
    bool exclude_corners = false;
    bool create_components = true;

    // Result of the last build: cameras of the object set that it left unaligned.
    uint64_t unalignedCameras = 0;

    SFM::Params blockParams() const;
    void setDefaultFlags();
    // Recomputes the coordinates of all tie points of the chunk from its current cameras; cameras stay.
    void triangulateTiePoints(Chunk& chunk, const ProgressCallback& progress) const;

    bool buildIncremental(Chunk& chunk, const AlignmentObjects& objects, const ProgressCallback& progress);
    bool buildHierarchical(Chunk& chunk, const AlignmentObjects& objects, const ProgressCallback& progress);

    // Steps after the grouping: one block per group, merging passes, the final merge.
    bool alignGroups(Chunk& chunk, const std::vector<AlignmentObjects>& groups, const MatchCounts& counts,
                     const ProgressCallback& progress);

    void countMatches(Chunk& chunk, const AlignmentObjects& objects, MatchCounts& counts) const;
    void selectGroups(Chunk& chunk, const AlignmentObjects& objects, const MatchCounts& counts,
                      std::vector<AlignmentObjects>& groups) const;
    void selectMergingGroups(const std::vector<CameraBlock>& blocks, std::vector<MergingGroup>& groups,
                             const SFM::Params& params) const;
    bool mergeBlocks(Chunk& chunk, std::vector<CameraBlock>& blocks, const SFM::Params& params, bool createComponents,
                     const ProgressCallback& progress) const;
};

// "Estimating camera locations..."; "Invalid alignment method" for a method other than 1 and 2. True when an
// alignment was written into the chunk. Cameras of the set left unaligned are counted in the builder and
// reported in one warning line.
bool estimateCameraLocations(StructureBuilder& builder, Chunk& chunk, const AlignmentObjects& objects,
                             const ProgressCallback& progress);

// Every regular camera of the chunk (filter 64) as (6, key).
AlignmentObjects chunkCameraObjects(Chunk& chunk);

// Fresh block: the objects, no alignment taken over when nothing of the set is aligned yet, the tie points,
// then the alignment. Returns what the alignment returned.
bool prepareAndAlignBlock(SFM::Block& block, Chunk& chunk, const AlignmentObjects& objects, const SFM::Params& params,
                          const ProgressCallback& progress);

bool isObjectAligned(const AlignmentObject& object, Chunk& chunk);
// Some enabled regular camera of the chunk is aligned already (in any component).
bool hasRelativeAlignment(Chunk& chunk);
bool isFreshStart(Chunk& chunk, const AlignmentObjects& objects);
// Aligned cameras of a component of the block.
uint64_t componentCameraCount(const SFM::Block& block, uint32_t component);
// Rescales the group so that the camera-count-weighted mean scale of its placements is 1.
void normalizeGroupScale(const std::vector<CameraBlock>& blocks, MergingGroup& group);
// Common points of every block pair not in the map yet, counted in parallel.
void countBlockMatches(const std::vector<CameraBlock>& blocks, std::map<std::pair<uint32_t, uint32_t>, uint64_t>& counts);
