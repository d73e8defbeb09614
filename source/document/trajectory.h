#pragma once

// A trajectory of a frame: timed positions of a moving scanner or vehicle.

#include "document/asset.h"

class Trajectory : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Trajectory();
    ~Trajectory() override;
};
