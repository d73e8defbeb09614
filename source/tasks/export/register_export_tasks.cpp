/*
 * Swaps the registry's point cloud export entry for the working task.
 */
#include "tasks/export/register_export_tasks.h"

#include "tasks/export/task_export_point_cloud.h"

void registerExportTasks() {
    AbstractTask::replaceTask<TaskExportPointCloud>();
}
