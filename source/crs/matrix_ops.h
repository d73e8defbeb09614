#pragma once

// The 4x4 and 3x3 matrix arithmetic of the coordinate code: products, inverses that give the zero matrix for
// a singular input, and the projective application of a 4x4 matrix to a point.

#include "geom/matrix.h"
#include "geom/vector.h"

namespace crsmath {

inline matrix4x4<double> mul(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> r;
    multiplyMatrix4x4(a.data(), b.data(), r.data());
    return r;
}

// Adjugate times 1/det; the zero matrix when the determinant is exactly 0.
inline matrix4x4<double> inv(const matrix4x4<double>& m) {
    matrix4x4<double> r;
    if (!invertMatrix4x4(m.data(), r.data())) return matrix4x4<double>();
    return r;
}

inline matrix3x3<double> inv(const matrix3x3<double>& m) {
    matrix3x3<double> r;
    if (!invertMatrix3x3(m, r)) return matrix3x3<double>();
    return r;
}

// The first three components of m * (p, 1) divided by the fourth.
inline vector3<double> apply(const matrix4x4<double>& m, const vector3<double>& p) {
    const double* a = m.data();
    const double x = a[0] * p.x + a[1] * p.y + a[2] * p.z + a[3];
    const double y = a[4] * p.x + a[5] * p.y + a[6] * p.z + a[7];
    const double z = a[8] * p.x + a[9] * p.y + a[10] * p.z + a[11];
    const double w = a[12] * p.x + a[13] * p.y + a[14] * p.z + a[15];
    return {x / w, y / w, z / w};
}

inline matrix3x3<double> upper3x3(const matrix4x4<double>& m) {
    matrix3x3<double> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
    return r;
}

inline matrix4x4<double> diagonal(double a, double b, double c, double d) {
    matrix4x4<double> r;
    r(0, 0) = a;
    r(1, 1) = b;
    r(2, 2) = c;
    r(3, 3) = d;
    return r;
}

inline matrix4x4<double> translation(const vector3<double>& t) {
    matrix4x4<double> r = matrix4x4<double>::identity();
    r(0, 3) = t.x;
    r(1, 3) = t.y;
    r(2, 3) = t.z;
    return r;
}

// Exact comparison with the identity; a NaN entry never equals.
inline bool isIdentity(const matrix4x4<double>& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!(m(r, c) == (r == c ? 1.0 : 0.0))) return false;
    return true;
}

// Length of column c of the upper 3x3 block; the squared sum itself when it is not positive.
inline double columnLength(const matrix4x4<double>& m, int c) {
    const double s = m(0, c) * m(0, c) + m(1, c) * m(1, c) + m(2, c) * m(2, c);
    return s > 0.0 ? std::sqrt(s) : s;
}

}  // namespace crsmath
