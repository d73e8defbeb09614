#pragma once

// The base of every processing task. A task owns its parameter set and does its work on a frame, a chunk or
// the whole document; the base supplies the entry points that apply it to a target, the run loop around the
// task's own process work (coordinate operation context, retries decided by the progress callback, heap
// trimming), timing and peak-memory statistics, the work item that selects one share of a distributed run,
// and the queue of stages that a run hands to its runner (run afterwards, locally or as network work items).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_tracker.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/object_key.h"
#include "tasks/framework/abstract_task_params.h"

class AbstractTask;
class Chunk;
class Frame;
class Workspace;

// A queued stage: a task (usually a copy of the one that queued it) with its work items, its share of the
// progress range in percent and, optionally, the chunks or frames its work items run on.
struct SubtaskEntry {
    std::shared_ptr<AbstractTask> task;
    std::uint64_t itemCount = 0;
    double weight = 0;
    std::uint64_t overlapCount = 0;
    std::vector<std::shared_ptr<Chunk>> chunks;  // work item i runs on chunk i
    std::vector<std::shared_ptr<Frame>> frames;  // or on frame i
};

class AbstractTask {
public:
    // A process that failed this many times in a row is given up even when the callback asks for more.
    static constexpr int kMaxRetries = 3;

    AbstractTask() = default;
    AbstractTask(const AbstractTask&) = default;
    AbstractTask& operator=(const AbstractTask&) = default;
    virtual ~AbstractTask();

    virtual const AbstractTaskParams& params() const = 0;
    virtual AbstractTaskParams& params() = 0;

    // The entry points: each starts fresh statistics, runs the task and then the stages it queued.
    virtual void applyToFrame(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);
    // A frame-level task runs on every frame of the chunk; "Null chunk" when there is none.
    virtual void applyToChunk(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    // Each frame in its share of the range; a failing frame does not stop the others, and the last failure is
    // rethrown at the end (an abort at once).
    virtual void applyToFrames(const std::shared_ptr<Chunk>& chunk, const KeySet& frameKeys,
                               const ProgressCallback& progress);
    virtual void applyToDocument(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress);

    // The bare run loop for callers that set up the statistics themselves (the network job runner): the stages
    // the run queues stay in subtasks() for the caller.
    virtual void runFrame(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);
    virtual void runChunk(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    virtual void runDocument(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress);

    virtual bool isApplicableToFrame(const std::shared_ptr<Frame>& frame);
    // A frame-level task applies when it applies to one of the chunk's frames.
    virtual bool isApplicableToChunk(const std::shared_ptr<Chunk>& chunk);
    virtual bool isApplicableToDocument(const std::shared_ptr<Workspace>& document);
    virtual bool reservedQuery1() { return false; }
    virtual bool reservedQuery2() { return false; }

    // The task's own work; the base throws "Not implemented".
    virtual void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);
    virtual void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    virtual void process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress);

    std::string name() const { return params().name(); }
    TaskTarget target() const { return params().target(); }

    std::uint64_t workitemIndex() const { return workitemIndex_; }
    std::uint64_t workitemCount() const { return workitemCount_; }
    void setWorkitemIndex(std::uint64_t index) { workitemIndex_ = index; }
    void setWorkitemCount(std::uint64_t count) { workitemCount_ = count; }

    // Starts the timer (keeping what it accumulated) and the memory tracker.
    void startTracking();
    // Seconds of the run so far; the timer goes on after a run until the next reset.
    double elapsed() const;
    // Seconds spent before (an earlier job of the same task); the next startTracking adds to them.
    void setElapsed(double seconds);
    // The largest growth of the resident size since the tracker started, in bytes; 0 without a tracker.
    std::uint64_t peakMemory() const;
    // Peak bytes and when they were seen (seconds since the epoch).
    std::pair<std::uint64_t, std::uint64_t> memoryUsage() const;
    // Continues the figures of an earlier run: the carried peak stays the floor of this run's.
    void setMemoryUsage(const std::pair<std::uint64_t, std::uint64_t>& usage);
    // "Peak memory used: ..." on standard output when a tracker exists.
    void printMemoryUsage() const;

    const std::vector<SubtaskEntry>& subtasks() const { return subtasks_; }
    void clearSubtasks() { subtasks_.clear(); }

    // Queue a stage; an entry without work items is not queued. The queued task's own queue is emptied.
    void addSubtask(const std::shared_ptr<AbstractTask>& task, std::uint64_t itemCount, double weight);
    void addSubtask(const std::shared_ptr<AbstractTask>& task, const std::vector<std::shared_ptr<Chunk>>& chunks,
                    double weight);
    void addSubtask(const std::shared_ptr<AbstractTask>& task, const std::vector<std::shared_ptr<Frame>>& frames,
                    double weight);
    void addSubtask(const SubtaskEntry& entry);

    // The registry (filled at start-up): a new task of the name with default parameters, or null.
    static std::shared_ptr<AbstractTask> createTask(const std::string& name);
    // Every registered name with its scripting flag, in ascending name order.
    static std::vector<std::pair<std::string, bool>> listTasks();
    // Registers TaskX under the name its parameter set reports; a second registration of a name replaces the
    // first.
    template <class TaskX>
    static void registerTask(bool scriptable) {
        registerFactory([] { return std::static_pointer_cast<AbstractTask>(std::make_shared<TaskX>()); }, scriptable);
    }
    // Registers TaskX in place of the task of the same name, keeping that task's scripting flag.
    template <class TaskX>
    static void replaceTask() {
        replaceFactory([] { return std::static_pointer_cast<AbstractTask>(std::make_shared<TaskX>()); });
    }

    // Every entry point resets the statistics first; the runners hand them on to the stages.
    void resetTracking();

    // Used by the runners.
    void runFrameLoop(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);
    void runChunkLoop(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
    void runDocumentLoop(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress);
    // Takes on the work item and the statistics of the task whose stage this is.
    void inheritRunState(const AbstractTask& parent, std::uint64_t index, std::uint64_t count);

private:
    using Factory = std::function<std::shared_ptr<AbstractTask>()>;
    static void registerFactory(const Factory& factory, bool scriptable);
    static void replaceFactory(const Factory& factory);

    std::uint64_t workitemIndex_ = 0;
    std::uint64_t workitemCount_ = 1;
    Timer timer_;
    std::vector<SubtaskEntry> subtasks_;
    std::shared_ptr<MemoryTracker> memoryTracker_;
};

// The runners: the task's run loop on the target, then its queued stages in order, each in its share of the
// top of the progress range. After a failed stage only stages that run on abort go on; the last failure is
// rethrown at the end.
void runTaskOnChunk(AbstractTask& task, const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);
void runTaskOnFrame(AbstractTask& task, const std::shared_ptr<Frame>& frame, const ProgressCallback& progress);
void runTaskOnDocument(AbstractTask& task, const std::shared_ptr<Workspace>& document,
                       const ProgressCallback& progress);
