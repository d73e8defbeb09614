/*
 * Executes one command, or a batch list job by job, on the worker's document. A batch works out
 * the targets of a job when it reaches that job, counts a failing target and goes on, while a
 * cancellation leaves the run at once. The batch list, its status records and the current index
 * are shared with other threads under one mutex, and the update signal goes out after that mutex
 * is released. The command or the list, and the document, have to be set before work() runs, or it
 * throws.
 */
#include "gui/command_workers.h"

#include "core/exceptions.h"
#include "core/timer.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "gui/application.h"

#include <algorithm>

namespace {

// Saves the document to its own project between steps, in the full range of the progress. A cancellation
// ends the run; any other failure is reported and the run goes on.
void saveBetweenSteps(std::shared_ptr<Workspace> document, const ProgressCallback& progress) {
    progress.range(0.0, 100.0);
    try {
        // The empty path makes saveDocumentToPath use the document's own path.
        saveDocumentToPath(document, std::string(), progress);
    } catch (const aborted&) {
        // A cancellation is a std::exception too, so this handler has to come first; the next one
        // would print it and let the run go on.
        throw;
    } catch (const std::exception& e) {
        printException(e);
    }
}

double secondsSince(const Timer& timer) {
    return std::max(0.0, timer.elapsed());
}

}  // namespace

// Gives the targets of a chunk job in working order. The result is empty without a document, for
// an unknown target value, or when nothing matches.
std::vector<std::shared_ptr<Chunk>> resolveJobChunks(const BatchJob& job, const std::shared_ptr<Workspace>& document) {
    std::vector<std::shared_ptr<Chunk>> result;
    if (!document) return result;
    switch (job.target) {
        case BatchJob::ListedChunks:
            // Keys whose chunk is gone are skipped and repeats are kept: with 3, 9, 3 and no chunk
            // 9, chunk 3 is returned twice.
            for (Object::key_t key : job.chunks)
                if (std::shared_ptr<Chunk> chunk = document->findChunk(key)) result.push_back(std::move(chunk));
            break;
        case BatchJob::AllChunks:
            result = document->chunks();
            break;
        case BatchJob::UnprocessedChunks:
            // isProcessed is asked only of a command that targets chunks. Without a command, or
            // with one of another kind, every chunk passes.
            for (std::shared_ptr<Chunk>& chunk : document->chunks())
                if (!job.command || job.command->targetKind() != AbstractCommand::ChunkTarget ||
                    !job.command->isProcessed(chunk))
                    result.push_back(std::move(chunk));
            break;
        case BatchJob::ActiveChunk:
            if (std::shared_ptr<Chunk> chunk = document->chunk()) result.push_back(std::move(chunk));
            break;
        default:
            break;
    }
    return result;
}

// ---- CommandProgressWorker ----

void CommandProgressWorker::setDocumentCommand(const std::shared_ptr<AbstractCommand>& command,
                                               const std::shared_ptr<Workspace>& document) {
    if (!document) throw null_document();
    // A null command is accepted here and gets an empty title; work() is where it throws.
    // Resetting the key makes this a document-level run even if a chunk was set before.
    command_ = command;
    chunkKey_ = kNoKey;
    title_ = command ? command->title() : QString();
    document_ = document;
}

void CommandProgressWorker::setChunkCommand(const std::shared_ptr<AbstractCommand>& command,
                                            const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) throw null_chunk();
    command_ = command;
    // The key is stored instead of the chunk, so the chunk is looked up again when the run starts
    // and one removed meanwhile is not kept alive here.
    chunkKey_ = chunk->key();
    title_ = command ? command->title() : QString();
    document_ = chunk->document();
}

std::shared_ptr<Chunk> CommandProgressWorker::chunkContext() const {
    if (!document_) throw null_document();
    return chunkKey_ == kNoKey ? nullptr : document_->findChunk(chunkKey_);
}

void CommandProgressWorker::work() {
    const std::shared_ptr<Chunk> chunk = chunkContext();
    std::shared_ptr<Workspace> document = document_;
    // Taken before the command runs, so the save below depends on the document having had a path
    // at the start.
    const std::string path = document->path();
    if (!command_) throw std::runtime_error("Null command");

    if (chunk)
        command_->executeInContext(chunk, progress());
    else
        command_->executeDocumentInContext(document, progress());

    // Reached only when the command did not throw. A failed save is just printed, so the result
    // still becomes true.
    if (command_->saveProject && !path.empty()) saveBetweenSteps(document, progress());
    setResult(true);
}

// ---- BatchProgressWorker ----

void BatchProgressWorker::setBatchList(const std::shared_ptr<BatchJobList>& list) {
    // The list, its records and the index change under one lock, so a reader cannot pair the new
    // list with old records.
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = list;
    status_.clear();
    if (list)
        for (const BatchJob& job : list->jobs) {
            // A job without a command still gets a record, with an empty title, which keeps record
            // i matched to job i.
            JobStatus status;
            status.title = job.command ? job.command->title() : QString();
            status_.push_back(status);
        }
    currentJob_ = 0;
}

std::shared_ptr<BatchJobList> BatchProgressWorker::batchList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
}

BatchProgressWorker::JobStatus BatchProgressWorker::jobStatus(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < status_.size() ? status_[index] : JobStatus();
}

std::size_t BatchProgressWorker::currentJob() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentJob_;
}

BatchProgressWorker::JobStatus BatchProgressWorker::currentJobStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Index and record are read under one lock; currentJob() followed by jobStatus() could
    // straddle an update. Once the last job is completed the index equals the record count and the
    // result is an empty record.
    return currentJob_ < status_.size() ? status_[currentJob_] : JobStatus();
}

std::size_t BatchProgressWorker::jobCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_ ? list_->jobs.size() : 0;
}

void BatchProgressWorker::updateJob(std::size_t index, std::size_t done, std::size_t failed, std::size_t total,
                                    double elapsed) {
    {
        // The lock ends with this block, before the signal: a directly connected slot may call
        // jobStatus(), which takes the same mutex and would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= status_.size()) return;
        JobStatus& status = status_[index];
        status.done = done;
        status.failed = failed;
        status.total = total;
        status.elapsed = elapsed;
        // The index only moves forward. Job 2 with 3 done and 1 failed of 4 moves it to 3, and a
        // later update of job 0 leaves it there. A job with no targets completes at once, as 0 + 0
        // = 0.
        if (done + failed == total && currentJob_ < index + 1) currentJob_ = index + 1;
    }
    Q_EMIT jobUpdated(static_cast<int>(index), static_cast<int>(done), static_cast<int>(failed),
                      static_cast<int>(total), elapsed);
}

void BatchProgressWorker::work() {
    const std::shared_ptr<BatchJobList> list = batchList();
    if (!list) throw std::runtime_error("Null batch list");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        currentJob_ = 0;
    }
    // Every step, document-level ones included, works on the worker's document: for a background batch the
    // application's current document is another one.
    const std::shared_ptr<Workspace> document = document_;
    if (!document) throw null_document();
    const std::string path = document->path();
    const bool saving = list->save_project && !path.empty();

    for (std::size_t i = 0; i < list->jobs.size(); ++i) {
        const BatchJob& job = list->jobs[i];
        Timer started;
        started.start();
        // Unlike a command that fails, a missing one ends the whole batch, and the later jobs do
        // not run.
        if (!job.command) throw std::runtime_error("Null command");

        if (job.command->targetKind() == AbstractCommand::DocumentTarget) {
            // Each step is preceded by a save and the last one is followed by the save after the
            // loop, so three steps give four saves.
            if (saving) saveBetweenSteps(document, progress());
            // Announcing a total of 1 with nothing done keeps this job the current one while it
            // runs.
            updateJob(i, 0, 0, 1, secondsSince(started));
            progress().range(0.0, 100.0);
            try {
                job.command->executeDocumentTimed(document, progress());
                updateJob(i, 1, 0, 1, secondsSince(started));
            } catch (const aborted&) {
                throw;
            } catch (const std::exception& e) {
                printException(e);
                updateJob(i, 0, 1, 1, secondsSince(started));
            }
            continue;
        }

        // Resolved here and not before the loop, so chunks that earlier jobs added or processed
        // are taken into account.
        const std::vector<std::shared_ptr<Chunk>> chunks = resolveJobChunks(job, document);
        const std::size_t total = chunks.size();
        std::size_t done = 0;
        std::size_t failed = 0;
        updateJob(i, 0, 0, total, secondsSince(started));
        for (const std::shared_ptr<Chunk>& chunk : chunks) {
            if (saving) saveBetweenSteps(document, progress());
            progress().range(0.0, 100.0);
            try {
                job.command->executeTimed(chunk, progress());
                ++done;
            } catch (const aborted&) {
                // Leaves the remaining chunks and jobs undone, and skips both the final save and
                // the result.
                throw;
            } catch (const std::exception& e) {
                printException(e);
                ++failed;
            }
            updateJob(i, done, failed, total, secondsSince(started));
        }
    }
    if (saving) saveBetweenSteps(document, progress());
    // True even when targets failed; those failures show only in the counts.
    setResult(true);
}
