#pragma once

// The tie points of a frame: tracks, points per component and projections per camera and point cloud.

#include "document/asset.h"

class TiePoints : public Asset {
public:
    // A new asset in memory: loaded and modified.
    TiePoints();
    ~TiePoints() override;

    // Removes the tie points and projections that no longer belong to valid cameras or points.
    void update(const ProgressCallback& progress);
    // Removes the data of these sources (22: point clouds) and updates when anything was removed.
    void removeSources(const ObjectKeySet& sources, const ProgressCallback& progress);
    // Drops the data kept for these components.
    void removeComponents(const KeySet& componentKeys);
};
