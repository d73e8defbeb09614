#pragma once

// The depth maps of a frame's cameras, in block archives.

#include "document/asset.h"

class DepthMaps : public Asset {
public:
    // A new asset in memory: loaded and modified.
    DepthMaps();
    ~DepthMaps() override;
};
