#pragma once

// Puts the load and save project tasks in the registry in place of their placeholders. Call after
// registerTasks() and before the scripting module is created.
void registerProjectTasks();
