#pragma once

// A dense point cloud or laser scan of a frame, stored as octree files.

#include <memory>
#include <string>

#include "document/asset.h"

class PointCloud : public Asset {
public:
    // A new asset in memory: loaded and modified.
    PointCloud();
    // An asset over an existing container file ("dense_cloud.zip"), not loaded yet.
    explicit PointCloud(const std::string& path);
    ~PointCloud() override;

    // A copy with the same properties whose data no longer depend on this asset's files, so that the folder
    // those files lie in can be removed.
    std::shared_ptr<PointCloud> detachedCopy(const ProgressCallback& progress) const;
};
