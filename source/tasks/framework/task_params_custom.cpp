// What single parameter sets answer from their values: GPU use that depends on more than the stage, and
// the checks of values no run can use.

#include <stdexcept>

#include "tasks/framework/task_param_sets.h"

namespace {

// The sources that a depth-based mesh reconstruction works from.
bool isDenseSource(DataSource source) {
    return source == DataSource::PointCloudData || source == DataSource::DepthMapsData ||
           source == DataSource::LaserScansData || source == DataSource::DepthMapsAndLaserScansData;
}

}  // namespace

bool TaskBuildDemParams::supportsGpu() const {
    return source_data == DataSource::DepthMapsData;
}

bool TaskBuildModelParams::supportsGpu() const {
    return isDenseSource(source_data);
}

bool TaskBuildTextureParams::supportsGpu() const {
    return blending_mode == BlendingMode::NaturalBlending;
}

bool TaskBuildTiledModelParams::supportsGpu() const {
    if (!isDenseSource(source_data)) return false;
    return subtask == 0 || ((subtask == 5 || subtask == 10) && workgroup_offset == 0);
}

void TaskBuildTiledModelParams::validate() const {
    if (face_count <= 0)
        throw std::runtime_error("Invalid parameter: face_count should be greater than zero");
}
