#include "tasks/photo/register_photo_tasks.h"

#include "camera/model_services.h"
#include "tasks/photo/task_add_frames.h"
#include "tasks/photo/task_add_photos.h"
#include "tasks/photo/task_align_cameras.h"
#include "tasks/photo/task_align_chunks.h"
#include "tasks/photo/task_analyze_images.h"
#include "tasks/photo/task_match_photos.h"

void registerPhotoTasks() {
    // The photo metadata readers of the import (rolling shutter, vignetting) turn angles into rotations
    // through these services, whichever program runs the tasks.
    installCameraModelServices();
    AbstractTask::replaceTask<TaskAddFrames>();
    AbstractTask::replaceTask<TaskAddPhotos>();
    AbstractTask::replaceTask<TaskAlignCameras>();
    AbstractTask::replaceTask<TaskAlignChunks>();
    AbstractTask::replaceTask<TaskAnalyzeImages>();
    AbstractTask::replaceTask<TaskMatchPhotos>();
}
