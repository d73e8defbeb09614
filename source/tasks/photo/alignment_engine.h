#pragma once

// The seam between the alignment task and the structure building engine: what the task hands over (its
// parameters, the selected objects, the point projection minimum) and the one call that aligns the chunk.

#include <cstdint>
#include <memory>

#include "core/progress_callback.h"
#include "tasks/photo/task_align_cameras.h"

class Chunk;
class TaskAlignCamerasParams;

struct AlignmentRequest {
    const TaskAlignCamerasParams* params = nullptr;
    AlignmentSelection selection;
    std::int32_t minImage = 0;
};

// Aligns the selected objects from the chunk's tie points and writes the poses, calibrations, components and
// tie point coordinates back; false when no alignment could be found (the chunk is then unchanged by it).
bool estimateCameraLocations(const AlignmentRequest& request, const std::shared_ptr<Chunk>& chunk,
                             const ProgressCallback& progress);

// The region of the chunk around its tie points (the 1st to 99th percentile of each axis, with a margin).
void resetRegionToTiePoints(const std::shared_ptr<Chunk>& chunk);
