#pragma once

// The MatchPhotos task: keypoints on the photos of a frame, the image pairs worth matching, their matches, and
// the result stored as the frame's tie points, from which AlignCameras solves the camera poses. Detection,
// preselection, matching and track building are the matching engine's; the task chooses what is matched and
// what is kept. A failed or cancelled run leaves the frame's tie points as they were.

#include <memory>

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Chunk;
class Frame;

class TaskMatchPhotos : public AbstractTask {
public:
    const TaskMatchPhotosParams& params() const override { return params_; }
    TaskMatchPhotosParams& params() override { return params_; }

    bool isApplicableToFrame(const std::shared_ptr<Frame>& frame) override;
    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override;
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override;
    using AbstractTask::process;

    void matchSinglePass(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);

private:
    TaskMatchPhotosParams params_;
};

