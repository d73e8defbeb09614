#pragma once

// Small pieces of 3x3/4x4 arithmetic the estimate helpers share: blocks, scale-free rotations and
// projective products, on the row-major matrices of geom/matrix.h.

#include <cmath>

#include "geom/matrix.h"
#include "geom/vector.h"

namespace pose_ops {

inline matrix3x3<double> upper3x3(const matrix4x4<double>& m) {
    matrix3x3<double> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
    return r;
}

inline double columnLength(const matrix3x3<double>& m, int c) {
    return std::sqrt(m(0, c) * m(0, c) + m(1, c) * m(1, c) + m(2, c) * m(2, c));
}

// Every column divided by its length; a zero column stays zero.
inline matrix3x3<double> unitColumns(const matrix3x3<double>& m) {
    matrix3x3<double> r = m;
    for (int c = 0; c < 3; ++c) {
        const double n = columnLength(m, c);
        const double k = n == 0 ? 0.0 : 1.0 / n;
        for (int i = 0; i < 3; ++i) r(i, c) *= k;
    }
    return r;
}

// The rotation of a similarity: its 3x3 block with unit columns.
inline matrix3x3<double> rotationOf(const matrix4x4<double>& m) {
    return unitColumns(upper3x3(m));
}

inline matrix4x4<double> operator*(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> r;
    multiplyMatrix4x4(a.m, b.m, r.m);
    return r;
}

// M (p, 1) with the first three components divided by the fourth.
inline vector3<double> applyProjective(const matrix4x4<double>& m, const vector3<double>& p) {
    double out[4];
    for (int i = 0; i < 4; ++i) out[i] = m(i, 0) * p.x + m(i, 1) * p.y + m(i, 2) * p.z + m(i, 3);
    return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

inline vector3<double> translationOf(const matrix4x4<double>& m) {
    return {m(0, 3) / m(3, 3), m(1, 3) / m(3, 3), m(2, 3) / m(3, 3)};
}

// The inverse, or the zero matrix for a singular one.
inline matrix4x4<double> inverseOrZero(const matrix4x4<double>& m) {
    matrix4x4<double> r;
    if (!invertMatrix4x4(m.m, r.m)) r = matrix4x4<double>();
    return r;
}

// The unit-column block times the root mean square of the column lengths: a similarity's block with any
// shear of the axes' lengths evened out. Zero when the mean is not positive.
inline matrix3x3<double> evenlyScaled(const matrix3x3<double>& a) {
    const double mean = (columnLength(a, 0) * columnLength(a, 0) + columnLength(a, 1) * columnLength(a, 1) +
                         columnLength(a, 2) * columnLength(a, 2)) /
                        3.0;
    const double s = mean > 0 ? std::sqrt(mean) : 0.0;
    matrix3x3<double> r = unitColumns(a);
    for (double& v : r.m) v *= s;
    return r;
}

// Square roots of the diagonal of B C B^T. A negative diagonal entry gives NaN, not zero.
inline vector3<double> propagatedDeviations(const matrix3x3<double>& b, const matrix3x3<double>& c) {
    const matrix3x3<double> v = b * c * b.transposed();
    return {std::sqrt(v(0, 0)), std::sqrt(v(1, 1)), std::sqrt(v(2, 2))};
}

inline bool allZero(const vector3<double>& v) {
    return v.x == 0 && v.y == 0 && v.z == 0;
}

}  // namespace pose_ops
