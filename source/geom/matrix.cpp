/*
 * Inverts, multiplies and transposes small matrices and splits them into triangular and
 * orthonormal factors. Inputs are read into locals or temporaries before an output is written,
 * which is what lets outputs share storage with inputs. The 4x4 operations are templates behind
 * thin double and float entry points. rqDecompose3x3 works by rotations, while rqDecompose2x3
 * reorders its rows and hands the work to qrDecompose3x2, which relies on orthogonalUnit when a
 * column gives no direction.
 */
#include "geom/matrix.h"

#include <cmath>

bool invertMatrix2x2(const double* m, double* out) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (det == 0.0) return false;
    const double r = 1.0 / det;
    // Copied first because out may be m: writing out[0] would destroy the m[0] that out[3] needs.
    const double a = m[0], b = m[1], c = m[2], d = m[3];
    out[0] = d * r;
    out[1] = -b * r;
    out[2] = -c * r;
    out[3] = a * r;
    return true;
}

bool invertMatrix3x3(const matrix3x3<double>& mat, matrix3x3<double>& out) {
    const double* m = mat.m;
    // The cofactors of the first row give the determinant and then, transposed, the first column
    // of the inverse. For diag(2, 4, 5), c00 = 20 and det = 40, so inv.m[0] = 0.5.
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0.0) return false;
    const double r = 1.0 / det;
    matrix3x3<double> inv;
    inv.m[0] = c00 * r;
    inv.m[1] = (m[2] * m[7] - m[1] * m[8]) * r;
    inv.m[2] = (m[1] * m[5] - m[2] * m[4]) * r;
    inv.m[3] = c01 * r;
    inv.m[4] = (m[0] * m[8] - m[2] * m[6]) * r;
    inv.m[5] = (m[2] * m[3] - m[0] * m[5]) * r;
    inv.m[6] = c02 * r;
    inv.m[7] = (m[1] * m[6] - m[0] * m[7]) * r;
    inv.m[8] = (m[0] * m[4] - m[1] * m[3]) * r;
    out = inv;
    return true;
}

namespace {

// Expands the determinant by pairs of rows: each term multiplies an upper minor by the lower minor
// on the other two columns, such as s01 with c23. The same twelve minors then serve all sixteen
// cofactors. For twice the identity s01 = c23 = 4, det = 16 and b[0] = 2 * 4 / 16 = 0.5.
template <class T>
bool invert4x4(const T* a, T* out) {
    // 2x2 minors of the upper two rows (s) and the lower two rows (c) on each pair of columns.
    const T s01 = a[0] * a[5] - a[4] * a[1];
    const T s02 = a[0] * a[6] - a[4] * a[2];
    const T s03 = a[0] * a[7] - a[4] * a[3];
    const T s12 = a[1] * a[6] - a[5] * a[2];
    const T s13 = a[1] * a[7] - a[5] * a[3];
    const T s23 = a[2] * a[7] - a[6] * a[3];
    const T c01 = a[8] * a[13] - a[12] * a[9];
    const T c02 = a[8] * a[14] - a[12] * a[10];
    const T c03 = a[8] * a[15] - a[12] * a[11];
    const T c12 = a[9] * a[14] - a[13] * a[10];
    const T c13 = a[9] * a[15] - a[13] * a[11];
    const T c23 = a[10] * a[15] - a[14] * a[11];
    const T det = s01 * c23 - s02 * c13 + s03 * c12 + s12 * c03 - s13 * c02 + s23 * c01;
    if (det == T(0)) return false;
    const T r = T(1) / det;
    T b[16];
    // In each row of the inverse the first two entries combine upper-row elements with lower
    // minors, the last two lower-row elements with upper minors.
    b[0] = (a[5] * c23 - a[6] * c13 + a[7] * c12) * r;
    b[1] = (-a[1] * c23 + a[2] * c13 - a[3] * c12) * r;
    b[2] = (a[13] * s23 - a[14] * s13 + a[15] * s12) * r;
    b[3] = (-a[9] * s23 + a[10] * s13 - a[11] * s12) * r;
    b[4] = (-a[4] * c23 + a[6] * c03 - a[7] * c02) * r;
    b[5] = (a[0] * c23 - a[2] * c03 + a[3] * c02) * r;
    b[6] = (-a[12] * s23 + a[14] * s03 - a[15] * s02) * r;
    b[7] = (a[8] * s23 - a[10] * s03 + a[11] * s02) * r;
    b[8] = (a[4] * c13 - a[5] * c03 + a[7] * c01) * r;
    b[9] = (-a[0] * c13 + a[1] * c03 - a[3] * c01) * r;
    b[10] = (a[12] * s13 - a[13] * s03 + a[15] * s01) * r;
    b[11] = (-a[8] * s13 + a[9] * s03 - a[11] * s01) * r;
    b[12] = (-a[4] * c12 + a[5] * c02 - a[6] * c01) * r;
    b[13] = (a[0] * c12 - a[1] * c02 + a[2] * c01) * r;
    b[14] = (-a[12] * s12 + a[13] * s02 - a[14] * s01) * r;
    b[15] = (a[8] * s12 - a[9] * s02 + a[10] * s01) * r;
    for (int i = 0; i < 16; ++i) out[i] = b[i];
    return true;
}

template <class T>
void multiply4x4(const T* a, const T* b, T* out) {
    // Collected aside because every row of the product reads all of b, which may be out.
    T r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[4 * i + j] = a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j] + a[4 * i + 2] * b[8 + j] + a[4 * i + 3] * b[12 + j];
    for (int i = 0; i < 16; ++i) out[i] = r[i];
}

template <class T>
void transpose4x4(const T* m, T* out) {
    T r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r[4 * j + i] = m[4 * i + j];
    for (int i = 0; i < 16; ++i) out[i] = r[i];
}

// Orthonormal to the unit vector q: the coordinate axis least aligned with q, with its q component removed.
void orthogonalUnit(const double* q, double* out) {
    // The smallest component of a unit vector has a square of at most 1/3, so the remainder v is
    // at least sqrt(2/3) long and the division below stays well conditioned. For q = (0.6, 0, 0.8)
    // axis 1 is chosen and the result is (0, 1, 0).
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(q[i]) < std::fabs(q[axis])) axis = i;
    double v[3] = {0.0, 0.0, 0.0};
    v[axis] = 1.0;
    const double h = q[axis];
    for (int i = 0; i < 3; ++i) v[i] -= h * q[i];
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) out[i] = v[i] / n;
}

}  // namespace

bool invertMatrix4x4(const double* m, double* out) { return invert4x4(m, out); }
// The determinant is a float here too, so it reaches zero sooner: a diagonal of four 1e-12 gives
// 1e-48, which is zero as a float but still invertible as a double.
bool invertMatrix4x4f(const float* m, float* out) { return invert4x4(m, out); }
void multiplyMatrix4x4(const double* a, const double* b, double* out) { multiply4x4(a, b, out); }
void multiplyMatrix4x4f(const float* a, const float* b, float* out) { multiply4x4(a, b, out); }
void transposeMatrix4x4(const double* m, double* out) { transpose4x4(m, out); }
void transposeMatrix4x4f(const float* m, float* out) { transpose4x4(m, out); }

void transposeMatrix3x3(const matrix3x3<double>& m, matrix3x3<double>& out) { out = m.transposed(); }

void multiplyMatrix3x3(const matrix3x3<double>& a, const matrix3x3<double>& b, matrix3x3<double>& c) { c = a * b; }

bool rqDecompose3x3(const matrix3x3<double>& M, matrix3x3<double>& R, matrix3x3<double>& Q) {
    matrix3x3<double> A = M;
    matrix3x3<double> Qx = matrix3x3<double>::identity();
    matrix3x3<double> Qy = matrix3x3<double>::identity();
    matrix3x3<double> Qz = matrix3x3<double>::identity();

    // Mixes columns 1 and 2. With (2, 1) = 3 and (2, 2) = 4, n = 5, c = -0.8 and s = 0.6, so the
    // pair becomes 0 and -5.
    double n = std::sqrt(A(2, 1) * A(2, 1) + A(2, 2) * A(2, 2));
    if (n != 0.0) {
        const double c = -A(2, 2) / n;
        const double s = A(2, 1) / n;
        Qx(1, 1) = c;
        Qx(1, 2) = -s;
        Qx(2, 1) = s;
        Qx(2, 2) = c;
        A = A * Qx;
        // Stores an exact zero in place of the rounding residue, so that R is strictly triangular.
        A(2, 1) = 0.0;
    }

    // Mixes columns 0 and 2 and leaves column 1 alone, so the zero at (2, 1) survives. (2, 2)
    // becomes +n whatever sign the first rotation left.
    n = std::sqrt(A(2, 0) * A(2, 0) + A(2, 2) * A(2, 2));
    if (n != 0.0) {
        const double c = A(2, 2) / n;
        const double s = A(2, 0) / n;
        Qy(0, 0) = c;
        Qy(0, 2) = s;
        Qy(2, 0) = -s;
        Qy(2, 2) = c;
        A = A * Qy;
        A(2, 0) = 0.0;
    }

    // Columns 0 and 1 are both zero in the last row by now, so mixing them keeps that row; (1, 1)
    // becomes -n.
    n = std::sqrt(A(1, 0) * A(1, 0) + A(1, 1) * A(1, 1));
    if (n != 0.0) {
        const double c = -A(1, 1) / n;
        const double s = A(1, 0) / n;
        Qz(0, 0) = c;
        Qz(0, 1) = -s;
        Qz(1, 0) = s;
        Qz(1, 1) = c;
        A = A * Qz;
        A(1, 0) = 0.0;
    }

    R = A;
    // A = M * Qx * Qy * Qz, so M is recovered by the transposes in reverse order.
    Q = Qz.transposed() * Qy.transposed() * Qx.transposed();
    return true;
}

bool qrDecompose3x2(const double* A, double* Q, double* R) {
    const double a0[3] = {A[0], A[2], A[4]};
    const double a1[3] = {A[1], A[3], A[5]};
    double q0[3];
    double q1[3];

    const double n0 = std::sqrt(a0[0] * a0[0] + a0[1] * a0[1] + a0[2] * a0[2]);
    if (n0 != 0.0) {
        for (int i = 0; i < 3; ++i) q0[i] = a0[i] / n0;
    } else {
        // No direction of its own: take the second column's, or any axis when that is zero too.
        const double n1 = std::sqrt(a1[0] * a1[0] + a1[1] * a1[1] + a1[2] * a1[2]);
        if (n1 != 0.0) {
            const double e[3] = {a1[0] / n1, a1[1] / n1, a1[2] / n1};
            // With q0 orthogonal to the second column, that column goes wholly into q1 and R[1] is
            // zero up to rounding.
            orthogonalUnit(e, q0);
        } else {
            q0[0] = 1.0;
            q0[1] = 0.0;
            q0[2] = 0.0;
        }
    }

    // Removes the q0 part of the second column; q1 is the direction of the rest. Columns (3, 0, 4)
    // and (5, 0, 0) give q0 = (0.6, 0, 0.8), h = 3, v = (3.2, 0, -2.4) and R = [[5, 3], [0, 4]].
    const double h = q0[0] * a1[0] + q0[1] * a1[1] + q0[2] * a1[2];
    double v[3];
    for (int i = 0; i < 3; ++i) v[i] = a1[i] - h * q0[i];
    const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (nv != 0.0) {
        for (int i = 0; i < 3; ++i) q1[i] = v[i] / nv;
    } else {
        // The second column is zero or a multiple of q0, so any orthogonal direction fits; R[3]
        // comes out as zero up to rounding.
        orthogonalUnit(q0, q1);
    }

    for (int i = 0; i < 3; ++i) {
        Q[2 * i] = q0[i];
        Q[2 * i + 1] = q1[i];
    }
    // Dot products with the original columns hold in the substitute cases too: a zero first column
    // gives R[0] = 0 although q0 has unit length.
    R[0] = q0[0] * a0[0] + q0[1] * a0[1] + q0[2] * a0[2];
    R[1] = q0[0] * a1[0] + q0[1] * a1[1] + q0[2] * a1[2];
    R[2] = 0.0;
    R[3] = q1[0] * a1[0] + q1[1] * a1[1] + q1[2] * a1[2];
    return true;
}

bool rqDecompose2x3(const double* M, double* K, double* Q) {
    // Columns of P: row 1, then row 0 of M.
    const double P[6] = {M[3], M[0], M[4], M[1], M[5], M[2]};
    double Qp[6];
    double Rp[4];
    qrDecompose3x2(P, Qp, Rp);
    for (int i = 0; i < 3; ++i) {
        // Undoes the reordering: q0, taken from row 1 of M, becomes the second row of Q. Then row
        // 1 = K[3] * q0 and row 0 = K[0] * q1 + K[1] * q0, which makes K upper triangular. Rows
        // (1, 2, 0) and (0, 2, 0) give K = [[1, 2], [0, 2]] and Q = [[1, 0, 0], [0, 1, 0]].
        Q[i] = Qp[2 * i + 1];
        Q[3 + i] = Qp[2 * i];
    }
    K[0] = Rp[3];
    K[1] = Rp[1];
    K[2] = 0.0;
    K[3] = Rp[0];
    return true;
}
