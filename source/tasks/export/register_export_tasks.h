#pragma once

// Puts the working export tasks in the registry in place of their placeholders.
void registerExportTasks();
