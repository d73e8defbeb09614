#pragma once

// The vector shapes of a frame (polygons, polylines, points) in groups, with their coordinate system.

#include "document/asset.h"

class Shapes : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Shapes();
    ~Shapes() override;
};
