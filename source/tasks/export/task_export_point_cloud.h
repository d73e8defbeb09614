#pragma once

// The ExportPointCloud task: writes a frame's tie points or point clouds into one file of a point cloud
// format, or into a grid of block files, in the output coordinate system the parameters select. It changes
// nothing in the document.

#include <cstdint>
#include <memory>
#include <string>

#include "geom/bbox.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Chunk;
class Frame;
struct PointCloudExportRun;

class TaskExportPointCloud : public AbstractTask {
public:
    TaskExportPointCloud() = default;
    TaskExportPointCloud(const TaskExportPointCloud&) = default;

    const TaskExportPointCloudParams& params() const override { return params_; }
    TaskExportPointCloudParams& params() override { return params_; }

    // Tie points or a point cloud anywhere in the chunk, or point cloud keys named explicitly.
    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override;
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override;
    using AbstractTask::process;

private:
    // The block grid of a split export; false when the blocks were scheduled as work items instead.
    bool exportBlocks(const PointCloudExportRun& run, const ProgressCallback& progress);

    TaskExportPointCloudParams params_;
};

// The expanded output path with "-<column>-<row>" before the file name's suffix ("out/cloud.las" gives
// "out/cloud-2-0.las" for block (2, 0)).
std::string blockFilePath(const std::string& path, std::uint64_t column, std::uint64_t row);
