#pragma once

// The description of one frame of an image file: what a reader delivers for its current frame and what a
// writer is given for the file it writes.

#include <cstdint>

#include "core/data_type.h"
#include "image/formats/image_tags.h"

struct ImageInfo {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t channels = 0;
    DataType type = DataType(0);
    uint64_t tileWidth = 0;   // 0 = not tiled
    uint64_t tileHeight = 0;  // 0 = not tiled
    uint64_t stripHeight = 0; // rows per strip; 0 = the format's default
    // The channel of each role R, G, B, A, N, I, Z; -1 = absent. An index not below `channels` reads as -1.
    int64_t roles[7] = {-1, -1, -1, -1, -1, -1, -1};
    ImageTagMap tags;
};
