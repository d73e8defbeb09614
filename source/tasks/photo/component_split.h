#pragma once

// The component actions of aligned chunks, run in the calling thread without a task: the chosen cameras leave
// their components for new ones, taking their poses along; chosen components are registered to one another
// through their shared tie points and become one.

#include <memory>
#include <set>

#include "core/progress_callback.h"
#include "tasks/photo/task_align_cameras.h"

class Chunk;

// items: (6, camera key) and (22, point cloud key); keys that name nothing are ignored.
void splitComponents(const std::shared_ptr<Chunk>& chunk, const AlignmentSelection& items,
                     const ProgressCallback& progress);

// Components are chunk component keys; with fewer than two of them nothing changes.
void mergeComponents(const std::shared_ptr<Chunk>& chunk, const std::set<Object::key_t>& components,
                     const ProgressCallback& progress);
