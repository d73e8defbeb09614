/*
 * Hands the registry the concrete load and save task types, one call each.
 */
#include "tasks/project/register_project_tasks.h"

#include "tasks/project/task_load_project.h"
#include "tasks/project/task_save_project.h"

void registerProjectTasks() {
    AbstractTask::replaceTask<TaskLoadProject>();
    AbstractTask::replaceTask<TaskSaveProject>();
}
