#pragma once

// A box with its own axes: the columns of `rotation` are the box axes in outer coordinates, so a box-local
// point l lies at rotation * l + center; `size` holds the full edge lengths along those axes. A point p has the
// box coordinates rotation^T * (p - center).

#include "geom/matrix.h"
#include "geom/vector.h"

#include <array>

template <class T>
struct oriented_bbox3 {
    matrix3x3<T> rotation = matrix3x3<T>::identity();
    vector3<T> center{};
    vector3<T> size{};

    // center + rotation * (+-size / 2), with the x sign changing fastest, then y, then z.
    std::array<vector3<T>, 8> corners() const {
        std::array<vector3<T>, 8> out;
        for (int i = 0; i < 8; ++i) {
            const vector3<T> local((i & 1) ? size.x / 2 : -size.x / 2, (i & 2) ? size.y / 2 : -size.y / 2,
                                   (i & 4) ? size.z / 2 : -size.z / 2);
            out[i] = center + rotation * local;
        }
        return out;
    }

    constexpr bool operator==(const oriented_bbox3& o) const {
        return rotation == o.rotation && center == o.center && size == o.size;
    }
    constexpr bool operator!=(const oriented_bbox3& o) const { return !(*this == o); }
};
