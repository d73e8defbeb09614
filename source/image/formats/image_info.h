#pragma once

// The description of one frame of an image file, shared by the readers and writers of every format.

#include <cstdint>
#include <functional>
#include <map>

#include "core/data_type.h"
#include "core/variant.h"
#include "image/channel_layout.h"

// Options given to a reader when it opens, metadata items a reader delivers, and settings and metadata a
// writer receives, all in one space of integer tag codes. A format ignores codes it does not use.
using ImageTagMap = std::map<int32_t, Variant>;

// Called with the percentage done, from 0 towards 100; an empty function is not called.
using ProgressFunction = std::function<void(double)>;

struct ImageInfo {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t channels = 0;
    DataType type = DT_UNDEFINED;
    // 0 when not tiled.
    uint64_t tileWidth = 0;
    uint64_t tileHeight = 0;
    // Rows per strip for formats that store strips; 0 for the format's default.
    uint64_t stripHeight = 0;
    // Channel index of each role in ChannelRole order; an index not below `channels` is stored as -1.
    int64_t roles[kChannelRoleCount] = {-1, -1, -1, -1, -1, -1, -1};
    ImageTagMap tags;

    // Count = channels and the roles, without overrides.
    ChannelLayout layout() const;
    // Takes the layout's roles, those not below `channels` as -1.
    void setRoles(const ChannelLayout& layout);
};
