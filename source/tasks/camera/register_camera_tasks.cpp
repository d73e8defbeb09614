/*
 * Swaps the registry's tie point cleaning entry for the working task.
 */
#include "tasks/camera/register_camera_tasks.h"

#include "tasks/camera/task_clean_tie_points.h"

void registerCameraTasks() {
    AbstractTask::replaceTask<TaskCleanTiePoints>();
}
