#pragma once

// Axis-aligned boxes and the oriented region box. An axis-aligned box with its minimum above its maximum on
// any axis is empty; the empty box that growing starts from has the largest double as minimum and its
// negative as maximum.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "geom/matrix.h"
#include "geom/vector.h"

template <class T>
struct bbox2 {
    vector2<T> min{std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
    vector2<T> max{-std::numeric_limits<T>::max(), -std::numeric_limits<T>::max()};

    constexpr bbox2() = default;
    constexpr bbox2(const vector2<T>& lo, const vector2<T>& hi) : min(lo), max(hi) {}

    // A NaN bound counts as empty.
    constexpr bool isEmpty() const { return !(min.x <= max.x) || !(min.y <= max.y); }
    // Grows to contain the point.
    constexpr void add(const vector2<T>& p) {
        if (p.x < min.x) min.x = p.x;
        if (p.y < min.y) min.y = p.y;
        if (p.x > max.x) max.x = p.x;
        if (p.y > max.y) max.y = p.y;
    }
    constexpr bool operator==(const bbox2& o) const { return min == o.min && max == o.max; }
    constexpr bool operator!=(const bbox2& o) const { return !(*this == o); }
};

template <class T>
struct bbox3 {
    vector3<T> min{std::numeric_limits<T>::max(), std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
    vector3<T> max{-std::numeric_limits<T>::max(), -std::numeric_limits<T>::max(), -std::numeric_limits<T>::max()};

    constexpr bbox3() = default;
    constexpr bbox3(const vector3<T>& lo, const vector3<T>& hi) : min(lo), max(hi) {}

    constexpr bool isEmpty() const {
        return !(min.x <= max.x) || !(min.y <= max.y) || !(min.z <= max.z);
    }
    constexpr void add(const vector3<T>& p) {
        for (int i = 0; i < 3; ++i) {
            if (p[i] < min[i]) min[i] = p[i];
            if (p[i] > max[i]) max[i] = p[i];
        }
    }
    // Corner i takes the maximum on axis k when bit k of i is set.
    constexpr vector3<T> corner(int i) const {
        return {(i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z};
    }
    constexpr bool operator==(const bbox3& o) const { return min == o.min && max == o.max; }
    constexpr bool operator!=(const bbox3& o) const { return !(*this == o); }
};

// A box turned by `rotation`, whose columns are the box's own axes in outer coordinates: a box-local point l
// lies at rotation * l + center; `size` holds the full extents along the box's axes.
template <class T>
struct oriented_bbox3 {
    matrix3x3<T> rotation = matrix3x3<T>::identity();
    vector3<T> center{};
    vector3<T> size{};

    // rotation * (+-size/2) + center; corner i takes -size/2 on axis k when bit k of i is set.
    std::array<vector3<T>, 8> corners() const {
        std::array<vector3<T>, 8> out;
        for (int i = 0; i < 8; ++i) {
            const vector3<T> d{(i & 1) ? -size.x / 2 : size.x / 2, (i & 2) ? -size.y / 2 : size.y / 2,
                               (i & 4) ? -size.z / 2 : size.z / 2};
            out[static_cast<std::size_t>(i)] = rotation * d + center;
        }
        return out;
    }

    // Grows the box in its own axes to the smallest one that holds the old box and the point; a box of zero
    // size becomes the point with the size of one machine epsilon on each axis.
    void extend(const vector3<T>& p) {
        if (size.x == T(0) && size.y == T(0) && size.z == T(0)) {
            center = p;
            size = vector3<T>(std::numeric_limits<T>::epsilon(), std::numeric_limits<T>::epsilon(), std::numeric_limits<T>::epsilon());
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

    bool operator==(const oriented_bbox3& o) const {
        return rotation == o.rotation && center == o.center && size == o.size;
    }
};
