#pragma once

// Writes the document: into its own project, as a new ".qlx" project, or as a ".qlz" archive (a temporary
// file renamed into place, so that a failed save never leaves a half-written archive under the target name).

#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"

class TaskSaveProject : public AbstractTask {
public:
    const TaskSaveProjectParams& params() const override { return params_; }
    TaskSaveProjectParams& params() override { return params_; }

    bool isApplicableToDocument(const std::shared_ptr<Workspace>&) override { return true; }
    using AbstractTask::process;
    void process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) override;

private:
    void saveProjectFile(const std::shared_ptr<Workspace>& document, const std::string& path,
                         const ProgressCallback& progress);
    void saveArchive(const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback& progress);

    TaskSaveProjectParams params_;
};
