#pragma once

// A tiled model of a frame.

#include "document/asset.h"

class TiledModel : public Asset {
public:
    // A new asset in memory: loaded and modified.
    TiledModel();
    ~TiledModel() override;
};
