#pragma once

// Fills a document from a project on disk: a ".qlx" project file with its data folder, or a ".qlz" archive.
// The reader is chosen by the file's extension (case ignored); any other extension is read as an archive
// unless `archive` is off. A ".qlx" project opens read-only when another process holds its lock.

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class TaskLoadProject : public AbstractTask {
public:
    const TaskLoadProjectParams& params() const override { return params_; }
    TaskLoadProjectParams& params() override { return params_; }

    bool isApplicableToDocument(const std::shared_ptr<Workspace>&) override { return true; }
    using AbstractTask::process;
    void process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) override;

    // Loads every frame's tie points right after a ".qlx" project is opened, so that the first view of the
    // document does not wait for them. Not a task parameter: callers set it directly.
    bool preload_assets = true;

private:
    void loadProjectFile(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress);
    void preload(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress);

    TaskLoadProjectParams params_;
};
