#pragma once

// Alignment of chunks to a reference chunk: by the cameras the chunks share (same label), registered by the
// part aligner of the bundle adjustment library. The result is the new chunk matrix of every chunk that could
// be placed; the task applies them.

#include <map>
#include <memory>
#include <vector>

#include "document/object_key.h"
#include "geom/matrix.h"

class Chunk;

struct ChunkAlignmentRequest {
    std::shared_ptr<Chunk> reference;
    bool fitScale = true;
    // Chunk key -> new chunk matrix (row-major).
    std::map<int, matrix4x4<double>> transforms;
};

// The position of the reference chunk in the list (its last occurrence), 0 when it is not in the list.
std::size_t referenceIndex(const ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks);

void alignChunksByCameras(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks);
// Needs the marker position estimate, which is not available yet: refuses with
// "Marker based chunk alignment is not supported yet".
void alignChunksByMarkers(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks,
                          const KeySet& markers);
