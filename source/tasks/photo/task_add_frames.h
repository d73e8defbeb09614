#pragma once

// The AddFrames task: frames of another chunk (or of the same one) copied into the chunk it runs on, with the
// photos of their cameras and their laser scans and active products, keys translated between the chunks and
// coordinates carried from the source chunk's frame into the target's. Both chunks must have the same camera
// layout; everything is checked before the first frame is added.

#include <memory>

#include "document/object_key.h"
#include "geom/matrix.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Chunk;
class Frame;

class TaskAddFrames : public AbstractTask {
public:
    const TaskAddFramesParams& params() const override { return params_; }
    TaskAddFramesParams& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override { return chunk != nullptr; }
    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override;
    using AbstractTask::process;

    void copyFrame(const std::shared_ptr<Frame>& source, const std::shared_ptr<Frame>& target, const KeyMap& cameraKeys,
                   const KeyMap& scanKeys, const matrix4x4<double>& M, const ProgressCallback& progress) const;

private:
    TaskAddFramesParams params_;
};
