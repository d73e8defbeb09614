#pragma once

// The AlignCameras task ("Align Photos"): camera poses, calibrations and tie point coordinates of a chunk from
// the matches photo matching left in it. It runs in this process, or, in a saved project with "subdivide_task"
// on, as a chain of stages that share a task folder "align[.N]" beside the chunk's data; the "cleanup" stage
// removes that folder also after a failed stage.
//
// A failed or cancelled alignment leaves the chunk as it was: the resets it makes before the engine runs are
// put back.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "document/object_key.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class CameraBase;
class Chunk;

// (object type, key): 6 a camera, 22 the point cloud of a laser scan.
using AlignmentSelection = std::set<std::pair<std::int32_t, std::int32_t>>;

class TaskAlignCameras : public AbstractTask {
public:
    const TaskAlignCamerasParams& params() const override { return params_; }
    TaskAlignCamerasParams& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override;
    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override;
    using AbstractTask::process;

    std::shared_ptr<TaskAlignCameras> clone() const { return std::make_shared<TaskAlignCameras>(*this); }

    void alignLocally(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    void resetAlignment(const std::shared_ptr<Chunk>& chunk) const;
    bool removesDepthMaps(const std::shared_ptr<Chunk>& chunk) const;
    AlignmentSelection selectObjects(const std::shared_ptr<Chunk>& chunk) const;
    // Removes the task folder; a folder that is not an "align" folder beside the chunk's data is refused.
    void cleanup(const std::shared_ptr<Chunk>& chunk) const;

private:
    void startChain(const std::shared_ptr<Chunk>& chunk);
    // The task folder of a stage, checked before the stage changes anything.
    std::string checkedTaskFolder(const std::shared_ptr<Chunk>& chunk) const;
    void storeTaskMeta(const std::shared_ptr<Chunk>& chunk) const;

    TaskAlignCamerasParams params_;
};

// The folder that holds the chunk's data: the parent of the chunk's path; empty for an unsaved project.
std::string chunkDataFolder(const std::shared_ptr<Chunk>& chunk);

// The smallest of min_image and the number of enabled regular rig masters; enabled laser scans limit it only
// in a chunk that has them.
std::int32_t limitMinImage(const std::shared_ptr<Chunk>& chunk, std::int32_t minImage);

// Clears the adjusted values of the sensors that no aligned selected camera uses.
void resetUnusedSensors(const std::shared_ptr<Chunk>& chunk, const AlignmentSelection& selection);

// Places the unaligned cameras of the map on their reference positions (and rotations, or a heading estimated
// from their neighbours in their camera group); an unscaled chunk first gets a transform at the mean reference
// position.
void alignCamerasByReference(const std::shared_ptr<Chunk>& chunk,
                             const std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess>& cameras);
