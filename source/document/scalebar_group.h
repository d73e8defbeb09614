#pragma once

// A group of chunk-level scale bars.

#include "document/group.h"

class ScalebarGroup : public Group {
public:
    ScalebarGroup(const std::weak_ptr<Chunk>& chunk, key_t key) : Group(object_type::ScalebarGroup, key, chunk) {}

    // 1 enabled, 2 selected.
    bool matchesFilter(int mask) const { return !((mask & 1) && !enabled()) && !((mask & 2) && !selected()); }
};
