#pragma once

// An elevation model of a frame: a tiled raster pyramid of heights with editing patches.

#include "document/asset.h"

class Elevation : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Elevation();
    ~Elevation() override;
};
