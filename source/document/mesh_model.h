#pragma once

// The mesh model of a frame with its textures.

#include "document/asset.h"

class MeshModel : public Asset {
public:
    // A new asset in memory: loaded and modified.
    MeshModel();
    ~MeshModel() override;
};
