#pragma once

// What the background workers need of the user-interface commands: a command's title and target, whether a
// chunk already holds its result, its "Save project after each step" option and its runs on a chunk or a
// document; and the batch lists of the batch dialog. The command framework implements the commands.

#include "document/object_key.h"

#include <QString>

#include <memory>
#include <vector>

class Chunk;
class ProgressCallback;
class Workspace;

class AbstractCommand {
public:
    enum TargetKind { Frames = 0, ChunkTarget = 1, DocumentTarget = 2 };

    virtual ~AbstractCommand() = default;

    virtual QString title() const = 0;
    virtual int targetKind() const = 0;
    // Whether the chunk already holds the command's result.
    virtual bool isProcessed(const std::shared_ptr<Chunk>&) const { return false; }

    // Runs with the document's coordinate-operation context installed.
    virtual void executeInContext(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) = 0;
    virtual void executeDocumentInContext(const std::shared_ptr<Workspace>& document,
                                          const ProgressCallback& progress) = 0;
    // The same, framed by the command's header line and its finishing line.
    virtual void executeTimed(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) = 0;
    virtual void executeDocumentTimed(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) = 0;

    // "Save project after each step".
    bool saveProject = false;
};

struct BatchJob {
    enum Target { ListedChunks = 0, AllChunks = 1, UnprocessedChunks = 2, ActiveChunk = 3 };

    std::shared_ptr<AbstractCommand> command;
    int target = AllChunks;
    KeySet chunks;
    bool enabled = true;
};

struct BatchJobList {
    // The enabled jobs, in order.
    std::vector<BatchJob> jobs;
    // "Save project after each step".
    bool save_project = false;
};

// The chunks of the document that a job's target selects: the listed chunks that exist, all chunks, the
// chunks a chunk-level command has not processed yet (every chunk for other commands), or the active chunk.
std::vector<std::shared_ptr<Chunk>> resolveJobChunks(const BatchJob& job, const std::shared_ptr<Workspace>& document);
