/*
 * Holds the task factories by name and answers AbstractTask's static calls from that one map, so a
 * task has to be registered before it can be created or listed.
 */
#include "tasks/framework/task_registry.h"

#include "tasks/framework/abstract_task.h"

TaskRegistry& taskRegistry() {
    // Built on the first call, so it exists whichever caller comes first.
    static TaskRegistry registry;
    return registry;
}

void AbstractTask::registerFactory(const Factory& factory, bool scriptable) {
    TaskRegistryEntry entry;
    entry.factory = factory;
    entry.scriptable = scriptable;
    // The key is what the parameter set calls itself, so that records, scripts and batch files agree.
    entry.name = factory()->name();
    taskRegistry()[entry.name] = std::move(entry);
}

void AbstractTask::replaceFactory(const Factory& factory) {
    const std::string name = factory()->name();
    const auto found = taskRegistry().find(name);
    // The scriptable flag is taken from the old entry before that entry is overwritten; a name not
    // registered yet is added as not scriptable.
    registerFactory(factory, found != taskRegistry().end() && found->second.scriptable);
}

std::shared_ptr<AbstractTask> AbstractTask::createTask(const std::string& name) {
    const auto found = taskRegistry().find(name);
    if (found == taskRegistry().end()) return nullptr;
    return found->second.factory();
}

std::vector<std::pair<std::string, bool>> AbstractTask::listTasks() {
    std::vector<std::pair<std::string, bool>> tasks;
    for (const auto& [name, entry] : taskRegistry()) tasks.emplace_back(name, entry.scriptable);
    return tasks;
}
