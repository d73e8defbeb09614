#pragma once

// Growing axis-aligned boxes by points and boxes; an empty box (a minimum above its maximum on some axis)
// adds nothing.

#include <algorithm>

#include "geom/bbox.h"
#include "geom/vector.h"

namespace box_growth {

inline bool isEmpty(const bbox3<double>& box) {
    return !(box.min.x <= box.max.x && box.min.y <= box.max.y && box.min.z <= box.max.z);
}

inline void grow(bbox3<double>& box, const vector3<double>& p) {
    for (std::size_t a = 0; a < 3; ++a) {
        box.min[a] = std::min(box.min[a], p[a]);
        box.max[a] = std::max(box.max[a], p[a]);
    }
}

inline void grow(bbox3<double>& box, const bbox3<double>& other) {
    if (isEmpty(other)) return;
    grow(box, other.min);
    grow(box, other.max);
}

}  // namespace box_growth
