#pragma once

// The calibration board of a frame.

#include "document/asset.h"

class Chessboard : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Chessboard();
    ~Chessboard() override;
};
