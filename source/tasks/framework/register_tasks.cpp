/*
 * Registers a placeholder task for each parameter set listed, passing a flag along with it.
 * Control runs from registerTasks through one of two small templates, which differ only in the
 * placeholder class they instantiate, into AbstractTask::registerTask. No state is kept here. The
 * list is written by hand and is not compared with the names that createTaskParams accepts, so a
 * new parameter set needs its own line for this function to register it.
 */
#include "tasks/framework/placeholder_tasks.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_registry.h"

namespace {

// Params appears in no function argument and so cannot be deduced; callers name it in angle
// brackets. A misspelt parameter class therefore fails to compile instead of going missing at run
// time.
template <class Params>
void task(bool scriptable) {
    AbstractTask::registerTask<PlaceholderTask<Params>>(scriptable);
}

// Which of the two templates a task needs cannot be read off its name: CleanPointCloud,
// BuildPointCloud and ExportPointCloud go through task(), while FilterPointCloud and
// SmoothPointCloud come here.
template <class Params>
void pointCloudTask(bool scriptable) {
    AbstractTask::registerTask<PlaceholderPointCloudTask<Params>>(scriptable);
}

}  // namespace

void registerTasks() {
    // The scripting module gives every task but nine a class of its own.
    task<TaskAddFramesParams>(true);
    task<TaskAddPhotosParams>(true);
    task<TaskAlignCamerasParams>(true);
    task<TaskAlignChunksParams>(true);
    task<TaskAnalyzeImagesParams>(true);
    task<TaskBuildContoursParams>(true);
    task<TaskBuildDemParams>(true);
    task<TaskBuildDepthMapsParams>(true);
    task<TaskBuildModelParams>(true);
    task<TaskBuildOrthomosaicParams>(true);
    task<TaskBuildPanoramaParams>(true);
    task<TaskBuildPointCloudParams>(true);
    task<TaskBuildSeamlinesParams>(true);
    task<TaskBuildTextureParams>(true);
    task<TaskBuildTiledModelParams>(true);
    task<TaskBuildUVParams>(true);
    pointCloudTask<TaskCalculatePointNormalsParams>(true);
    task<TaskCalibrateCameraParams>(true);
    task<TaskCalibrateColorsParams>(true);
    task<TaskCalibrateReflectanceParams>(true);
    pointCloudTask<TaskClassifyGroundPointsParams>(true);
    pointCloudTask<TaskClassifyOverlapPointsParams>(true);
    pointCloudTask<TaskClassifyPointsParams>(true);
    task<TaskCleanModelParams>(true);
    task<TaskCleanPointCloudParams>(true);
    task<TaskCleanTiePointsParams>(true);
    task<TaskCloseHolesParams>(true);
    task<TaskColorizeModelParams>(true);
    pointCloudTask<TaskColorizePointCloudParams>(true);
    pointCloudTask<TaskCompactPointCloudParams>(true);
    task<TaskConvertImagesParams>(true);
    // The first of the nine tasks registered with false. The others are OverlayDifference,
    // ExportPanorama, RefineMarkers, RenderImages, ResetOrthomosaic, SelectPoints, UpdateElevation
    // and UpdateOrthomosaic; changing a flag also changes the count in the note above.
    task<TaskCreateTrajectoryMaskParams>(false);
    task<TaskDecimateModelParams>(true);
    task<TaskDetectFiducialsParams>(true);
    task<TaskDetectMarkersParams>(true);
    task<TaskDetectPowerlinesParams>(true);
    task<TaskDuplicateAssetParams>(true);
    task<TaskDuplicateChunkParams>(true);
    // The one entry that breaks the alphabetical order of the list; look here, not between
    // MergeChunks and PansharpenOrthomosaic, before adding it a second time.
    task<TaskOverlayDifferenceParams>(false);
    task<TaskExportCamerasParams>(true);
    task<TaskExportMarkersParams>(true);
    task<TaskExportMasksParams>(true);
    task<TaskExportModelParams>(true);
    task<TaskExportOrthophotosParams>(true);
    task<TaskExportPanoramaParams>(false);
    task<TaskExportPointCloudParams>(true);
    task<TaskExportRasterParams>(true);
    task<TaskExportReferenceParams>(true);
    task<TaskExportReportParams>(true);
    task<TaskExportShapesParams>(true);
    task<TaskExportTextureParams>(true);
    task<TaskExportTiledModelParams>(true);
    pointCloudTask<TaskFilterPointCloudParams>(true);
    task<TaskGenerateMasksParams>(true);
    task<TaskGeneratePrescriptionMapParams>(true);
    task<TaskImportCamerasParams>(true);
    task<TaskImportDepthImagesParams>(true);
    task<TaskImportMarkersParams>(true);
    task<TaskImportModelParams>(true);
    task<TaskImportPointCloudParams>(true);
    task<TaskImportRasterParams>(true);
    task<TaskImportReferenceParams>(true);
    task<TaskImportShapesParams>(true);
    task<TaskImportTiledModelParams>(true);
    task<TaskImportTrajectoryParams>(true);
    task<TaskImportVideoParams>(true);
    task<TaskInvertMasksParams>(true);
    task<TaskLoadProjectParams>(true);
    task<TaskMatchPhotosParams>(true);
    task<TaskMergeAssetsParams>(true);
    task<TaskMergeChunksParams>(true);
    task<TaskOptimizeCamerasParams>(true);
    task<TaskPansharpenOrthomosaicParams>(true);
    task<TaskPlanMissionParams>(true);
    task<TaskPublishDataParams>(true);
    task<TaskReduceOverlapParams>(true);
    task<TaskRefineMarkersParams>(false);
    task<TaskRefineModelParams>(true);
    task<TaskRemoveLightingParams>(true);
    task<TaskRenderDepthMapsParams>(true);
    // This parameter class derives from TaskBuildDepthMapsParams and inherits its static kName;
    // only the overridden name() tells the two apart, so the name has to be asked of an instance.
    task<TaskRenderImagesParams>(false);
    task<TaskResetMasksParams>(true);
    task<TaskResetOrthomosaicParams>(false);
    task<TaskRunScriptParams>(true);
    task<TaskSaveProjectParams>(true);
    task<TaskSelectPointsParams>(false);
    task<TaskSmoothModelParams>(true);
    pointCloudTask<TaskSmoothPointCloudParams>(true);
    task<TaskTrackMarkersParams>(true);
    task<TaskTransformRasterParams>(true);
    task<TaskTriangulateTiePointsParams>(true);
    task<TaskUpdateElevationParams>(false);
    task<TaskUpdateOrthomosaicParams>(false);
}
