#pragma once

// The AlignChunks task: chunks of one document brought into the frame of a reference chunk by what they have
// in common (cameras or markers of equal labels). A chunk that no method could place keeps its transform, with
// a warning, rather than losing its place in world coordinates.

#include <memory>
#include <vector>

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Chunk;
class Workspace;

class TaskAlignChunks : public AbstractTask {
public:
    const TaskAlignChunksParams& params() const override { return params_; }
    TaskAlignChunksParams& params() override { return params_; }

    bool isApplicableToDocument(const std::shared_ptr<Workspace>& document) override;
    void process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) override;
    using AbstractTask::process;

private:
    std::vector<std::shared_ptr<Chunk>> chunkList(const std::shared_ptr<Workspace>& document) const;

    TaskAlignChunksParams params_;
};
