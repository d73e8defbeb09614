#pragma once

// The common base of the tasks that rewrite point clouds of a chunk. Each such task supplies
// processPointCloud, which turns one point cloud of a frame into a new "dense_cloud.zip" container in a
// working folder; the base runs everything around it as stages of the task, each queued by the one before as
// a copy of the task with another "subtask" value, so that the stages run alike in one process and as
// separate network jobs:
//
//   0 (chunk)  creates the entries that receive the results (unless they replace their sources), queues 1, 2
//   1 (frame)  makes one working folder per point cloud and queues 3 (one item per cloud), 4 and 5
//   3 (frame)  processPointCloud for one point cloud
//   4 (frame)  installs the results in the frame
//   5 (frame)  removes the working folders no result lives in (also after a failure or an abort)
//   2 (chunk)  carries the stations of laser scans over to their new entries
//
// Stages 6 and up belong to the tasks themselves.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_enums.h"

class Chunk;
class Frame;

// The stage parameters that every parameter set of the family carries, by reference.
struct PointCloudStageFields {
    std::uint32_t& point_cloud;
    ParamKeySet& point_clouds;
    bool& replace_asset;
    ParamKeySet& frames;
    std::int32_t& subtask;
    std::string& data_folder;
    std::uint32_t& source_point_cloud;
    std::uint32_t& target_point_cloud;
    std::vector<std::string>& data_folders;
    std::map<std::int32_t, std::int32_t>& target_point_clouds;

    template <class Params>
    static PointCloudStageFields of(Params& p) {
        return {p.point_cloud, p.point_clouds,       p.replace_asset,      p.frames,       p.subtask,
                p.data_folder, p.source_point_cloud, p.target_point_cloud, p.data_folders, p.target_point_clouds};
    }
};

// The stage machine, for any member of the family.
namespace point_cloud_stages {

// The hooks of one task: a copy of it, and its own processing of one point cloud.
struct Hooks {
    std::function<std::shared_ptr<AbstractTask>()> clone;
    std::function<PointCloudStageFields(AbstractTask&)> fieldsOf;
    std::function<void(const std::shared_ptr<Frame>&, const ProgressCallback&)> processPointCloud;
};

bool isApplicableToChunk(const PointCloudStageFields& fields, const std::shared_ptr<Chunk>& chunk);
// point_clouds when given, else point_cloud when given, else every point cloud entry of the chunk.
ParamKeySet pointCloudKeys(const PointCloudStageFields& fields, const std::shared_ptr<Chunk>& chunk);
void processChunk(AbstractTask& task, PointCloudStageFields fields, const Hooks& hooks,
                  const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
void processFrame(AbstractTask& task, PointCloudStageFields fields, const Hooks& hooks,
                  const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);

}  // namespace point_cloud_stages

template <class Task, class Params>
class AbstractPointCloudTask : public AbstractTask {
public:
    const Params& params() const override { return params_; }
    Params& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override {
        return point_cloud_stages::isApplicableToChunk(fields(), chunk);
    }
    ParamKeySet pointCloudKeys(const std::shared_ptr<Chunk>& chunk) {
        return point_cloud_stages::pointCloudKeys(fields(), chunk);
    }
    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        point_cloud_stages::processChunk(*this, fields(), hooks(), chunk, progress);
    }
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override {
        point_cloud_stages::processFrame(*this, fields(), hooks(), frame, progress);
    }
    using AbstractTask::process;

    // Reads source_point_cloud, target_point_cloud and data_folder and writes "dense_cloud.zip" into
    // data_folder; stages 6 and up reach it too.
    virtual void processPointCloud(const std::shared_ptr<Frame>&, const ProgressCallback&) {
        throw std::runtime_error("Not implemented");
    }

    std::shared_ptr<AbstractTask> clone() const { return std::make_shared<Task>(static_cast<const Task&>(*this)); }

protected:
    Params params_;

private:
    PointCloudStageFields fields() { return PointCloudStageFields::of(params_); }
    point_cloud_stages::Hooks hooks() {
        point_cloud_stages::Hooks h;
        h.clone = [this] { return clone(); };
        h.fieldsOf = [](AbstractTask& task) {
            return PointCloudStageFields::of(static_cast<AbstractPointCloudTask&>(task).params_);
        };
        h.processPointCloud = [this](const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
            processPointCloud(frame, progress);
        };
        return h;
    }
};
