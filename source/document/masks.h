#pragma once

// The image masks of a frame's cameras.

#include "document/asset.h"

class Masks : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Masks();
    ~Masks() override;
};
