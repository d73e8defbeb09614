#pragma once

// What the scripting layer reads of the processing tasks: the list of registered tasks, and for one task its
// parameters at their defaults with their descriptions. The task framework provides it (an adapter over its
// registry and parameter objects, installed at start-up); module creation and the generated processing
// methods read it through here only.

#include "core/variant.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct RegisteredTask {
    std::string name;
    // The flag given when the task was registered: the task gets a class in `Tasks`.
    bool flag = false;
};

struct TaskParamsDescription {
    // The parameters that have a description, in their order.
    std::vector<std::string> documentedNames;
    // Each parameter's default value.
    std::map<std::string, Variant> values;
    // Each parameter's description text, which may end with "\n\n:type: " and a type text.
    std::map<std::string, std::string> descriptions;
};

class TaskDescriptions {
public:
    virtual ~TaskDescriptions() = default;
    // One entry per registered task, in ascending name order.
    virtual std::vector<RegisteredTask> registeredTaskList() const = 0;
    // Null when no task has the name.
    virtual std::shared_ptr<const TaskParamsDescription> createTaskParams(const std::string& name) const = 0;
};

// The installed provider; null until one is installed (then there are no tasks).
std::shared_ptr<const TaskDescriptions> taskDescriptions();
void setTaskDescriptions(std::shared_ptr<const TaskDescriptions> provider);
