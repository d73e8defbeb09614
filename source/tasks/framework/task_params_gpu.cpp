// The parameter sets whose GPU use depends on their values rather than on their stage alone.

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
