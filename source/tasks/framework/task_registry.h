#pragma once

// The process-wide map from task name to a factory of the task, filled once at start-up (registerTasks) and
// read without locks afterwards.

#include <functional>
#include <map>
#include <memory>
#include <string>

class AbstractTask;

struct TaskRegistryEntry {
    std::function<std::shared_ptr<AbstractTask>()> factory;
    std::string name;
    // The scripting module gives the task a class of its own.
    bool scriptable = false;
};

using TaskRegistry = std::map<std::string, TaskRegistryEntry>;

TaskRegistry& taskRegistry();

// Registers the placeholder of every task (their work comes with the task library, which replaces them). Call
// once from the program's start-up before any task is looked up.
void registerTasks();
