/*
 * Relates two views through their fundamental matrix: it derives the matrix from cameras, recovers
 * cameras or focal lengths from it, and refines it against matched points. Projective cameras come
 * from the matrix and its epipole alone, metric ones need calibrations and a vote among four
 * poses. One refinement moves only the epipole and solves for the best matrix at each step; the
 * other moves the second camera and all space points. Both start from the matrix passed in and
 * replace it only on success. Matrices follow x2^T F x1 = 0, row-major.
 */
#include "geom/two_view.h"

#include "geom/dense_solvers.h"
#include "geom/lm_opt.h"
#include "geom/rotation.h"
#include "geom/solver_verbosity.h"
#include "geom/sparse_lm.h"
#include "geom/triangulation.h"

#include <cmath>
#include <vector>

namespace geom {

namespace {

bool selected(const uint8_t* mask, uint64_t i) { return mask == nullptr || mask[i] != 0; }

// Determinant of the 4x4 matrix with the rows a, b, c, d, by 2x2 minors of the upper and lower row pairs.
double det4(const double* a, const double* b, const double* c, const double* d) {
    // Expansion along the first two rows: each s minor is multiplied by the c minor of the two
    // remaining columns, so s01 goes with c23, and s02 and s13 carry a minus sign.
    const double s01 = a[0] * b[1] - b[0] * a[1], s02 = a[0] * b[2] - b[0] * a[2], s03 = a[0] * b[3] - b[0] * a[3];
    const double s12 = a[1] * b[2] - b[1] * a[2], s13 = a[1] * b[3] - b[1] * a[3], s23 = a[2] * b[3] - b[2] * a[3];
    const double c01 = c[0] * d[1] - d[0] * c[1], c02 = c[0] * d[2] - d[0] * c[2], c03 = c[0] * d[3] - d[0] * c[3];
    const double c12 = c[1] * d[2] - d[1] * c[2], c13 = c[1] * d[3] - d[1] * c[3], c23 = c[2] * d[3] - d[2] * c[3];
    return s01 * c23 - s02 * c13 + s03 * c12 + s12 * c03 - s13 * c02 + s23 * c01;
}

double det3(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The coefficients of b^T F a = 0 for the nine row-major entries of F, with a in view 1 and b in
// view 2.
void algebraicRow(const vector2<double>& a, const vector2<double>& b, double* row) {
    const double r[9] = {b.x * a.x, b.x * a.y, b.x, b.y * a.x, b.y * a.y, b.y, a.x, a.y, 1.0};
    for (int i = 0; i < 9; ++i) row[i] = r[i];
}

// K [R | t] as a 3x4 camera.
void composeCamera(const matrix3x3<double>& K, const matrix3x3<double>& R, const vector3<double>& t, double* P) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += K.m[3 * r + k] * (c < 3 ? R.m[3 * k + c] : t[k]);
            P[4 * r + c] = s;
        }
}

// Carried through the untyped user pointer of the solver. It borrows both buffers, rows with 9k
// values and scratch with 6k, which must outlive the solve.
struct EpipoleRecord {
    const double* rows;
    double* scratch;
    uint64_t k;
};

}  // namespace

// F e1 = 0 and e2^T F = 0: the last rows of V^T and U^T belong to the smallest singular value.
// Both have unit length and an arbitrary sign, and for a noisy F of rank 3 they are the
// least-squares choice.
void fundamentalEpipoles(const matrix3x3<double>& F, vector3<double>& e1, vector3<double>& e2) {
    double a[9], w[3], uT[9], vT[9], work[9];
    for (int i = 0; i < 9; ++i) a[i] = F.m[i];
    decomposeDense(a, 3, 3, 3, w, uT, 3, vT, 3, work);
    e1 = {vT[6], vT[7], vT[8]};
    e2 = {uT[6], uT[7], uT[8]};
}

// Entry (i, c) leaves out row i of P' and row c of P. Taking the other rows in cyclic order, for
// example 2 and 0 when c = 1, builds in the cofactor sign. The scale is whatever the cameras give.
void fundamentalFromCameras(matrix3x3<double>& F, const double* P, const double* Pprime) {
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c)
            F.m[3 * i + c] = det4(P + 4 * ((c + 1) % 3), P + 4 * ((c + 2) % 3), Pprime + 4 * ((i + 1) % 3),
                                  Pprime + 4 * ((i + 2) % 3));
}

void canonicalCameras(const matrix3x3<double>& F, double* P, double* Pprime) {
    vector3<double> e1, e2;
    fundamentalEpipoles(F, e1, e2);
    // Multiples of 5 are the diagonal of a 3 x 4 row-major array, 0, 5 and 10, so P becomes [I |
    // 0]. P' is then [[e2]x F | e2].
    for (int i = 0; i < 12; ++i) P[i] = (i % 5 == 0) ? 1.0 : 0.0;
    const matrix3x3<double> M = crossProductMatrix(e2) * F;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) Pprime[4 * r + c] = M.m[3 * r + c];
        Pprime[4 * r + 3] = e2[r];
    }
}

// Splits the essential matrix K2^T F K1 into two rotations and a translation of either sign, and
// keeps the combination that puts the most selected points in front of both cameras. The
// translation has unit length, since two views do not fix the scale.
bool camerasFromFundamental(const matrix3x3<double>& F, double* P1, double* P2, const matrix3x3<double>& K1,
                            const matrix3x3<double>& K2, const vector2<double>* points1,
                            const vector2<double>* points2, uint64_t n, const uint8_t* mask) {
    matrix3x3<double> E = K2.transposed() * F * K1;
    double w[3], uT[9], vT[9], work[9];
    decomposeDense(E.m, 3, 3, 3, w, uT, 3, vT, 3, work);
    // Negating a 3 x 3 matrix flips its determinant, and E is defined only up to sign, so this is
    // free to do. With both determinants positive, Ra and Rb are proper rotations rather than
    // reflections.
    if (det3(uT) < 0.0)
        for (double& v : uT) v = -v;
    if (det3(vT) < 0.0)
        for (double& v : vT) v = -v;
    matrix3x3<double> U, Vt;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            U.m[3 * r + c] = uT[3 * c + r];
            Vt.m[3 * r + c] = vT[3 * r + c];
        }
    matrix3x3<double> Wm;
    Wm.m[1] = -1.0;
    Wm.m[3] = 1.0;
    Wm.m[8] = 1.0;
    const matrix3x3<double> Ra = U * Wm * Vt;
    const matrix3x3<double> Rb = U * Wm.transposed() * Vt;
    const vector3<double> t{U.m[2], U.m[5], U.m[8]};

    double candidates[4][12];
    composeCamera(K2, Ra, t, candidates[0]);
    composeCamera(K2, Ra, -t, candidates[1]);
    composeCamera(K2, Rb, t, candidates[2]);
    composeCamera(K2, Rb, -t, candidates[3]);
    composeCamera(K1, matrix3x3<double>::identity(), vector3<double>{}, P1);

    uint64_t votes[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        for (int c = 0; c < 4; ++c) {
            double X[4];
            triangulateLinear2(X, P1, candidates[c], points1[i], points2[i]);
            for (int j = 0; j < 3; ++j) X[j] /= X[3];
            X[3] = 1.0;
            const double* row = candidates[c] + 8;
            // X[2] is the depth in the first camera, whose pose is the identity; the third row of
            // the candidate gives the depth in the second when the last row of K2 is (0, 0, 1).
            // NaN fails the comparison and casts no vote.
            if (X[2] > 0.0 && row[0] * X[0] + row[1] * X[1] + row[2] * X[2] + row[3] > 0.0) ++votes[c];
        }
    }
    // A tie goes to the lower index, so with no selected points candidate 0 is taken.
    int best = 0;
    for (int c = 1; c < 4; ++c)
        if (votes[c] > votes[best]) best = c;
    for (int i = 0; i < 12; ++i) P2[i] = candidates[best][i];
    return true;
}

// Assumes image coordinates with the principal point at the origin. Rotating each image about that
// origin moves its epipole onto the x axis, where the two focal lengths have a closed form.
bool focalLengthsFromFundamental(const matrix3x3<double>& F, double& f1, double& f2) {
    vector3<double> e1, e2;
    fundamentalEpipoles(F, e1, e2);
    const double a1 = std::atan2(e1.y, e1.x), a2 = std::atan2(e2.y, e2.x);
    matrix3x3<double> R1 = matrix3x3<double>::identity(), R2 = matrix3x3<double>::identity();
    R1.m[0] = R1.m[4] = std::cos(a1);
    R1.m[1] = std::sin(a1);
    R1.m[3] = -R1.m[1];
    R2.m[0] = R2.m[4] = std::cos(a2);
    R2.m[1] = std::sin(a2);
    R2.m[3] = -R2.m[1];
    const vector3<double> r1 = R1 * e1, r2 = R2 * e2;
    const double h = r1.x, c = r1.z, r = r2.x, o = r2.z;
    // These four values are divisors below. A zero means an epipole at infinity or at the
    // principal point, where the closed form does not apply.
    if (h == 0.0 || c == 0.0 || r == 0.0 || o == 0.0) return false;

    matrix3x3<double> left = matrix3x3<double>::identity(), right = matrix3x3<double>::identity();
    left.m[0] = 1.0 / o;
    left.m[8] = -1.0 / r;
    right.m[0] = 1.0 / c;
    right.m[8] = -1.0 / h;
    const matrix3x3<double> G = left * R2 * F * R1.transposed() * right;
    // With both epipoles on the x axis, G has the pattern [p q p; s u s; p q p]. Averaging the
    // equal entries evens out what rounding or an inexact F leaves between them.
    const double p = (G.m[0] + G.m[2] + G.m[6] + G.m[8]) / 4.0;
    const double s = (G.m[3] + G.m[5]) / 2.0;
    const double q = (G.m[1] + G.m[7]) / 2.0;
    const double u = G.m[4];
    const double f1sq = -p * s * h * h / (p * s * c * c + q * u);
    const double f2sq = -p * q * r * r / (u * s + p * q * o * o);
    // The negated tests also catch NaN; f1 and f2 stay untouched when either square is unusable.
    if (!(f1sq >= 0.0) || !(f2sq >= 0.0) || !std::isfinite(f1sq) || !std::isfinite(f2sq)) return false;
    f1 = std::sqrt(f1sq);
    f2 = std::sqrt(f2sq);
    return true;
}

// Finds the unit F with F e = 0 that minimises the algebraic error over the k rows. Writing f = U6
// y turns this into an unconstrained problem in six unknowns; scratch receives the k x 6 product
// of rows and U6 and is overwritten.
void fundamentalFromEpipole(const double* rows, double* scratch, uint64_t k, const vector3<double>& e,
                            matrix3x3<double>& F) {
    // f = E m for E = diag([e]x, [e]x, [e]x) gives F rows that are [e]x times rows of M, so F e = 0; E has
    // rank 6 and its first six left singular vectors span every such f.
    const matrix3x3<double> S = crossProductMatrix(e);
    double E[81] = {};
    for (int b = 0; b < 3; ++b)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) E[9 * (3 * b + r) + 3 * b + c] = S.m[3 * r + c];
    double w[9], uT[81], work[32];
    decomposeDense(E, 9, 9, 9, w, uT, 9, nullptr, 9, work);

    for (uint64_t i = 0; i < k; ++i)
        for (int j = 0; j < 6; ++j) {
            double s = 0.0;
            for (int c = 0; c < 9; ++c) s += rows[9 * i + c] * uT[9 * j + c];
            scratch[6 * i + j] = s;
        }
    double w6[6], vT6[36];
    // Starts as the identity (multiples of 7 are the 6 x 6 diagonal), so without rows y is (0, 0,
    // 0, 0, 0, 1) and F is still defined.
    for (int i = 0; i < 36; ++i) vT6[i] = (i % 7 == 0) ? 1.0 : 0.0;
    if (k > 0 && k <= static_cast<uint64_t>(INT32_MAX))
        decomposeDense(scratch, 6, static_cast<int>(k), 6, w6, nullptr, static_cast<int>(k), vT6, 6, work);
    for (int c = 0; c < 9; ++c) {
        double s = 0.0;
        for (int j = 0; j < 6; ++j) s += vT6[30 + j] * uT[9 * j + c];
        F.m[c] = s;
    }
}

// Only the epipole is a free parameter: for each trial the best F is solved anew and its algebraic
// errors returned. The length of the epipole does not matter, because scaling e leaves the span of
// allowed matrices unchanged.
int fundamentalAlgebraicResiduals(const lm_problem* problem, const double* epipole, double* residuals) {
    const EpipoleRecord& rec = *static_cast<const EpipoleRecord*>(problem->user);
    matrix3x3<double> F;
    fundamentalFromEpipole(rec.rows, rec.scratch, rec.k, vector3<double>{epipole[0], epipole[1], epipole[2]}, F);
    for (uint64_t i = 0; i < rec.k; ++i) {
        double s = 0.0;
        for (int c = 0; c < 9; ++c) s += rec.rows[9 * i + c] * F.m[c];
        residuals[i] = s;
    }
    return 0;
}

bool refineFundamentalAlgebraic(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                                uint64_t n, const uint8_t* mask, int32_t maxIterations, double tolerance) {
    std::vector<double> rows;
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        double row[9];
        algebraicRow(points1[i], points2[i], row);
        rows.insert(rows.end(), row, row + 9);
    }
    const uint64_t k = rows.size() / 9;
    if (k == 0) return false;
    std::vector<double> scratch(6 * k);
    EpipoleRecord record{rows.data(), scratch.data(), k};

    vector3<double> e1, e2;
    fundamentalEpipoles(F, e1, e2);
    double epipole[3] = {e1.x, e1.y, e1.z};
    lm_problem p;
    p.n = 3;
    p.m = k;
    p.x = epipole;
    p.residuals = fundamentalAlgebraicResiduals;
    p.user = &record;
    p.verbosity = solverVerbosity();
    p.tolerance = tolerance;
    p.max_iterations = maxIterations;
    if (lm_opt(&p) != 0) return false;
    // The callback keeps its F local, so the matrix has to be computed once more from the final
    // epipole.
    fundamentalFromEpipole(rows.data(), scratch.data(), k, vector3<double>{epipole[0], epipole[1], epipole[2]}, F);
    return true;
}

// The first camera is [I | 0] and the space point (x, y, 1, w), so the first two predictions are
// simply x and y.
int canonicalPairProjection(const SparseLmProblem* problem, const double* Pp, const double* points,
                            double* predictions) {
    for (uint64_t i = 0; i < problem->pointCount; ++i) {
        const double x = points[3 * i], y = points[3 * i + 1], w = points[3 * i + 2];
        const double d = Pp[8] * x + Pp[9] * y + Pp[10] + Pp[11] * w;
        double* o = predictions + 4 * i;
        o[0] = x;
        o[1] = y;
        o[2] = (Pp[0] * x + Pp[1] * y + Pp[2] + Pp[3] * w) / d;
        o[3] = (Pp[4] * x + Pp[5] * y + Pp[6] + Pp[7] * w) / d;
    }
    return 0;
}

// Each point has a 4 x 15 block stored by columns: 12 for P', then x, y, w at offsets 48, 52 and
// 56. With g = 1 / d, the g * g terms come from the quotient rule. The parameter order must match
// canonicalPairProjection.
int canonicalPairJacobian(const SparseLmProblem* problem, const double* Pp, const double* points, double* blocks) {
    for (uint64_t i = 0; i < problem->pointCount; ++i) {
        const double x = points[3 * i], y = points[3 * i + 1], w = points[3 * i + 2];
        const double g = 1.0 / (Pp[8] * x + Pp[9] * y + Pp[10] + Pp[11] * w);
        const double b = Pp[0] * x + Pp[1] * y + Pp[2] + Pp[3] * w;
        const double c = Pp[4] * x + Pp[5] * y + Pp[6] + Pp[7] * w;
        const double z[4] = {x, y, 1.0, w};
        double* B = blocks + 60 * i;
        for (int j = 0; j < 60; ++j) B[j] = 0.0;
        for (int j = 0; j < 4; ++j) {
            B[4 * j + 2] = z[j] * g;
            B[4 * (4 + j) + 3] = z[j] * g;
            B[4 * (8 + j) + 2] = -z[j] * b * g * g;
            B[4 * (8 + j) + 3] = -z[j] * c * g * g;
        }
        double* X = B + 48;
        X[0] = 1.0;
        X[2] = Pp[0] * g - Pp[8] * b * g * g;
        X[3] = Pp[4] * g - Pp[8] * c * g * g;
        double* Y = B + 52;
        Y[1] = 1.0;
        Y[2] = Pp[1] * g - Pp[9] * b * g * g;
        Y[3] = Pp[5] * g - Pp[9] * c * g * g;
        double* W = B + 56;
        W[2] = Pp[3] * g - Pp[11] * b * g * g;
        W[3] = Pp[7] * g - Pp[11] * c * g * g;
    }
    return 0;
}

bool refineFundamentalGoldStandard(matrix3x3<double>& F, const vector2<double>* points1,
                                   const vector2<double>* points2, uint64_t n, const uint8_t* mask,
                                   int32_t maxIterations, double tolerance) {
    double P[12], Pp[12];
    canonicalCameras(F, P, Pp);
    std::vector<double> points, observations;
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        const double o[4] = {points1[i].x, points1[i].y, points2[i].x, points2[i].y};
        observations.insert(observations.end(), o, o + 4);
        double X[4];
        triangulateLinear2(X, P, Pp, points1[i], points2[i]);
        // The third coordinate is scaled to 1 because the model leaves it out of the parameters.
        const double v[3] = {X[0] / X[2], X[1] / X[2], X[3] / X[2]};
        points.insert(points.end(), v, v + 3);
    }
    const uint64_t k = points.size() / 3;
    if (k == 0) return false;

    SparseLmProblem problem;
    problem.globalCount = 12;
    problem.pointParamCount = 3;
    problem.pointStride = 3;
    problem.residualsPerPoint = 4;
    problem.pointCount = k;
    problem.globalParams = Pp;
    problem.pointParams = points.data();
    problem.observations = observations.data();
    problem.model = canonicalPairProjection;
    problem.jacobian = canonicalPairJacobian;
    problem.verbosity = solverVerbosity();
    problem.tolerance = tolerance;
    problem.maxIterations = maxIterations;
    // A singular point block in the last trial (status 2) still leaves the last accepted, valid parameters.
    const int status = sparseLevenbergMarquardt(problem);
    if (status != 0 && status != 2) return false;

    matrix3x3<double> result;
    fundamentalFromCameras(result, P, Pp);
    double norm = 0.0;
    for (double v : result.m) norm += v * v;
    norm = std::sqrt(norm);
    // Rejects a zero, NaN or infinite matrix before the division; working in result keeps F intact
    // until then.
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    for (double& v : result.m) v /= norm;
    F = result;
    return true;
}

}  // namespace geom
