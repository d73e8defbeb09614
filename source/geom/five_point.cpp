#include "geom/five_point.h"

#include "geom/dense_solvers.h"
#include "geom/polynomial_roots.h"
#include "geom/relative_pose.h"
#include "geom/vector_kernels.h"

namespace geom {

namespace {

constexpr int kTerms = 11;  // polynomials in z up to degree 10

// Monomial order of the quadratic forms: 1, x, y, z, x^2, y^2, z^2, xy, xz, yz.
void multiplyLinear(const double* a, const double* b, double* q) {
    q[0] = a[0] * b[0];
    q[1] = a[0] * b[1] + a[1] * b[0];
    q[2] = a[0] * b[2] + a[2] * b[0];
    q[3] = a[0] * b[3] + a[3] * b[0];
    q[4] = a[1] * b[1];
    q[5] = a[2] * b[2];
    q[6] = a[3] * b[3];
    q[7] = a[1] * b[2] + a[2] * b[1];
    q[8] = a[1] * b[3] + a[3] * b[1];
    q[9] = a[2] * b[3] + a[3] * b[2];
}

void addCubic(double* row, const double* q, const double* l) {
    double c[20];
    multiplyQuadraticLinear(c, q, l);
    for (int i = 0; i < 20; ++i) row[i] += c[i];
}

// c = a * b, keeping kTerms coefficients.
void polyMultiply(const double* a, const double* b, double* c) {
    for (int i = 0; i < kTerms; ++i) c[i] = 0.0;
    for (int i = 0; i < kTerms; ++i) {
        if (a[i] == 0.0) continue;
        for (int j = 0; i + j < kTerms; ++j) c[i + j] += a[i] * b[j];
    }
}

double polyValue(const double* p, double z) {
    double sum = 0.0;
    double power = 1.0;
    for (int i = 0; i < kTerms; ++i) {
        sum += p[i] * power;
        power *= z;
    }
    return sum;
}

// Row r of the reduced constraints minus z times row s, for the columns of one of x, y (three coefficients
// each) or 1 (four): a polynomial in z one degree higher.
void rowMinusZRow(const double* A, int r, int s, int firstColumn, int count, double* out) {
    for (int i = 0; i < kTerms; ++i) out[i] = 0.0;
    for (int i = 0; i < count; ++i) {
        out[i] += A[20 * r + firstColumn + i];
        out[i + 1] -= A[20 * s + firstColumn + i];
    }
}

// Shared solver on the 5 x 9 matrix of linear constraints (row stride 9, overwritten).
int solveFromConstraints(double* C, matrix3x3<double>* out) {
    double w[9], vT[81], work[64];
    decomposeDense(C, 9, 5, 9, w, nullptr, 5, vT, 9, work);
    const double* X = vT + 45;
    const double* Y = vT + 54;
    const double* Z = vT + 63;
    const double* W = vT + 72;

    // Entry k of E as a linear form over (1, x, y, z).
    double E[9][4];
    for (int k = 0; k < 9; ++k) {
        E[k][0] = W[k];
        E[k][1] = X[k];
        E[k][2] = Y[k];
        E[k][3] = Z[k];
    }

    // E * E^T and its half trace.
    double EEt[9][10];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double* q = EEt[3 * i + j];
            for (int t = 0; t < 10; ++t) q[t] = 0.0;
            for (int k = 0; k < 3; ++k) {
                double p[10];
                multiplyLinear(E[3 * i + k], E[3 * j + k], p);
                for (int t = 0; t < 10; ++t) q[t] += p[t];
            }
        }
    double halfTrace[10];
    for (int t = 0; t < 10; ++t) halfTrace[t] = 0.5 * (EEt[0][t] + EEt[4][t] + EEt[8][t]);
    for (int i = 0; i < 3; ++i)
        for (int t = 0; t < 10; ++t) EEt[4 * i][t] -= halfTrace[t];

    // Ten cubic constraints: the nine entries of (E E^T - trace/2 I) E and det E.
    double A[10 * 20] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double* row = A + 20 * (3 * i + j);
            for (int k = 0; k < 3; ++k) addCubic(row, EEt[3 * i + k], E[3 * k + j]);
        }
    {
        double* row = A + 180;
        double minor[10], p[10];
        // Cofactors along row 0.
        multiplyLinear(E[4], E[8], minor);
        multiplyLinear(E[5], E[7], p);
        for (int t = 0; t < 10; ++t) minor[t] -= p[t];
        addCubic(row, minor, E[0]);
        multiplyLinear(E[5], E[6], minor);
        multiplyLinear(E[3], E[8], p);
        for (int t = 0; t < 10; ++t) minor[t] -= p[t];
        addCubic(row, minor, E[1]);
        multiplyLinear(E[3], E[7], minor);
        multiplyLinear(E[4], E[6], p);
        for (int t = 0; t < 10; ++t) minor[t] -= p[t];
        addCubic(row, minor, E[2]);
    }

    // Gauss-Jordan without row exchanges; only rows 4 to 9 are used afterwards, so the backward pass
    // leaves rows 0 to 3 alone (they never feed the rows below them).
    for (int c = 0; c < 10; ++c) {
        vecScale(20, A + 20 * c, 1, 1.0 / A[20 * c + c]);
        for (int r = c + 1; r < 10; ++r) vecAxpy(20, A + 20 * c, 1, A + 20 * r, 1, -A[20 * r + c]);
    }
    for (int c = 9; c >= 4; --c)
        for (int r = 4; r < c; ++r) vecAxpy(20, A + 20 * c, 1, A + 20 * r, 1, -A[20 * r + c]);

    // B(z): rows k = e - z f, l = g - z h, m = i - z j over the columns of x, y and 1.
    double kx[kTerms], ky[kTerms], k1[kTerms], lx[kTerms], ly[kTerms], l1[kTerms], mx[kTerms], my[kTerms],
        m1[kTerms];
    rowMinusZRow(A, 4, 5, 10, 3, kx);
    rowMinusZRow(A, 4, 5, 13, 3, ky);
    rowMinusZRow(A, 4, 5, 16, 4, k1);
    rowMinusZRow(A, 6, 7, 10, 3, lx);
    rowMinusZRow(A, 6, 7, 13, 3, ly);
    rowMinusZRow(A, 6, 7, 16, 4, l1);
    rowMinusZRow(A, 8, 9, 10, 3, mx);
    rowMinusZRow(A, 8, 9, 13, 3, my);
    rowMinusZRow(A, 8, 9, 16, 4, m1);

    double p1[kTerms], p2[kTerms], p3[kTerms], t1[kTerms], t2[kTerms];
    polyMultiply(ky, l1, t1);
    polyMultiply(k1, ly, t2);
    for (int i = 0; i < kTerms; ++i) p1[i] = t1[i] - t2[i];
    polyMultiply(k1, lx, t1);
    polyMultiply(kx, l1, t2);
    for (int i = 0; i < kTerms; ++i) p2[i] = t1[i] - t2[i];
    polyMultiply(kx, ly, t1);
    polyMultiply(ky, lx, t2);
    for (int i = 0; i < kTerms; ++i) p3[i] = t1[i] - t2[i];

    double n[kTerms];
    polyMultiply(p1, mx, n);
    polyMultiply(p2, my, t1);
    polyMultiply(p3, m1, t2);
    for (int i = 0; i < kTerms; ++i) n[i] += t1[i] + t2[i];

    double roots[kTerms - 1];
    const int count = realPolynomialRoots(n, kTerms, roots);
    for (int r = 0; r < count; ++r) {
        const double z = roots[r];
        const double d = polyValue(p3, z);
        const double x = polyValue(p1, z) / d;
        const double y = polyValue(p2, z) / d;
        for (int k = 0; k < 9; ++k) out[r].m[k] = x * X[k] + y * Y[k] + z * Z[k] + W[k];
    }
    return count;
}

}  // namespace

int essentialFivePoint(matrix3x3<double>* out, const vector2<double>* points1, const vector2<double>* points2) {
    double C[45];
    for (int i = 0; i < 5; ++i) {
        const double x = points1[i].x, y = points1[i].y;
        const double xp = points2[i].x, yp = points2[i].y;
        double* row = C + 9 * i;
        row[0] = xp * x;
        row[1] = xp * y;
        row[2] = xp;
        row[3] = yp * x;
        row[4] = yp * y;
        row[5] = yp;
        row[6] = x;
        row[7] = y;
        row[8] = 1.0;
    }
    return solveFromConstraints(C, out);
}

int essentialFivePointRays(matrix3x3<double>* out, const vector3<double>* rays1, const vector3<double>* rays2) {
    double C[45];
    for (int i = 0; i < 5; ++i) {
        const vector3<double>& p = rays1[i];
        const vector3<double>& q = rays2[i];
        double* row = C + 9 * i;
        row[0] = q.x * p.x;
        row[1] = q.x * p.y;
        row[2] = q.x * p.z;
        row[3] = q.y * p.x;
        row[4] = q.y * p.y;
        row[5] = q.y * p.z;
        row[6] = q.z * p.x;
        row[7] = q.z * p.y;
        row[8] = q.z * p.z;
    }
    return solveFromConstraints(C, out);
}

}  // namespace geom
