#pragma once

// The task framework's registry and parameter sets as the scripting layer's task descriptions: the registered
// tasks with their scripting flags, and per task its documented parameters, defaults and descriptions.

#include <memory>

#include "python/task_descriptions.h"

std::shared_ptr<const TaskDescriptions> makeRegistryTaskDescriptions();

// Start-up: installs the registry's descriptions and binds the task parameter enumerations to their
// scripting enumerations. Call after the tasks are registered and before the module is created.
void installRegistryTaskDescriptions();
