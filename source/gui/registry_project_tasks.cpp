// The project tasks the application runs when no other implementation is installed: the load and save project
// tasks of the task registry.

#include "gui/project_tasks.h"

#include "core/progress_callback.h"
#include "core/variant.h"
#include "tasks/framework/abstract_task.h"

#include <set>
#include <stdexcept>

namespace {

// Turns a name the registry can't create into an exception, so callers use the returned task
// without testing it for null.
std::shared_ptr<AbstractTask> projectTask(const char* name) {
    std::shared_ptr<AbstractTask> task = AbstractTask::createTask(name);
    if (!task) throw std::runtime_error(std::string("Unsupported task: ") + name);
    return task;
}

}  // namespace

// Holds no fields: each load or save builds a task of its own, so no parameter of one call can
// leak into the next.
class RegistryProjectTasks : public ProjectTasks {
public:
    void loadProject(const std::shared_ptr<Workspace>& document, const ProjectLoadParameters& parameters,
                     const ProgressCallback& progress) override {
        const std::shared_ptr<AbstractTask> task = projectTask("LoadProject");
        task->params().setParameter("path", Variant(parameters.path));
        task->params().setParameter("read_only", Variant(parameters.readOnly));
        task->applyToDocument(document, progress);
    }

    void saveProject(const std::shared_ptr<Workspace>& document, const ProjectSaveParameters& parameters,
                     const ProgressCallback& progress) override {
        const std::shared_ptr<AbstractTask> task = projectTask("SaveProject");
        task->params().setParameter("path", Variant(parameters.path));
        // Passed on even when empty, because an empty version stands for the newest format.
        task->params().setParameter("version", Variant(parameters.version));
        // An empty set means every chunk, so the parameter is left unset rather than filled with
        // an empty list.
        if (!parameters.chunks.empty()) {
            // The variant is given an ordered set of 32-bit keys, so the key set is copied into
            // that type first.
            const std::set<std::int32_t> keys(parameters.chunks.begin(), parameters.chunks.end());
            task->params().setParameter("chunks", Variant::fromValue(keys));
        }
        task->applyToDocument(document, progress);
    }
};

std::shared_ptr<ProjectTasks> makeRegistryProjectTasks() {
    return std::make_shared<RegistryProjectTasks>();
}
