#pragma once

// A box with its own axes: the columns of `rotation` are the box axes in outer coordinates, so a box-local
// point l lies at rotation * l + center; `size` holds the full edge lengths along those axes. A point p has the
// box coordinates rotation^T * (p - center).

#include "geom/matrix.h"
#include "geom/vector.h"

#include <array>
#include <cmath>
#include <limits>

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

    // Grows the box in its own axes to the smallest one that holds the old box and the point; a box of zero
    // size becomes the point with the size of one machine epsilon on each axis.
    void extend(const vector3<T>& p) {
        if (size.x == T(0) && size.y == T(0) && size.z == T(0)) {
            center = p;
            const T e = std::numeric_limits<T>::epsilon();
            size = vector3<T>(e, e, e);
            return;
        }
        const vector3<T> local = rotation.transposed() * (p - center);
        vector3<T> mid;
        for (int k = 0; k < 3; ++k) {
            T lo = -size[k] / 2, hi = size[k] / 2;
            if (local[k] < lo) lo = local[k];
            if (local[k] > hi) hi = local[k];
            mid[k] = (lo + hi) / 2;
            size[k] = hi - lo;
        }
        center = center + rotation * mid;
    }

    constexpr bool operator==(const oriented_bbox3& o) const {
        return rotation == o.rotation && center == o.center && size == o.size;
    }
    constexpr bool operator!=(const oriented_bbox3& o) const { return !(*this == o); }
};
