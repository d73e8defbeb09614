#pragma once

// The camera images a frame stores itself (for cameras without a photo file).

#include "document/asset.h"

class Images : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Images();
    ~Images() override;
};
