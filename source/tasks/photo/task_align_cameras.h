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
#include <vector>

#include "algorithm/matching/structure_builder.h"
#include "document/object_key.h"
#include "tasks/photo/alignment_files.h"
#include "tasks/photo/alignment_snapshot.h"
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

    // The stages of the staged run; each reads what the stages before it left in the task folder.
    void initialize(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    void alignGroup(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    void update(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    void merge(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    void finalize(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);

    // The files of the task folder.
    std::string matchesPath() const;
    std::string groupsPath(std::int32_t level) const;
    std::string blockIndexPath(std::int32_t level) const;
    std::string blocksPath(std::int32_t level, std::uint64_t file) const;

private:
    // What the stages of one run in this process share: the chunk as it was before the run, put back by the
    // cleanup unless "finalize" completed. Stages run by network workers have none.
    struct ChainState {
        explicit ChainState(const std::shared_ptr<Chunk>& chunk) : snapshot(chunk) {}
        AlignmentSnapshot snapshot;
        bool complete = false;
    };

    void startChain(const std::shared_ptr<Chunk>& chunk);
    // The number of block files of a level: the camera groups at level 0, the merging groups above.
    std::uint64_t blockFileCount(std::int32_t level, std::uint64_t* entries) const;
    std::vector<CameraBlock> loadLevel(std::int32_t level, std::uint64_t files, BlockIndex* index) const;
    std::shared_ptr<TaskAlignCameras> stage(std::int32_t subtask, std::int32_t level) const;
    // The task folder of a stage, checked before the stage changes anything.
    std::string checkedTaskFolder(const std::shared_ptr<Chunk>& chunk) const;
    void storeTaskMeta(const std::shared_ptr<Chunk>& chunk) const;

    TaskAlignCamerasParams params_;
    std::shared_ptr<ChainState> chain_;
};

// The structure builder settings that the planning stages take from the task: thresholds, match level,
// min_image; the three flags keep their defaults.
void configureStructureBuilder(const TaskAlignCamerasParams& params, const std::shared_ptr<Chunk>& chunk,
                               StructureBuilder& builder);
// The bundle adjustment settings of every setting of the task, as the local run uses them.
SFM::Params sfmParamsFromTask(const TaskAlignCamerasParams& params, const std::shared_ptr<Chunk>& chunk);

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
