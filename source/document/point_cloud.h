#pragma once

// A dense point cloud or laser scan of a frame, stored as octree files.

#include "document/asset.h"

class PointCloud : public Asset {
public:
    // A new asset in memory: loaded and modified.
    PointCloud();
    ~PointCloud() override;
};
