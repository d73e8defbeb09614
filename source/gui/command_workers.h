#pragma once

// The workers that the command framework hands to the job manager: one command on a chunk or on the whole
// document, and a batch list of commands with per-job counts of completed and failed targets. Both save the
// project after their steps when asked to, and run on the job's thread.

#include "gui/command_interface.h"
#include "gui/progress_worker.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class CommandProgressWorker : public ProgressWorker {
    Q_OBJECT

public:
    // "Null document" for an empty document.
    void setDocumentCommand(const std::shared_ptr<AbstractCommand>& command,
                            const std::shared_ptr<Workspace>& document);
    // "Null chunk" for an empty chunk; the document is the chunk's.
    void setChunkCommand(const std::shared_ptr<AbstractCommand>& command, const std::shared_ptr<Chunk>& chunk);

    // The target chunk; empty for a document-level run or a chunk that is gone. "Null document" without one.
    std::shared_ptr<Chunk> chunkContext() const;
    const std::shared_ptr<AbstractCommand>& command() const { return command_; }
    const QString& title() const { return title_; }
    const std::shared_ptr<Workspace>& document() const { return document_; }

protected:
    void work() override;

private:
    std::shared_ptr<AbstractCommand> command_;
    Object::key_t chunkKey_ = kNoKey;
    QString title_;
    std::shared_ptr<Workspace> document_;
};

class BatchProgressWorker : public ProgressWorker {
    Q_OBJECT

public:
    struct JobStatus {
        QString title;
        std::size_t done = 0;
        std::size_t failed = 0;
        std::size_t total = 0;
        // Seconds since the job started.
        double elapsed = 0.0;
    };

    void setDocument(const std::shared_ptr<Workspace>& document) { document_ = document; }
    const std::shared_ptr<Workspace>& document() const { return document_; }
    // One fresh status record per job, titled with the job's command.
    void setBatchList(const std::shared_ptr<BatchJobList>& list);
    std::shared_ptr<BatchJobList> batchList() const;

    // A copy of the record; an empty record for an index out of range.
    JobStatus jobStatus(std::size_t index) const;
    // The first job not completed yet, and its record.
    std::size_t currentJob() const;
    JobStatus currentJobStatus() const;
    std::size_t jobCount() const;
    // Stores the counts of one job; a job counts as completed when done + failed = total.
    void updateJob(std::size_t index, std::size_t done, std::size_t failed, std::size_t total, double elapsed);

Q_SIGNALS:
    void jobUpdated(int job, int done, int failed, int total, double elapsed);

protected:
    void work() override;

private:
    mutable std::mutex mutex_;
    std::vector<JobStatus> status_;
    std::shared_ptr<BatchJobList> list_;
    std::size_t currentJob_ = 0;
    std::shared_ptr<Workspace> document_;
};
