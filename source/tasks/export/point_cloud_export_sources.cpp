/*
 * Picks the point clouds for an export and the coordinate system it falls back on. Explicit keys
 * take precedence over the frame's default cloud, and both functions resolve them through the same
 * lookup.
 */
#include "tasks/export/point_cloud_export_sources.h"

#include "document/chunk.h"
#include "document/frame.h"
#include "document/object_key.h"
#include "document/point_cloud.h"

namespace {

std::vector<std::shared_ptr<PointCloud>> cloudsByKeys(const Frame& frame, const ParamKeySet& keys) {
    KeySet wanted;
    for (std::int32_t key : keys) wanted.insert(key);
    return frame.pointCloudsByKeys(wanted);
}

}  // namespace

std::vector<std::shared_ptr<PointCloud>> selectExportPointClouds(const std::shared_ptr<Frame>& frame,
                                                                 const TaskExportPointCloudParams& params) {
    if (!frame) return {};
    if (!params.point_clouds.empty()) return cloudsByKeys(*frame, params.point_clouds);
    std::shared_ptr<PointCloud> cloud = frame->pointCloud();
    // Returns an empty list, not one holding a null pointer, so callers can test for emptiness
    // alone.
    if (!cloud) return {};
    return {cloud};
}

CoordinateSystem defaultPointCloudExportCrs(const std::shared_ptr<Chunk>& chunk, const ParamKeySet& keys,
                                            DataSource source) {
    CoordinateSystem result;
    if (!chunk) return result;
    if (source == DataSource::PointCloudData) {
        const std::shared_ptr<Frame> frame = chunk->frame();
        std::shared_ptr<PointCloud> cloud;
        if (frame) {
            if (!keys.empty()) {
                const std::vector<std::shared_ptr<PointCloud>> clouds = cloudsByKeys(*frame, keys);
                // Keys that match nothing leave the cloud null; the default cloud does not step
                // in, and only the chunk's system below can still apply.
                if (!clouds.empty()) cloud = clouds.front();
            } else {
                cloud = frame->pointCloud();
            }
        }
        if (cloud) result = cloud->crs().isValid() ? cloud->crs() : chunk->crs();
    }
    // Reached with an invalid result for other sources too; an unreferenced chunk leaves it
    // invalid.
    if (!result.isValid() && chunk->hasTransform()) result = chunk->crs();
    return result;
}
