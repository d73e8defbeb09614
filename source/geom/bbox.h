#pragma once

// Axis-aligned rectangles and boxes. A new box is empty: its minimum is the largest value of the type and
// its maximum the lowest, so that adding the first point makes the box that point. A box is empty when its
// minimum exceeds its maximum on any axis, or when a bound is NaN.

#include "geom/vector.h"

#include <algorithm>
#include <limits>

template <class T>
struct bbox2 {
    T x0 = std::numeric_limits<T>::max();
    T y0 = std::numeric_limits<T>::max();
    T x1 = std::numeric_limits<T>::lowest();
    T y1 = std::numeric_limits<T>::lowest();

    constexpr bbox2() = default;
    constexpr bbox2(T minX, T minY, T maxX, T maxY) : x0(minX), y0(minY), x1(maxX), y1(maxY) {}

    constexpr bool isEmpty() const { return !(x0 <= x1) || !(y0 <= y1); }
    constexpr T width() const { return x1 - x0; }
    constexpr T height() const { return y1 - y0; }
    constexpr vector2<T> center() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
    // Corner i takes the maximum on axis k when bit k of i is set.
    constexpr vector2<T> corner(int i) const { return {(i & 1) ? x1 : x0, (i & 2) ? y1 : y0}; }

    void add(const vector2<T>& p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    // Borders included.
    constexpr bool contains(const vector2<T>& p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
    // Boxes that only touch intersect.
    constexpr bool intersects(const bbox2& o) const { return !(o.x0 > x1 || o.x1 < x0 || o.y0 > y1 || o.y1 < y0); }

    constexpr bool operator==(const bbox2& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
    constexpr bool operator!=(const bbox2& o) const { return !(*this == o); }
};

template <class T>
struct bbox3 {
    vector3<T> min{std::numeric_limits<T>::max(), std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
    vector3<T> max{std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest(),
                   std::numeric_limits<T>::lowest()};

    constexpr bbox3() = default;
    constexpr bbox3(const vector3<T>& lo, const vector3<T>& hi) : min(lo), max(hi) {}

    constexpr bool isEmpty() const { return !(min.x <= max.x) || !(min.y <= max.y) || !(min.z <= max.z); }
    void add(const vector3<T>& p) {
        min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
        max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
    }
    // Corner i takes the maximum on axis k when bit k of i is set.
    constexpr vector3<T> corner(int i) const {
        return {(i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z};
    }

    constexpr bool operator==(const bbox3& o) const { return min == o.min && max == o.max; }
    constexpr bool operator!=(const bbox3& o) const { return !(*this == o); }
};
