#pragma once

// The component actions of aligned chunks, run in the calling thread without a task: the chosen cameras
// leave their components for new ones, taking their poses along.

#include <memory>

#include "core/progress_callback.h"
#include "tasks/photo/task_align_cameras.h"

class Chunk;

// items: (6, camera key) and (22, point cloud key); keys that name nothing are ignored.
void splitComponents(const std::shared_ptr<Chunk>& chunk, const AlignmentSelection& items,
                     const ProgressCallback& progress);
