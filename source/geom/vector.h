/*
 * Provides small value types of two, three and four components with componentwise arithmetic, dot
 * products and, for the two shorter ones, lengths. Binary operators return new values, while
 * compound assignments change the object in place. Divisors and indices are used unchecked. The
 * size assertions at the end hold the packed layout that pointer access to arrays depends on.
 */
#pragma once

// Plain coordinate pairs and triples. They are standard-layout aggregates of their components only, so an
// array of vector2<double> is an array of interleaved doubles (x0, y0, x1, y1, ...) that the solvers may
// read through a double pointer.

#include <cmath>
#include <cstddef>

template <class T>
struct vector2 {
    T x{};
    T y{};

    constexpr vector2() = default;
    constexpr vector2(T x_, T y_) : x(x_), y(y_) {}

    // There is no range check: index 0 gives x and any other value gives y.
    constexpr T& operator[](std::size_t i) { return i == 0 ? x : y; }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : y; }

    constexpr vector2 operator+(const vector2& o) const { return {x + o.x, y + o.y}; }
    constexpr vector2 operator-(const vector2& o) const { return {x - o.x, y - o.y}; }
    constexpr vector2 operator-() const { return {-x, -y}; }
    constexpr vector2 operator*(T s) const { return {x * s, y * s}; }
    constexpr vector2 operator/(T s) const { return {x / s, y / s}; }
    constexpr vector2& operator+=(const vector2& o) { x += o.x; y += o.y; return *this; }
    constexpr vector2& operator-=(const vector2& o) { x -= o.x; y -= o.y; return *this; }
    // s is a copy, so v *= v.x is well defined: (2, 3) becomes (4, 6), with y still multiplied by
    // the old x.
    constexpr vector2& operator*=(T s) { x *= s; y *= s; return *this; }
    // Exact comparison without tolerance; with floating-point T a NaN component makes a vector
    // unequal even to itself.
    constexpr bool operator==(const vector2& o) const { return x == o.x && y == o.y; }
    constexpr bool operator!=(const vector2& o) const { return !(*this == o); }

    constexpr T dot(const vector2& o) const { return x * o.x + y * o.y; }
    constexpr T squaredNorm() const { return x * x + y * y; }
    // (3, 4) gives sqrt(25) = 5. The squares are formed first, so with doubles a component near
    // 1e200 overflows to infinity although the length itself would fit.
    T norm() const { return std::sqrt(squaredNorm()); }
};

template <class T>
struct vector3 {
    T x{};
    T y{};
    T z{};

    constexpr vector3() = default;
    constexpr vector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    constexpr T& operator[](std::size_t i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr vector3 operator+(const vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr vector3 operator-(const vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr vector3 operator-() const { return {-x, -y, -z}; }
    constexpr vector3 operator*(T s) const { return {x * s, y * s, z * s}; }
    constexpr vector3 operator/(T s) const { return {x / s, y / s, z / s}; }
    constexpr vector3& operator+=(const vector3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr vector3& operator-=(const vector3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr vector3& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    constexpr bool operator==(const vector3& o) const { return x == o.x && y == o.y && z == o.z; }
    constexpr bool operator!=(const vector3& o) const { return !(*this == o); }

    constexpr T dot(const vector3& o) const { return x * o.x + y * o.y + z * o.z; }
    // Depends on the order of the operands: (1, 0, 0) cross (0, 1, 0) is (0, 0, 1), and swapping
    // the two gives (0, 0, -1).
    constexpr vector3 cross(const vector3& o) const {
        return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
    constexpr T squaredNorm() const { return x * x + y * y + z * z; }
    T norm() const { return std::sqrt(squaredNorm()); }
};

// A homogeneous point or plane (x, y, z, w).
template <class T>
struct vector4 {
    T x{};
    T y{};
    T z{};
    // Zero by default, not one, so a default vector4 is the zero vector and not the origin as a
    // finite point.
    T w{};

    constexpr vector4() = default;
    constexpr vector4(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}
    constexpr vector4(const vector3<T>& v, T w_) : x(v.x), y(v.y), z(v.z), w(w_) {}

    constexpr T& operator[](std::size_t i) { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }

    constexpr vector4 operator+(const vector4& o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
    constexpr vector4 operator-(const vector4& o) const { return {x - o.x, y - o.y, z - o.z, w - o.w}; }
    constexpr vector4 operator*(T s) const { return {x * s, y * s, z * s, w * s}; }
    // Compares the stored components, not the points they stand for: (1, 2, 3, 1) and (2, 4, 6, 2)
    // differ here although dividing by w gives the same point.
    constexpr bool operator==(const vector4& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
    constexpr bool operator!=(const vector4& o) const { return !(*this == o); }

    // For a plane and a point this is zero when the point lies on the plane: (0, 0, 1, -2) and (5,
    // 7, 2, 1) give 2 - 2 = 0.
    constexpr T dot(const vector4& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
    // The first three components.
    constexpr vector3<T> xyz() const { return {x, y, z}; }
};

// T is deduced from both arguments and they must agree: for a vector of doubles 2.0 * v compiles
// and 2 * v does not.
template <class T>
constexpr vector2<T> operator*(T s, const vector2<T>& v) { return v * s; }
template <class T>
constexpr vector3<T> operator*(T s, const vector3<T>& v) { return v * s; }

static_assert(sizeof(vector2<double>) == 2 * sizeof(double), "vector2 must be two packed components");
static_assert(sizeof(vector3<double>) == 3 * sizeof(double), "vector3 must be three packed components");
static_assert(sizeof(vector4<double>) == 4 * sizeof(double), "vector4 must be four packed components");
