#pragma once

// An orthomosaic of a frame: a tiled raster pyramid with orthophoto blocks and patches.

#include "document/asset.h"

class Orthomosaic : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Orthomosaic();
    ~Orthomosaic() override;
};
