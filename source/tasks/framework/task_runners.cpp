// The weighted runners: a task's own run, then the stages it queued, each item in its share of the range.

#include <algorithm>
#include <exception>

#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "tasks/framework/abstract_task.h"

namespace {

template <class Target>
using OwnLoop = void (AbstractTask::*)(const std::shared_ptr<Target>&, const ProgressCallback&);

// The three overloads lead from the template back to the public runner for the target's type, so a
// stage passes through runTask itself and its own stages run as well.
void runOn(AbstractTask& task, const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    runTaskOnChunk(task, chunk, progress);
}

void runOn(AbstractTask& task, const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    runTaskOnFrame(task, frame, progress);
}

void runOn(AbstractTask& task, const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    runTaskOnDocument(task, document, progress);
}

template <class Target>
void runTask(AbstractTask& task, const std::shared_ptr<Target>& target, const ProgressCallback& progress,
             OwnLoop<Target> loop) {
    // Stages left from an earlier run must go first, or they would run again. An exception from
    // the task's own loop leaves at once, before any stage.
    task.clearSubtasks();
    (task.*loop)(target, progress);

    // The stages take the top of the range; weights adding up to more than 100 are cut at 100 %, so that a
    // progress bar never runs past its end.
    const std::vector<SubtaskEntry> entries = task.subtasks();
    double total = 0;
    for (const SubtaskEntry& entry : entries) total += entry.weight;
    // Weights 30 and 20 give the stages 50 to 80 and 80 to 100. Weights 80 and 40 add up to 120,
    // so they start at 0 and get 0 to 80 and 80 to 100.
    double start = std::max(0.0, 100.0 - total);

    std::exception_ptr error;
    for (const SubtaskEntry& entry : entries) {
        const double from = std::min(start, 100.0);
        const double to = std::min(start + entry.weight, 100.0);
        start += entry.weight;
        ProgressAdaptor range(progress, from, to);
        const std::uint64_t n = entry.itemCount;
        for (std::uint64_t i = 0; i < n; ++i) {
            // After a failure the loop goes on for the stages that ask to run on abort. If one of
            // those fails too, its exception replaces the earlier one.
            if (error && !entry.task->params().runOnAbort()) continue;
            ProgressAdaptor item(range, 100.0 * double(i) / double(n), 100.0 * double(i + 1) / double(n));
            entry.task->inheritRunState(task, i, n);
            try {
                // Chunks are looked at before frames, and item i indexes the list, so itemCount
                // must not exceed its length. With both lists empty, each item runs on the
                // parent's target.
                if (!entry.chunks.empty())
                    runTaskOnChunk(*entry.task, entry.chunks[i], item);
                else if (!entry.frames.empty())
                    runTaskOnFrame(*entry.task, entry.frames[i], item);
                else
                    runOn(*entry.task, target, item);
            } catch (const std::exception&) {
                error = std::current_exception();
                // Ends the remaining items of this stage only.
                break;
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace

void runTaskOnChunk(AbstractTask& task, const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    runTask(task, chunk, progress, &AbstractTask::runChunkLoop);
}

void runTaskOnFrame(AbstractTask& task, const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    runTask(task, frame, progress, &AbstractTask::runFrameLoop);
}

void runTaskOnDocument(AbstractTask& task, const std::shared_ptr<Workspace>& document,
                       const ProgressCallback& progress) {
    runTask(task, document, progress, &AbstractTask::runDocumentLoop);
}
