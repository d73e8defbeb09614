#pragma once

// Alignment of chunks to a reference chunk: by tie points matched across the chunks (a bundle adjustment block
// per chunk, merged one by one into the reference chunk's), or by the markers or the cameras the chunks share
// (same label), registered by the part aligner of the bundle adjustment library. The result is the new chunk
// matrix of every chunk that could be placed; the task applies them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "document/object_key.h"
#include "geom/matrix.h"

class Chunk;
class ProgressCallback;

struct ChunkAlignmentRequest {
    // Matching settings of the tie point method.
    int32_t keypointLimit = 0;
    int32_t keypointLimit3d = 0;
    int32_t ntrees = 0;
    int32_t neighbourChecks = 200;
    int32_t downscale = 1;
    int32_t downscale3d = 1;
    float blobThreshold = 0.03f;
    bool filterMask = false;
    bool maskTiePoints = false;
    bool genericPreselection = false;
    bool binaryFeatures = true;
    // Bundle adjustment thresholds of the tie point method: pixel filter and model thresholds, their laser
    // scan counterparts, the triangulation angle (degrees), the minimum inlier count, the RANSAC confidence
    // and the minimum observations of a point.
    float filterThreshold = 0.004f;
    float modelThreshold = 0.002f;
    float filterThreshold3d = 10.0f;
    float modelThreshold3d = 5.0f;
    float angleThreshold = 2.0f;
    int32_t minInliers = 10;
    float probability = 0.99f;
    int32_t minImage = 2;

    std::shared_ptr<Chunk> reference;
    bool fitScale = true;
    // Chunk key -> new chunk matrix (row-major).
    std::map<int, matrix4x4<double>> transforms;
};

// The position of the reference chunk in the list (its last occurrence), 0 when it is not in the list.
std::size_t referenceIndex(const ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks);

void alignChunksByCameras(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks);
// Markers of one label in the same frame index are one point; markers located only as a direction are left
// out. Positions come from the document's marker position estimate.
void alignChunksByMarkers(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks,
                          const KeySet& markers);

// What appending one chunk to another made: new camera key -> source camera key, and (object type, new key,
// source key) of every asset copied.
struct ChunkAppendResult {
    std::map<int32_t, int32_t> cameras;
    struct Asset {
        int32_t type = 0;
        int32_t key = 0;
        int32_t sourceKey = 0;
    };
    std::vector<Asset> assets;
};
// Appends the source chunk to the target with an identity placement: sensors, cameras with their photos and
// masks, frames and laser scans; no depth maps, point clouds, models, tiled models, elevations or orthomosaics,
// and neither markers, tie points nor default assets. Chunk merging lives above this library, so the layer that
// owns it installs the function.
using ChunkAppender = std::function<void(Chunk& target, Chunk& source, ChunkAppendResult& result)>;
// An empty function removes it.
void setChunkAppender(ChunkAppender appender);

// Per source chunk: key in the merged chunk -> key in the source chunk (cameras type 6, laser scans 22).
using AlignmentKeyMap = std::map<ObjectKey, ObjectKey>;

// The chunks appended one after the other to a new chunk of no document; the key maps are remade, one per
// chunk. std::runtime_error "Chunk merging is not available" without an installed appender.
std::shared_ptr<Chunk> mergeForAlignment(const ChunkAlignmentRequest& request,
                                         const std::vector<std::shared_ptr<Chunk>>& chunks,
                                         std::vector<AlignmentKeyMap>& keyMaps);

// Matches the photos of every chunk with those of the other chunks (never within a chunk) in a temporary
// merged chunk, builds one block per chunk from its cameras and the new tie points, and merges the blocks into
// the reference chunk's block one by one. Chunks that no merge reached get no transform.
void alignChunksByTiePoints(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks,
                            const ProgressCallback& progress);
