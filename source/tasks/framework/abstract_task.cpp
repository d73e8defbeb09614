/*
 * Applies a task to a frame, a chunk or a document and keeps the state of that run: statistics,
 * work item and queued stages. The applyTo entry points reset and start the statistics and hand
 * over to the runners, while the run variants go straight to the loops. Both loops and run
 * variants end in one helper that calls process under the document's geoid context and retries it.
 * Stages that process queues stay in the task until a runner or the caller takes them up.
 */
#include "tasks/framework/abstract_task.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/system_info.h"
#include "crs/coordinate_operation_context.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"

namespace {

// A missing document, or one without geoids, gives a fresh context, so the scope in runLoop always
// receives a non-null one.
std::shared_ptr<CoordinateOperationContext> contextOf(const std::shared_ptr<Workspace>& document) {
    std::shared_ptr<CoordinateOperationContext> context = document ? document->geoids() : nullptr;
    return context ? context : std::make_shared<CoordinateOperationContext>();
}

std::shared_ptr<Workspace> documentOf(const std::shared_ptr<Chunk>& chunk) {
    return chunk ? chunk->document() : nullptr;
}

std::shared_ptr<Workspace> documentOf(const std::shared_ptr<Frame>& frame) {
    return frame ? documentOf(frame->chunk()) : nullptr;
}

// process under the document's coordinate operation context, retried while the callback asks for it.
void runLoop(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress,
             const std::function<void()>& process) {
    // Each thread that runs a task sees its own document's grids.
    ScopedGeoidContext scope(contextOf(document));
    // The heap is trimmed inside the retried step and only after process returns; an attempt that
    // throws skips it. Since process may start again from the top, it has to cope with what a
    // failed attempt left behind.
    runRetryableStep(
        progress,
        [&] {
            process();
            trimHeap();
        },
        AbstractTask::kMaxRetries);
}

}  // namespace

AbstractTask::~AbstractTask() = default;

// ---- statistics

void AbstractTask::resetTracking() {
    // The tracker is let go rather than cleared, because inheritRunState shares it between tasks
    // and another holder may still need its figures.
    timer_ = Timer();
    memoryTracker_.reset();
}

void AbstractTask::startTracking() {
    // A timer that already runs, such as one copied from a parent by inheritRunState, is left
    // alone, and an existing tracker is kept, so calling this again does not lose the earlier
    // figures.
    if (!timer_.isRunning()) timer_.start();
    if (!memoryTracker_) memoryTracker_ = std::make_shared<MemoryTracker>();
    memoryTracker_->start();
}

double AbstractTask::elapsed() const {
    return timer_.elapsed();
}

// Marks the timer as stopped so that the next startTracking starts it on top of these seconds.
// Call it before runFrame, runChunk or runDocument; the applyTo entry points reset the timer and
// would discard the value.
void AbstractTask::setElapsed(double seconds) {
    timer_.accumulated = seconds;
    timer_.running = 0;
}

std::uint64_t AbstractTask::peakMemory() const {
    return memoryTracker_ ? memoryTracker_->peak().first : 0;
}

std::pair<std::uint64_t, std::uint64_t> AbstractTask::memoryUsage() const {
    if (!memoryTracker_) return {0, 0};
    const auto [peak, time] = memoryTracker_->peak();
    return {peak, static_cast<std::uint64_t>(time)};
}

// Creates the tracker if needed, and startTracking then reuses it instead of making a new one. As
// with setElapsed, a later resetTracking throws the carried peak away.
void AbstractTask::setMemoryUsage(const std::pair<std::uint64_t, std::uint64_t>& usage) {
    if (!memoryTracker_) memoryTracker_ = std::make_shared<MemoryTracker>();
    memoryTracker_->setPeak(usage.first, static_cast<std::time_t>(usage.second));
}

void AbstractTask::printMemoryUsage() const {
    if (memoryTracker_) memoryTracker_->printPeak();
}

// The timer is copied, so parent and stage count on separately from here, but the tracker is
// shared, so a peak seen during the stage also shows in the parent.
void AbstractTask::inheritRunState(const AbstractTask& parent, std::uint64_t index, std::uint64_t count) {
    workitemIndex_ = index;
    workitemCount_ = count;
    timer_ = parent.timer_;
    memoryTracker_ = parent.memoryTracker_;
}

// ---- stage queue

void AbstractTask::addSubtask(const SubtaskEntry& entry) {
    // Returning silently lets callers queue a stage for an empty list without checking first.
    if (entry.itemCount == 0 || !entry.task) return;
    // A copy of a task that had queued stages must not carry them into its own run.
    entry.task->clearSubtasks();
    subtasks_.push_back(entry);
}

void AbstractTask::addSubtask(const std::shared_ptr<AbstractTask>& task, std::uint64_t itemCount, double weight) {
    SubtaskEntry entry;
    entry.task = task;
    entry.itemCount = itemCount;
    entry.weight = weight;
    addSubtask(entry);
}

void AbstractTask::addSubtask(const std::shared_ptr<AbstractTask>& task,
                              const std::vector<std::shared_ptr<Chunk>>& chunks, double weight) {
    SubtaskEntry entry;
    entry.task = task;
    // One work item per chunk keeps the index of an item valid as an index into the list: three
    // chunks give items 0 to 2, and an empty list gives no stage at all.
    entry.itemCount = chunks.size();
    entry.weight = weight;
    entry.chunks = chunks;
    addSubtask(entry);
}

void AbstractTask::addSubtask(const std::shared_ptr<AbstractTask>& task,
                              const std::vector<std::shared_ptr<Frame>>& frames, double weight) {
    SubtaskEntry entry;
    entry.task = task;
    entry.itemCount = frames.size();
    entry.weight = weight;
    entry.frames = frames;
    addSubtask(entry);
}

// ---- run loops

void AbstractTask::runFrameLoop(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    runLoop(documentOf(frame), progress, [&] { process(frame, progress); });
}

void AbstractTask::runChunkLoop(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    runLoop(documentOf(chunk), progress, [&] { process(chunk, progress); });
}

void AbstractTask::runDocumentLoop(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    runLoop(document, progress, [&] { process(document, progress); });
}

void AbstractTask::runFrame(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    // No reset here, so seconds and peak memory set beforehand carry on into this run.
    startTracking();
    runFrameLoop(frame, progress);
}

void AbstractTask::runChunk(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    startTracking();
    runChunkLoop(chunk, progress);
}

void AbstractTask::runDocument(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    startTracking();
    runDocumentLoop(document, progress);
}

// ---- entry points

void AbstractTask::applyToFrame(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    // Resetting per call means that after applyToFrames the statistics cover the last frame, not
    // the sum of all frames.
    resetTracking();
    startTracking();
    runTaskOnFrame(*this, frame, progress);
}

void AbstractTask::applyToChunk(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    // A frame-level task is spread over the chunk's frames and never reaches runTaskOnChunk, so
    // its chunk overload of process is not needed.
    if (target() == TaskTarget::Frame) {
        if (!chunk) throw null_chunk();
        applyToFrames(chunk, chunk->frameKeys(), progress);
        return;
    }
    // A chunk-level task reports a missing chunk from its own process.
    resetTracking();
    startTracking();
    runTaskOnChunk(*this, chunk, progress);
}

void AbstractTask::applyToFrames(const std::shared_ptr<Chunk>& chunk, const KeySet& frameKeys,
                                 const ProgressCallback& progress) {
    if (!chunk) throw null_chunk();
    if (target() != TaskTarget::Frame) throw std::runtime_error("Not implemented");
    const auto frames = chunk->framesByKeys(frameKeys);
    const std::size_t n = frames.size();
    std::exception_ptr error;
    for (std::size_t i = 0; i < n; ++i) {
        // With four frames, the second (i = 1) reports within 25 to 50 percent. With no frames the
        // loop body is never entered, so nothing is divided by zero and the call returns normally.
        const double from = 100.0 * double(i) / double(n);
        const double to = 100.0 * double(i + 1) / double(n);
        ProgressAdaptor share(progress, from, to, true);
        try {
            applyToFrame(frames[i], share);
        } catch (const aborted&) {
            // Leaves the loop at once, so no further frame is started; the handler below would
            // store the error and go on.
            throw;
        } catch (const std::exception& e) {
            // Only the last error survives to be rethrown, so with several frames each message is
            // printed as it occurs. A single frame's error reaches the caller anyway and is not
            // printed.
            if (n >= 2) std::cerr << "Error: " << e.what() << std::endl;
            error = std::current_exception();
        }
        // Reached after a failure too, so the total still moves past the failed frame.
        share.progress(100);
    }
    if (error) std::rethrow_exception(error);
}

void AbstractTask::applyToDocument(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    resetTracking();
    startTracking();
    runTaskOnDocument(*this, document, progress);
}

// ---- applicability and work

bool AbstractTask::isApplicableToFrame(const std::shared_ptr<Frame>&) {
    return false;
}

bool AbstractTask::isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) {
    // Chunk-level and document-level tasks get false here and must override this to be offered for
    // a chunk.
    if (!chunk || target() != TaskTarget::Frame) return false;
    for (const auto& frame : chunk->frames())
        if (isApplicableToFrame(frame)) return true;
    return false;
}

bool AbstractTask::isApplicableToDocument(const std::shared_ptr<Workspace>&) {
    return false;
}

void AbstractTask::process(const std::shared_ptr<Frame>&, const ProgressCallback&) {
    // A subclass that overrides one overload of process hides the others by name, which is why the
    // tasks add a using declaration for AbstractTask::process.
    throw std::runtime_error("Not implemented");
}

void AbstractTask::process(const std::shared_ptr<Chunk>&, const ProgressCallback&) {
    throw std::runtime_error("Not implemented");
}

void AbstractTask::process(const std::shared_ptr<Workspace>&, const ProgressCallback&) {
    throw std::runtime_error("Not implemented");
}
