#pragma once

// A group of chunk-level markers.

#include "document/group.h"

class MarkerGroup : public Group {
public:
    MarkerGroup(const std::weak_ptr<Chunk>& chunk, key_t key) : Group(object_type::MarkerGroup, key, chunk) {}

    // 1 enabled, 2 selected.
    bool matchesFilter(int mask) const { return !((mask & 1) && !enabled()) && !((mask & 2) && !selected()); }
};
