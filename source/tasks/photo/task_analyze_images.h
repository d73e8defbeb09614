#pragma once

// The AnalyzeImages task: the sharpness of each photo of a frame, stored in the camera's metadata under
// "Image/Quality" (below 0.5 counts as blurred). It disables nothing itself.

#include <memory>

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Camera;
class Chunk;
class Frame;

class TaskAnalyzeImages : public AbstractTask {
public:
    const TaskAnalyzeImagesParams& params() const override { return params_; }
    TaskAnalyzeImagesParams& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override;
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override;
    using AbstractTask::process;

    // Threads for the loop: the memory at 30 bytes per pixel of the biggest image, at most `ompThreads`.
    static int threadCount(std::uint64_t availableBytes, std::uint64_t biggestPixels, int ompThreads);

private:
    TaskAnalyzeImagesParams params_;
};
