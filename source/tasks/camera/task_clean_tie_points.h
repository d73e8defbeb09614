#pragma once

// The CleanTiePoints task, which removes the tie points whose quality under one criterion is worse than a
// threshold, and the tie point filter that the cleaning dialog and scripts drive directly: grade the points
// of a chunk or of one frame, read the grades with their range, then select or remove the points beyond a
// threshold.

#include <cstdint>
#include <memory>
#include <vector>

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class Chunk;
class Frame;

class TaskCleanTiePoints : public AbstractTask {
public:
    using Criterion = TaskCleanTiePointsParams::Criterion;

    const TaskCleanTiePointsParams& params() const override { return params_; }
    TaskCleanTiePointsParams& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) override;
    // "Null frame" and "Null tie points"; otherwise grades the frame and removes what passes the threshold.
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override;
    using AbstractTask::process;

    // Reset the grades and bind the chunk (every frame of it) or one frame; the other binding is cleared.
    void init(const std::shared_ptr<Chunk>& chunk, std::int32_t criterion, const ProgressCallback& progress);
    void init(const std::shared_ptr<Frame>& frame, std::int32_t criterion, const ProgressCallback& progress);
    // Appends one value and one count per record of the frame's active point set.
    void analyzeFrame(const std::shared_ptr<Frame>& frame, std::int32_t criterion, const ProgressCallback& progress);

    // A valid point is selected exactly when it has a grade that passes; invalid points keep their flags.
    void selectPoints(double threshold);
    // Removes the valid points that pass, one undoable edit per frame. The grades keep the numbering from
    // before the removal until the next init.
    void removePoints(double threshold);
    bool hasSelection() const;
    void removeSelectedPoints();
    void resetSelection();

    std::int32_t criterion() const { return criterion_; }
    const std::vector<double>& values() const { return values_; }
    const std::vector<std::int32_t>& counts() const { return counts_; }
    double minValue() const { return minValue_; }
    double maxValue() const { return maxValue_; }
    std::int32_t minCount() const { return minCount_; }
    std::int32_t maxCount() const { return maxCount_; }

private:
    void reset(std::int32_t criterion);
    // The chunk's frames when a chunk is bound, else the bound frame; frames without tie points are left out.
    std::vector<std::shared_ptr<Frame>> filterFrames() const;
    bool passes(std::size_t entry, double threshold) const;

    TaskCleanTiePointsParams params_;
    std::int32_t criterion_ = 0;
    std::vector<double> values_;
    double minValue_ = 0;
    double maxValue_ = 0;
    std::vector<std::int32_t> counts_;
    std::int32_t minCount_ = 0;
    std::int32_t maxCount_ = 0;
    std::shared_ptr<Chunk> chunk_;
    std::shared_ptr<Frame> frame_;
};
