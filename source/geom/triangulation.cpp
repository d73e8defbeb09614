/*
 * Recovers a 3D point from its images by turning each image point into two equations linear in the
 * homogeneous point, then either taking the vector they annihilate best or solving with one
 * coordinate fixed. Two- and three-view forms stack the rows, while the n-view forms sum them into
 * one 4x4 matrix. Refinement starts from a given point, packs the cameras into one array and hands
 * the solver two callbacks that read it back through the user pointer. Conditioning and ray
 * intersection also reduce their input to a summed 3x3 matrix.
 */
#include "geom/triangulation.h"

#include "geom/dense_solvers.h"
#include "geom/lm_opt.h"
#include "geom/solver_verbosity.h"

#include <cmath>
#include <limits>
#include <vector>

namespace geom {

namespace {

// The two rows of one observation, appended at rows.
void observationRows(const double* P, double x, double y, double w, double* rows) {
    // Cross-multiplying x/w = (P0 X)/(P2 X) gives a row whose product with X is zero, without
    // dividing by the depth. With w = 0 the rows become x P2 and y P2, so an image point at
    // infinity needs no special case.
    for (int c = 0; c < 4; ++c) {
        rows[c] = x * P[8 + c] - w * P[c];
        rows[4 + c] = y * P[8 + c] - w * P[4 + c];
    }
}

// The last row of vT is taken for the smallest singular value, so this relies on decomposeDense
// ordering them from large to small. A has m rows of 4 and is handed over writable, so callers
// pass a scratch matrix.
void smallestRightVector(double* A, int m, double* X) {
    double w[4], vT[16], work[16];
    decomposeDense(A, 4, m, 4, w, nullptr, m, vT, 4, work);
    for (int i = 0; i < 4; ++i) X[i] = vT[12 + i];
}

// Adds to N, which the caller must zero first. The sum is the stacked rows' transpose times the
// rows, so it keeps their right singular vectors but squares their singular values: a ratio of
// 1e-4 becomes 1e-8.
void accumulateNormal(const double* rows, double* N) {
    for (int r = 0; r < 2; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) N[4 * a + b] += rows[4 * r + a] * rows[4 * r + b];
}

// Inverse of a 3x3 matrix by its adjugate; the zero matrix when the determinant is exactly zero.
void adjugateInverse(const double* m, double* inv) {
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    // Expansion along the first row reuses the three cofactors that also form the first column of
    // the inverse. For diag(2, 4, 5), c00 = 20 and det = 40, so inv[0] = 0.5.
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    const double r = det == 0.0 ? 0.0 : 1.0 / det;
    // m is still read after this write, so inv must not share its storage.
    inv[0] = c00 * r;
    inv[1] = (m[2] * m[7] - m[1] * m[8]) * r;
    inv[2] = (m[1] * m[5] - m[2] * m[4]) * r;
    inv[3] = c01 * r;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) * r;
    inv[5] = (m[2] * m[3] - m[0] * m[5]) * r;
    inv[6] = c02 * r;
    inv[7] = (m[1] * m[6] - m[0] * m[7]) * r;
    inv[8] = (m[0] * m[4] - m[1] * m[3]) * r;
}

// Holding X2 at 1 turns each row into a (X0, X1, X3) = -row[2], whose normal equations are summed
// here. Points with X2 = 0 cannot be expressed, whereas X3 = 0, a point at infinity, can.
void leastSquares(double* X, const double* rows, int count) {
    double N[9] = {}, rhs[3] = {};
    for (int r = 0; r < count; ++r) {
        const double* row = rows + 4 * r;
        const double a[3] = {row[0], row[1], row[3]};
        const double b = -row[2];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) N[3 * i + j] += a[i] * a[j];
            rhs[i] += a[i] * b;
        }
    }
    double inv[9];
    adjugateInverse(N, inv);
    double s[3];
    for (int i = 0; i < 3; ++i) s[i] = inv[3 * i] * rhs[0] + inv[3 * i + 1] * rhs[1] + inv[3 * i + 2] * rhs[2];
    // The third unknown goes past the fixed slot into X3: s = (0.5, 0, 0.25) gives (0.5, 0, 1,
    // 0.25), the Euclidean point (2, 0, 4).
    X[0] = s[0];
    X[1] = s[1];
    X[2] = 1.0;
    X[3] = s[2];
}

// X is both start and result. All four coordinates are free although scaling X leaves the
// projections unchanged, so the Jacobian has rank at most 3 and the solver's damping has to cope
// with the remaining direction.
bool refine(double* X, const double* cameras, const double* observations, std::size_t views, int maxIterations,
            double tolerance) {
    lm_problem p;
    p.n = 4;
    p.m = 2 * views;
    // Must stay 0, because pointProjectionJacobian ignores its layout argument and writes
    // parameter by parameter.
    p.jacobian_by_residual = 0;
    p.x = X;
    p.target = observations;
    p.residuals = pointProjectionResiduals;
    p.jacobian = pointProjectionJacobian;
    // The cast only fits the field's type; both callbacks read the cameras as const.
    p.user = const_cast<double*>(cameras);
    p.verbosity = solverVerbosity();
    p.tolerance = tolerance;
    p.max_iterations = maxIterations;
    return lm_opt(&p) == 0;
}

double dot4(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

}  // namespace

bool triangulateLinear2(double* X, const double* P1, const double* P2, const vector2<double>& x1,
                        const vector2<double>& x2) {
    double A[16];
    observationRows(P1, x1.x, x1.y, 1.0, A);
    observationRows(P2, x2.x, x2.y, 1.0, A + 8);
    smallestRightVector(A, 4, X);
    return true;
}

bool triangulateLinear2Homogeneous(double* X, const double* P1, const double* P2, const vector3<double>& x1,
                                   const vector3<double>& x2) {
    double A[16];
    observationRows(P1, x1.x, x1.y, x1.z, A);
    observationRows(P2, x2.x, x2.y, x2.z, A + 8);
    smallestRightVector(A, 4, X);
    return true;
}

bool triangulateLinear3(double* X, const double* P1, const double* P2, const double* P3, const vector2<double>& x1,
                        const vector2<double>& x2, const vector2<double>& x3) {
    double A[24];
    observationRows(P1, x1.x, x1.y, 1.0, A);
    observationRows(P2, x2.x, x2.y, 1.0, A + 8);
    observationRows(P3, x3.x, x3.y, 1.0, A + 16);
    smallestRightVector(A, 6, X);
    return true;
}

// One view supplies only two rows, which leaves at least a plane of solutions, so a meaningful
// result needs two views with different centres.
bool triangulateLinearN(double* X, const double* cameras, const vector2<double>* points, std::size_t n) {
    double N[16] = {};
    for (std::size_t i = 0; i < n; ++i) {
        double rows[8];
        observationRows(cameras + 12 * i, points[i].x, points[i].y, 1.0, rows);
        accumulateNormal(rows, N);
    }
    smallestRightVector(N, 4, X);
    return true;
}

bool triangulateLinearNHomogeneous(double* X, const double* cameras, const vector3<double>* points, std::size_t n) {
    double N[16] = {};
    for (std::size_t i = 0; i < n; ++i) {
        double rows[8];
        observationRows(cameras + 12 * i, points[i].x, points[i].y, points[i].z, rows);
        accumulateNormal(rows, N);
    }
    smallestRightVector(N, 4, X);
    return true;
}

bool triangulateLeastSquares2(double* X, const double* P1, const double* P2, const vector2<double>& x1,
                              const vector2<double>& x2) {
    double rows[16];
    observationRows(P1, x1.x, x1.y, 1.0, rows);
    observationRows(P2, x2.x, x2.y, 1.0, rows + 8);
    // The count is in rows, not views: two views give 4 equations for three unknowns.
    leastSquares(X, rows, 4);
    return true;
}

bool triangulateLeastSquares3(double* X, const double* P1, const double* P2, const double* P3,
                              const vector2<double>& x1, const vector2<double>& x2, const vector2<double>& x3) {
    double rows[24];
    observationRows(P1, x1.x, x1.y, 1.0, rows);
    observationRows(P2, x2.x, x2.y, 1.0, rows + 8);
    observationRows(P3, x3.x, x3.y, 1.0, rows + 16);
    leastSquares(X, rows, 6);
    return true;
}

bool refinePoint2(double* X, const double* P1, const double* P2, const vector2<double>& x1, const vector2<double>& x2,
                  int maxIterations, double tolerance) {
    // The callbacks find view k at cameras + 12 * k, so the separate cameras are copied side by
    // side, and obs must follow the same view order.
    double cameras[24], obs[4] = {x1.x, x1.y, x2.x, x2.y};
    for (int i = 0; i < 12; ++i) {
        cameras[i] = P1[i];
        cameras[12 + i] = P2[i];
    }
    return refine(X, cameras, obs, 2, maxIterations, tolerance);
}

bool refinePoint3(double* X, const double* P1, const double* P2, const double* P3, const vector2<double>& x1,
                  const vector2<double>& x2, const vector2<double>& x3, int maxIterations, double tolerance) {
    double cameras[36], obs[6] = {x1.x, x1.y, x2.x, x2.y, x3.x, x3.y};
    for (int i = 0; i < 12; ++i) {
        cameras[i] = P1[i];
        cameras[12 + i] = P2[i];
        cameras[24 + i] = P3[i];
    }
    return refine(X, cameras, obs, 3, maxIterations, tolerance);
}

bool refinePointN(double* X, const double* cameras, const double* observations, std::size_t n, int maxIterations,
                  double tolerance) {
    return refine(X, cameras, observations, n, maxIterations, tolerance);
}

// Writes the projections themselves, not their differences from the observations, which the solver
// gets through target. Entries 2k and 2k + 1 are x and y of view k.
int pointProjectionResiduals(const lm_problem* problem, const double* X, double* predictions) {
    const uint64_t m = problem->m;
    if (m < 2) return 0;
    const double* cameras = static_cast<const double*>(problem->user);
    for (uint64_t k = 0; k < m / 2; ++k) {
        const double* P = cameras + 12 * k;
        const double h = 1.0 / dot4(P + 8, X);
        predictions[2 * k] = dot4(P, X) * h;
        predictions[2 * k + 1] = dot4(P + 4, X) * h;
    }
    return 0;
}

int pointProjectionJacobian(const lm_problem* problem, const double* X, double* J, int) {
    const uint64_t m = problem->m;
    const double* cameras = static_cast<const double*>(problem->user);
    for (uint64_t k = 0; k < m / 2; ++k) {
        const double* P = cameras + 12 * k;
        const double h = 1.0 / dot4(P + 8, X);
        const double u = dot4(P, X), v = dot4(P + 4, X);
        for (int j = 0; j < 4; ++j) {
            // Quotient rule with h as the reciprocal depth. Parameters lie m apart: with two views
            // m = 4, so the derivative of view 1's y by X3 lands at 3 * 4 + 3 = 15.
            J[j * m + 2 * k] = P[j] * h - u * P[8 + j] * h * h;
            J[j * m + 2 * k + 1] = P[4 + j] * h - v * P[8 + j] * h * h;
        }
    }
    return 0;
}

double triangulationConditioning(const double* X, const double* cameras, std::size_t n) {
    if (n < 2) return 0.0;
    // Scaling to X3 = 1 leaves three Euclidean coordinates, so the free scale of X does not appear
    // as a zero singular value.
    const double p[4] = {X[0] / X[3], X[1] / X[3], X[2] / X[3], 1.0};
    double M[9] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const double* P = cameras + 12 * i;
        const double d = dot4(P + 8, p);
        // A view with the point at zero depth gets zero gradients and adds nothing to M.
        const double h = d == 0.0 ? 0.0 : 1.0 / d;
        const double u = dot4(P, p), v = dot4(P + 4, p);
        double gu[3], gv[3];
        for (int j = 0; j < 3; ++j) {
            gu[j] = P[j] * h - u * P[8 + j] * h * h;
            gv[j] = P[4 + j] * h - v * P[8 + j] * h * h;
        }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) M[3 * a + b] += gu[a] * gu[b] + gv[a] * gv[b];
    }
    double w[3], work[9];
    decomposeDense(M, 3, 3, 3, w, nullptr, 3, nullptr, 3, work);
    const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // The negated comparison makes a NaN length return 0 as well.
    if (!(length >= 1e-20)) return 0.0;
    const double r = 1.0 / length;
    // Dividing by the length removes the overall scale: singular values 2, 2 and 1 have length 3
    // and give 1/3.
    return std::min(w[0] * r, std::min(w[1] * r, w[2] * r));
}

vector3<double> intersectRays(std::span<const Ray> rays) {
    double A[9] = {}, b[3] = {};
    for (const Ray& ray : rays) {
        const double len = ray.direction.norm();
        // A direction too short to normalise becomes zero, which turns the projector below into
        // the identity, so that ray pulls towards its origin as a point instead of a line.
        const vector3<double> v = len < 1e-20 ? vector3<double>{} : ray.direction / len;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // I - v v^T drops the component along the ray, so the distance is to the whole
                // line and the direction's sign is irrelevant. A line along x through the origin
                // and one along y through (1, 5, 0) give A = diag(1, 1, 2) and b = (1, 0, 0),
                // hence the point (1, 0, 0).
                const double a = (i == j ? 1.0 : 0.0) - v[i] * v[j];
                A[3 * i + j] += a;
                b[i] += a * ray.origin[j];
            }
    }
    double inv[9];
    adjugateInverse(A, inv);
    return {inv[0] * b[0] + inv[1] * b[1] + inv[2] * b[2], inv[3] * b[0] + inv[4] * b[1] + inv[5] * b[2],
            inv[6] * b[0] + inv[7] * b[1] + inv[8] * b[2]};
}

}  // namespace geom
