#pragma once

// Small fixed-size matrices on plain arrays, stored row by row (element (r, c) of an n-column matrix at
// n*r + c) and acting on column vectors. Rotations follow the same convention: the rotated vector is R*v.
// Nothing here allocates or throws; a zero determinant is the only condition the inverses report.

#include "geom/vector.h"

#include <cmath>
#include <cstddef>

template <class T>
struct matrix3x3 {
    T m[9]{};

    static constexpr matrix3x3 identity() {
        matrix3x3 r;
        r.m[0] = r.m[4] = r.m[8] = T(1);
        return r;
    }

    constexpr T& operator[](std::size_t i) { return m[i]; }
    constexpr const T& operator[](std::size_t i) const { return m[i]; }
    constexpr T& operator()(std::size_t r, std::size_t c) { return m[3 * r + c]; }
    constexpr const T& operator()(std::size_t r, std::size_t c) const { return m[3 * r + c]; }
    constexpr T* data() { return m; }
    constexpr const T* data() const { return m; }

    constexpr bool operator==(const matrix3x3& o) const {
        for (int i = 0; i < 9; ++i)
            if (m[i] != o.m[i]) return false;
        return true;
    }
    constexpr bool operator!=(const matrix3x3& o) const { return !(*this == o); }

    constexpr matrix3x3 operator*(const matrix3x3& b) const {
        matrix3x3 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.m[3 * i + j] = m[3 * i] * b.m[j] + m[3 * i + 1] * b.m[3 + j] + m[3 * i + 2] * b.m[6 + j];
        return r;
    }
    constexpr vector3<T> operator*(const vector3<T>& v) const {
        return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                m[6] * v.x + m[7] * v.y + m[8] * v.z};
    }
    constexpr matrix3x3 transposed() const {
        matrix3x3 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r.m[3 * j + i] = m[3 * i + j];
        return r;
    }

    void setIdentity() { *this = identity(); }

    // this <- A*this, or A^T*this when transposed is set. A may be this matrix itself.
    void premultiply(const matrix3x3& A, bool transposed = false) {
        const matrix3x3 a = transposed ? A.transposed() : A;
        *this = a * *this;
    }
    // this <- this*A, or this*A^T when transposed is set. A may be this matrix itself.
    void postmultiply(const matrix3x3& A, bool transposed = false) {
        const matrix3x3 a = transposed ? A.transposed() : A;
        *this = *this * a;
    }
    // this <- T*this with the planar translation T = [[1, 0, tx], [0, 1, ty], [0, 0, 1]].
    void premultiplyTranslation(T tx, T ty) {
        for (int c = 0; c < 3; ++c) {
            m[c] += tx * m[6 + c];
            m[3 + c] += ty * m[6 + c];
        }
    }
    // this <- diag(sx, sy, 1)*this.
    void premultiplyScale(T sx, T sy) {
        for (int c = 0; c < 3; ++c) {
            m[c] *= sx;
            m[3 + c] *= sy;
        }
    }
    // this <- R*this with R = [[cos, sin, 0], [-sin, cos, 0], [0, 0, 1]].
    void premultiplyRotation(T angle) {
        const T c = std::cos(angle);
        const T s = std::sin(angle);
        for (int k = 0; k < 3; ++k) {
            const T r0 = m[k];
            const T r1 = m[3 + k];
            m[k] = c * r0 + s * r1;
            m[3 + k] = -s * r0 + c * r1;
        }
    }
    // this <- diag(flipX ? -1 : 1, flipY ? -1 : 1, 1)*this.
    void premultiplyFlip(bool flipX, bool flipY) {
        for (int c = 0; c < 3; ++c) {
            if (flipX) m[c] = -m[c];
            if (flipY) m[3 + c] = -m[3 + c];
        }
    }
    // out = this*v, or this^T*v when transposed is set. out may be v.
    void mulVectorTransposed(const vector3<T>& v, vector3<T>& out, bool transposed) const {
        out = transposed ? this->transposed() * v : *this * v;
    }
};

template <class T>
struct matrix4x4 {
    T m[16]{};

    static constexpr matrix4x4 identity() {
        matrix4x4 r;
        r.m[0] = r.m[5] = r.m[10] = r.m[15] = T(1);
        return r;
    }

    constexpr T& operator[](std::size_t i) { return m[i]; }
    constexpr const T& operator[](std::size_t i) const { return m[i]; }
    constexpr T& operator()(std::size_t r, std::size_t c) { return m[4 * r + c]; }
    constexpr const T& operator()(std::size_t r, std::size_t c) const { return m[4 * r + c]; }
    constexpr T* data() { return m; }
    constexpr const T* data() const { return m; }

    constexpr bool operator==(const matrix4x4& o) const {
        for (int i = 0; i < 16; ++i)
            if (m[i] != o.m[i]) return false;
        return true;
    }
    constexpr bool operator!=(const matrix4x4& o) const { return !(*this == o); }

    void setIdentity() { *this = identity(); }
};

using matrix4x4f = matrix4x4<float>;

// Two rows of three: an affine map of the plane.
template <class T>
struct matrix2x3 {
    T m[6]{};

    constexpr T& operator[](std::size_t i) { return m[i]; }
    constexpr const T& operator[](std::size_t i) const { return m[i]; }
    constexpr T& operator()(std::size_t r, std::size_t c) { return m[3 * r + c]; }
    constexpr const T& operator()(std::size_t r, std::size_t c) const { return m[3 * r + c]; }
    constexpr T* data() { return m; }
    constexpr const T* data() const { return m; }

    constexpr bool operator==(const matrix2x3& o) const {
        for (int i = 0; i < 6; ++i)
            if (m[i] != o.m[i]) return false;
        return true;
    }
    constexpr bool operator!=(const matrix2x3& o) const { return !(*this == o); }
};

static_assert(sizeof(matrix3x3<double>) == 9 * sizeof(double), "matrix3x3 must be nine packed elements");
static_assert(sizeof(matrix4x4<double>) == 16 * sizeof(double), "matrix4x4 must be sixteen packed elements");

// Inverses. Each returns false, leaving out untouched, when the determinant is exactly zero; otherwise every
// cofactor is multiplied by the reciprocal of the determinant. out may be the input.
bool invertMatrix2x2(const double* m, double* out);
bool invertMatrix3x3(const matrix3x3<double>& m, matrix3x3<double>& out);
bool invertMatrix4x4(const double* m, double* out);
bool invertMatrix4x4f(const float* m, float* out);

// out = a*b and out = m^T on sixteen values; out may alias an input.
void multiplyMatrix4x4(const double* a, const double* b, double* out);
void multiplyMatrix4x4f(const float* a, const float* b, float* out);
void transposeMatrix4x4(const double* m, double* out);
void transposeMatrix4x4f(const float* m, float* out);

// out = m^T; out may be m.
void transposeMatrix3x3(const matrix3x3<double>& m, matrix3x3<double>& out);
// c = a*b; c may be a or b.
void multiplyMatrix3x3(const matrix3x3<double>& a, const matrix3x3<double>& b, matrix3x3<double>& c);

// M = R*Q with R upper triangular and Q orthogonal, by three Givens rotations applied on the right that clear
// (2, 1), (2, 0) and (1, 0) in this order. R22 >= 0 and R11 <= 0; the sign of R00 follows the input. A pair
// that is already zero needs no rotation and is skipped. Always true.
bool rqDecompose3x3(const matrix3x3<double>& M, matrix3x3<double>& R, matrix3x3<double>& Q);

// A (3x2) = Q (3x2, orthonormal columns) * R (2x2 upper triangular) by Gram-Schmidt on the columns. A zero
// column is given a unit direction orthogonal to the other one, so Q stays orthonormal. Always true.
bool qrDecompose3x2(const double* A, double* Q, double* R);

// M (2x3) = K (2x2 upper triangular) * Q (2x3, orthonormal rows), Gram-Schmidt starting from the second row.
// Always true.
bool rqDecompose2x3(const double* M, double* K, double* Q);
