/*
 * Recovers the geometry of three views from matched image points, either by linear least squares
 * over many matches or robustly from random samples of six. The robust route turns a sample into
 * up to three tensors through a cubic and counts their inliers over the whole match set.
 * Refinement converts a tensor to cameras, adjusts these together with one triangulated point per
 * match, and converts back, so it needs a good tensor to start from. The homogeneous systems are
 * solved by a singular value decomposition whose last singular vector is the answer up to scale
 * and sign. No state survives a call.
 */
#include "geom/trifocal_estimation.h"

#include "geom/dense_solvers.h"
#include "geom/polynomial_roots.h"
#include "geom/projection_matrix.h"
#include "geom/robust_sampling.h"
#include "geom/solver_verbosity.h"
#include "geom/sparse_lm.h"
#include "geom/triangulation.h"
#include "geom/trifocal.h"
#include "geom/two_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace geom {

namespace {

// The right null vector of the m x n row-major system (the last row of V^T).
void nullVector(const double* A, int m, int n, double* out) {
    // For unit vectors v, |A v| is smallest at the right singular vector of the smallest singular
    // value, so noisy systems get their least-squares solution. With m < n, as in the 8 x 9
    // homography system, the last row has no singular value of its own and is an exact null
    // vector.
    std::vector<double> a(A, A + m * n), w(std::min(m, n)), vT(n * n), work(2 * std::max(m, n));
    decomposeDense(a.data(), n, m, n, w.data(), nullptr, m, vT.data(), n, work.data());
    std::copy(vT.begin() + (n - 1) * n, vT.end(), out);
}

void leftNull3(const double* M, double* out) {
    double a[9], w[3], uT[9], work[6];
    std::copy(M, M + 9, a);
    decomposeDense(a, 3, 3, 3, w, uT, 3, nullptr, 3, work);
    std::copy(uT + 6, uT + 9, out);
}

double det3(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The transposed cofactors, so m * a = det(m) * I. Unlike an inverse it exists for a singular m
// too.
void adjugate3(const double* m, double* a) {
    a[0] = m[4] * m[8] - m[5] * m[7];
    a[1] = m[2] * m[7] - m[1] * m[8];
    a[2] = m[1] * m[5] - m[2] * m[4];
    a[3] = m[5] * m[6] - m[3] * m[8];
    a[4] = m[0] * m[8] - m[2] * m[6];
    a[5] = m[2] * m[3] - m[0] * m[5];
    a[6] = m[3] * m[7] - m[4] * m[6];
    a[7] = m[1] * m[6] - m[0] * m[7];
    a[8] = m[0] * m[4] - m[1] * m[3];
}

// tr(X Y) of two 3 x 3 matrices.
double traceProduct(const double* X, const double* Y) {
    double t = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) t += X[3 * r + k] * Y[3 * k + r];
    return t;
}

// The reduced matrix [[0, f1, f2], [f3, 0, f4], [f5, -(f1 + ... + f5), 0]].
void reduced(const double* f, double* F) {
    F[0] = 0.0;
    F[1] = f[0];
    F[2] = f[1];
    F[3] = f[2];
    F[4] = 0.0;
    F[5] = f[3];
    F[6] = f[4];
    // Makes all entries sum to zero, which is (1,1,1)^T F (1,1,1) = 0; the zero diagonal states
    // the same for the three unit vectors.
    F[7] = -(f[0] + f[1] + f[2] + f[3] + f[4]);
    F[8] = 0.0;
}

// Multiplies the 9 values of the incidence row of one normalised correspondence into the 27 coefficients.
void incidenceRows(const double* x, const double* xp, const double* xs, double rows[4][27]) {
    // Rows of a are the vertical and horizontal line through x', rows of b those through x'',
    // since (1, 0, -x) . (x, y, 1) = 0. Each of the four line pairs gives one equation, the sum of
    // x^i l'_j l''_k T_i^jk = 0. The rows are overwritten, not added to.
    const double a[2][3] = {{1, 0, -xp[0]}, {0, 1, -xp[1]}};
    const double b[2][3] = {{1, 0, -xs[0]}, {0, 1, -xs[1]}};
    int q = 0;
    for (int u = 0; u < 2; ++u)
        for (int v = 0; v < 2; ++v, ++q)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    for (int k = 0; k < 3; ++k) rows[q][9 * i + 3 * j + k] = x[i] * a[u][j] * b[v][k];
}

// The inliers of T: from an all-zero mask every change is an inlier.
uint64_t countInliers(const double* T, const vector2<double>* p1, const vector2<double>* p2, const vector2<double>* p3,
                      uint64_t n, double threshold, std::vector<uint8_t>& mask) {
    mask.assign(n, 0);
    return updateTrifocalInliers(T, p1, p2, p3, n, mask.data(), threshold);
}

}  // namespace

bool homographyToCanonicalBasis(const double* points, double* H) {
    double A[8 * 9] = {};
    auto X = [&](int k) { return std::array<double, 3>{points[2 * k], points[2 * k + 1], 1.0}; };
    // h_r . X_k as a row with X_k in the columns of h_r; sign -1 for a subtracted term.
    auto put = [&](int row, int h, int k, double sign) {
        const auto v = X(k);
        for (int c = 0; c < 3; ++c) A[9 * row + 3 * h + c] += sign * v[c];
    };
    // A point maps to (1,0,0) when its second and third coordinates vanish, so rows 0 and 1 state
    // h_2 . X_0 = 0 and h_1 . X_0 = 0. Rows 2 to 5 treat the next two points alike; rows 6 and 7
    // make the three coordinates of X_3 equal.
    put(0, 2, 0, 1);
    put(1, 1, 0, 1);
    put(2, 2, 1, 1);
    put(3, 0, 1, 1);
    put(4, 1, 2, 1);
    put(5, 0, 2, 1);
    put(6, 2, 3, 1);
    put(6, 1, 3, -1);
    put(7, 0, 3, 1);
    put(7, 2, 3, -1);
    nullVector(A, 8, 9, H);
    return true;
}

// Each point gives P_0 . X - x (P_2 . X) = 0 and P_1 . X - y (P_2 . X) = 0, with the rows of P
// stacked as unknowns. Six points make 12 equations for 11 degrees of freedom, solved by least
// squares.
bool resectCameraSixPoints(double* P, const double* X, const double* x) {
    double A[12 * 12] = {};
    for (int k = 0; k < 6; ++k) {
        const double* Xk = X + 4 * k;
        double* r0 = A + 12 * (2 * k);
        double* r1 = A + 12 * (2 * k + 1);
        for (int c = 0; c < 4; ++c) {
            r0[c] = Xk[c];
            r0[8 + c] = -x[2 * k] * Xk[c];
            r1[4 + c] = Xk[c];
            r1[8 + c] = -x[2 * k + 1] * Xk[c];
        }
    }
    nullVector(A, 12, 12, P);
    return true;
}

// Fits in normalised coordinates first without constraints, then among tensors that share the
// epipoles of the first fit, and finally maps back to image coordinates. T is written only in the
// last loop, so a false return leaves it untouched.
bool trifocalLinear(double* T, const vector2<double>* points1, const vector2<double>* points2,
                    const vector2<double>* points3, uint64_t n, const uint8_t* mask) {
    const vector2<double>* views[3] = {points1, points2, points3};
    uint64_t used = 0;
    for (uint64_t i = 0; i < n; ++i)
        if (!mask || mask[i]) ++used;
    // A match gives four independent equations and T has 26 unknowns up to scale: 7 x 4 = 28 is
    // enough, 6 x 4 = 24 is not.
    if (used < 7) return false;
    double cx[3], cy[3], s[3];
    for (int v = 0; v < 3; ++v) {
        double sx = 0.0, sy = 0.0;
        for (uint64_t i = 0; i < n; ++i)
            if (!mask || mask[i]) {
                sx += views[v][i].x;
                sy += views[v][i].y;
            }
        cx[v] = sx / double(used);
        cy[v] = sy / double(used);
        double m = 0.0;
        for (uint64_t i = 0; i < n; ++i)
            if (!mask || mask[i]) m += (views[v][i] - vector2<double>{cx[v], cy[v]}).squaredNorm();
        m /= double(used);
        // The negated comparison rejects NaN as well and protects the division that follows. The
        // scale makes the mean squared distance from the centroid 2: for m = 50 it is 0.2, and 50
        // * 0.04 = 2.
        if (!(m >= 1.1920928955078125e-7)) return false;
        s[v] = std::sqrt(2.0 / m);
    }
    // Accumulates A^T A over all incidence rows, so the system stays 27 x 27 for any n and has the
    // same minimiser of |A t|.
    std::vector<double> M(27 * 27, 0.0);
    double rows[4][27];
    for (uint64_t i = 0; i < n; ++i) {
        if (mask && !mask[i]) continue;
        double p[3][3];
        for (int v = 0; v < 3; ++v) {
            p[v][0] = (views[v][i].x - cx[v]) * s[v];
            p[v][1] = (views[v][i].y - cy[v]) * s[v];
            p[v][2] = 1.0;
        }
        incidenceRows(p[0], p[1], p[2], rows);
        for (auto& row : rows)
            for (int a = 0; a < 27; ++a)
                for (int b = 0; b < 27; ++b) M[27 * a + b] += row[a] * row[b];
    }
    double t0[27];
    nullVector(M.data(), 27, 27, t0);

    // Algebraic minimisation: the tensor as T_i^jk = A[j][i] e''[k] - e'[j] B[k][i] with the epipoles fixed.
    double e2[3], e3[3];
    // The first fit need not be a valid tensor, as it does not enforce the constraints among the
    // 27 entries; only its epipoles are used from here on.
    trifocalEpipoles(t0, e2, e3);
    // E maps the left 3 x 3 parts of P' and P'' to tensor entries: A[j][i] is column 3i + j,
    // B[k][i] column 9 + 3i + k. Whatever the 18 unknowns, the product has the epipoles e2 and e3.
    std::vector<double> E(27 * 18, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) {
                const int row = 9 * i + 3 * j + k;
                E[18 * row + 3 * i + j] = e3[k];
                E[18 * row + 9 + 3 * i + k] = -e2[j];
            }
    std::vector<double> w(18), uT(27 * 27), work(54);
    decomposeDense(E.data(), 18, 27, 18, w.data(), uT.data(), 27, nullptr, 18, work.data());
    double total = 0.0;
    for (double v : w) total += v;
    // Adding a multiple of e' to a column of A and the same multiple of e'' to that column of B
    // leaves T unchanged, so E loses 3 ranks and r is 15 for unit epipoles. Each slice then has
    // the singular values sqrt 2, four ones and a zero, so total is about 16.2 and the cutoff
    // about 7e-15.
    int r = 18;
    for (int k = 0; k < 18; ++k)
        if (w[k] < total * 4.440892098500626e-16) {
            r = k;
            break;
        }
    if (r == 0) return false;
    // U' (27 x r) from the first r rows of U^T; B = U'^T M U' (r x r).
    std::vector<double> MU(27 * r, 0.0), B(r * r, 0.0);
    for (int a = 0; a < 27; ++a)
        for (int c = 0; c < r; ++c) {
            double sum = 0.0;
            for (int b = 0; b < 27; ++b) sum += M[27 * a + b] * uT[27 * c + b];
            MU[r * a + c] = sum;
        }
    for (int p = 0; p < r; ++p)
        for (int c = 0; c < r; ++c) {
            double sum = 0.0;
            for (int a = 0; a < 27; ++a) sum += uT[27 * p + a] * MU[r * a + c];
            B[r * p + c] = sum;
        }
    std::vector<double> y(r);
    nullVector(B.data(), r, r, y.data());
    double t[27];
    for (int a = 0; a < 27; ++a) {
        double sum = 0.0;
        for (int c = 0; c < r; ++c) sum += uT[27 * c + a] * y[c];
        t[a] = sum;
    }

    // Undo the normalisation: T_i <- N2^-1 T_i N3^-T, then mix the slices with N1.
    const double inv2[9] = {1.0 / s[1], 0, cx[1], 0, 1.0 / s[1], cy[1], 0, 0, 1};
    const double inv3[9] = {1.0 / s[2], 0, cx[2], 0, 1.0 / s[2], cy[2], 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        double* S = t + 9 * i;
        double tmp[9];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                double sum = 0.0;
                for (int c = 0; c < 3; ++c) sum += S[3 * a + c] * inv3[3 * b + c];
                tmp[3 * a + b] = sum;
            }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                double sum = 0.0;
                for (int c = 0; c < 3; ++c) sum += inv2[3 * a + c] * tmp[3 * c + b];
                S[3 * a + b] = sum;
            }
    }
    // Slice i of the result is the sum of the normalised slices weighted by column i of N1. The
    // columns are (s, 0, 0), (0, s, 0) and (-s cx, -s cy, 1), so only the last slice mixes in the
    // others.
    for (int k = 0; k < 9; ++k) {
        const double a = t[k], b = t[9 + k];
        T[k] = s[0] * a;
        T[9 + k] = s[0] * b;
        T[18 + k] = t[18 + k] - s[0] * cx[0] * a - s[0] * cy[0] * b;
    }
    return true;
}

// Places point a at (1,1,1,1) and the last four points at the unit vectors of space, which leaves
// the position of b as the unknown. The canonical image bases serve only to find b; the cameras
// are resected on the original image points, so nothing has to be mapped back.
int trifocalSixPoint(double* tensors, const double* view1, const double* view2, const double* view3) {
    const double* views[3] = {view1, view2, view3};
    double A[15];
    for (int v = 0; v < 3; ++v) {
        double H[9];
        homographyToCanonicalBasis(views[v] + 4, H);
        const double* a = views[v];
        const double* b = views[v] + 2;
        const double X1 = H[0] * a[0] + H[1] * a[1] + H[2], Y1 = H[3] * a[0] + H[4] * a[1] + H[5],
                     W1 = H[6] * a[0] + H[7] * a[1] + H[8];
        const double X2 = H[0] * b[0] + H[1] * b[1] + H[2], Y2 = H[3] * b[0] + H[4] * b[1] + H[5],
                     W2 = H[6] * b[0] + H[7] * b[1] + H[8];
        // The equation b^T F a = 0 in the five parameters of the reduced matrix. F[7] is minus
        // their sum and multiplies Y1 * W2, hence that product is subtracted in each column.
        double* row = A + 5 * v;
        row[0] = Y1 * X2 - Y1 * W2;
        row[1] = X2 * W1 - Y1 * W2;
        row[2] = X1 * Y2 - Y1 * W2;
        row[3] = W1 * Y2 - Y1 * W2;
        row[4] = X1 * W2 - Y1 * W2;
    }
    double a[15], w[3], vT[25], work[10];
    std::copy(A, A + 15, a);
    decomposeDense(a, 5, 3, 5, w, nullptr, 3, vT, 5, work);
    double Ff[9], Fg[9], G[9];
    // Three equations in five unknowns leave a two-dimensional null space, rows 3 and 4 of V^T. F
    // is sought as alpha Ff + (1 - alpha) Fg = alpha G + Fg, with alpha chosen to make it
    // singular.
    reduced(vT + 15, Ff);
    reduced(vT + 20, Fg);
    for (int k = 0; k < 9; ++k) G[k] = Ff[k] - Fg[k];
    // det(alpha G + Fg) = det Fg + alpha tr(adj(Fg) G) + alpha^2 tr(adj(G) Fg) + alpha^3 det G.
    double adjFg[9], adjG[9];
    adjugate3(Fg, adjFg);
    adjugate3(G, adjG);
    const double c[4] = {det3(Fg), traceProduct(adjFg, G), traceProduct(adjG, Fg), det3(G)};
    double roots[3];
    const int count = solveCubic(c, 4, roots);
    if (count < 1 || count > 3) return count;
    for (int q = 0; q < count; ++q) {
        double F[9];
        for (int k = 0; k < 9; ++k) F[k] = roots[q] * G[k] + Fg[k];
        // Each row pairs two mirrored entries of F, such as F01 p + F10 q = 0. For b at (X, Y, Z,
        // W) the solution gives X : Y : Z = p : q : r.
        const double S[9] = {F[1], F[3], 0, F[2], 0, F[6], 0, F[5], F[7]};
        double pqr[3], e[3];
        nullVector(S, 3, 3, pqr);
        leftNull3(F, e);
        // The first two rows state X : Y : Z = p : q : r, the last two (X - W) : (Y - W) : (Z - W)
        // = e0 : e1 : e2. Row three, for example, is e0 (Y - W) - e1 (X - W) = 0.
        const double R4[16] = {pqr[1], -pqr[0], 0, 0, pqr[2], 0, -pqr[0], 0, -e[1], e[0], 0, e[1] - e[0],
                               -e[2], 0, e[0], e[2] - e[0]};
        double Xb[4];
        nullVector(R4, 4, 4, Xb);
        // The order must follow the image points: a, b, then the four basis points.
        const double X[24] = {1, 1, 1, 1, Xb[0], Xb[1], Xb[2], Xb[3], 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        double P[3][12];
        for (int v = 0; v < 3; ++v) resectCameraSixPoints(P[v], X, views[v]);
        trifocalFromCameras(tensors + 27 * q, P[0], P[1], P[2]);
    }
    return count;
}

uint64_t trifocalRansac(double* T, const vector2<double>* points1, const vector2<double>* points2,
                        const vector2<double>* points3, uint64_t n, uint8_t* mask, double threshold, double confidence,
                        uint32_t seed) {
    if (n < 7) return 0;
    std::minstd_rand generator(seed);
    auto random = [&generator]() { return static_cast<uint64_t>(generator()); };
    int limit = 500;
    uint64_t best = 0;
    bool accepted = false;
    uint64_t sample[6];
    double tensors[81];
    std::vector<uint8_t> scratch;
    for (int iteration = 0; iteration < limit; ++iteration) {
        // A failed draw still uses up an iteration, as does a sample whose cubic gives no root, so
        // degenerate input cannot stall the loop.
        if (!robust::drawSample(6, n, random, sample)) continue;
        double v[3][12];
        for (int k = 0; k < 6; ++k) {
            v[0][2 * k] = points1[sample[k]].x;
            v[0][2 * k + 1] = points1[sample[k]].y;
            v[1][2 * k] = points2[sample[k]].x;
            v[1][2 * k + 1] = points2[sample[k]].y;
            v[2][2 * k] = points3[sample[k]].x;
            v[2][2 * k + 1] = points3[sample[k]].y;
        }
        const int count = trifocalSixPoint(tensors, v[0], v[1], v[2]);
        if (count < 1 || count > 3) continue;
        for (int q = 0; q < count; ++q) {
            const uint64_t k = countInliers(tensors + 27 * q, points1, points2, points3, n, threshold, scratch);
            // Needs at least 8 inliers, two beyond the sample, and more than the best so far; on a
            // tie the earlier tensor stays.
            if (k <= best || k <= 7) continue;
            std::copy(tensors + 27 * q, tensors + 27 * q + 27, T);
            best = k;
            accepted = true;
            if (k == n) break;
            robust::lowerLimit(limit, k, n, confidence, 6);
        }
        if (best == n) break;
    }
    if (accepted && mask) {
        // The scratch mask belongs to the last tensor tested, which need not be the best, so it is
        // rebuilt from T.
        countInliers(T, points1, points2, points3, n, threshold, scratch);
        std::copy(scratch.begin(), scratch.end(), mask);
    }
    return best;
}

// Writes predicted image coordinates, not differences; their order must match the observations
// gathered in refineTrifocal. View 1 is [I | 0], so it sees (x, y, 1, w) at exactly (x, y), and w
// = 0 is a point at infinity.
int trifocalResiduals(const SparseLmProblem* problem, const double* cameras, const double* points, double* predictions) {
    const double* Pp = cameras;
    const double* Ps = cameras + 12;
    for (uint64_t i = 0; i < problem->pointCount; ++i) {
        const double* p = points + 3 * i;
        const double X[4] = {p[0], p[1], 1.0, p[2]};
        double* out = predictions + 6 * i;
        out[0] = p[0];
        out[1] = p[1];
        for (int v = 0; v < 2; ++v) {
            const double* P = v == 0 ? Pp : Ps;
            const double d = P[8] * X[0] + P[9] * X[1] + P[10] * X[2] + P[11] * X[3];
            out[2 + 2 * v] = (P[0] * X[0] + P[1] * X[1] + P[2] * X[2] + P[3] * X[3]) / d;
            out[3 + 2 * v] = (P[4] * X[0] + P[5] * X[1] + P[6] * X[2] + P[7] * X[3]) / d;
        }
    }
    return 0;
}

// Columns 0 to 11 belong to P', 12 to 23 to P'' and 24 to 26 to x, y, w, so at(3, 26) is J[159].
// One camera's columns stay zero in the other camera's rows. The formulas must change together
// with trifocalResiduals.
int trifocalJacobian(const SparseLmProblem* problem, const double* cameras, const double* points, double* blocks) {
    for (uint64_t i = 0; i < problem->pointCount; ++i) {
        const double* p = points + 3 * i;
        const double X[4] = {p[0], p[1], 1.0, p[2]};
        double* J = blocks + 162 * i;
        std::fill(J, J + 162, 0.0);
        auto at = [&](int row, int column) -> double& { return J[6 * column + row]; };
        at(0, 24) = 1.0;
        at(1, 25) = 1.0;
        for (int v = 0; v < 2; ++v) {
            const double* P = cameras + 12 * v;
            const int c0 = 12 * v;
            const int ru = 2 + 2 * v, rv = 3 + 2 * v;
            const double d = P[8] * X[0] + P[9] * X[1] + P[10] * X[2] + P[11] * X[3];
            const double nu = P[0] * X[0] + P[1] * X[1] + P[2] * X[2] + P[3] * X[3];
            const double nv = P[4] * X[0] + P[5] * X[1] + P[6] * X[2] + P[7] * X[3];
            for (int c = 0; c < 4; ++c) {
                at(ru, c0 + c) = X[c] / d;
                at(rv, c0 + 4 + c) = X[c] / d;
                // The third camera row enters only the denominator, so the quotient rule leaves
                // just this term.
                at(ru, c0 + 8 + c) = -nu * X[c] / (d * d);
                at(rv, c0 + 8 + c) = -nv * X[c] / (d * d);
            }
            const int columns[3] = {0, 1, 3};  // x, y, w of (x, y, 1, w)
            for (int q = 0; q < 3; ++q) {
                const int c = columns[q];
                at(ru, 24 + q) = P[c] / d - nu * P[8 + c] / (d * d);
                at(rv, 24 + q) = P[4 + c] / d - nv * P[8 + c] / (d * d);
            }
        }
    }
    return 0;
}

bool refineTrifocal(double* T, const vector2<double>* points1, const vector2<double>* points2,
                    const vector2<double>* points3, uint64_t n, const uint8_t* mask, double tolerance,
                    int maxIterations) {
    double P[12], cams[24];
    camerasFromTrifocal(T, P, cams, cams + 12);
    std::vector<double> pointParams, observations;
    for (uint64_t i = 0; i < n; ++i) {
        if (mask && !mask[i]) continue;
        observations.insert(observations.end(),
                            {points1[i].x, points1[i].y, points2[i].x, points2[i].y, points3[i].x, points3[i].y});
        double X[4];
        triangulateLeastSquares3(X, P, cams, cams + 12, points1[i], points2[i], points3[i]);
        // Scales the third coordinate to 1, the form both callbacks assume: (2, 4, 2, 1) becomes x
        // = 1, y = 2, w = 0.5.
        pointParams.insert(pointParams.end(), {X[0] / X[2], X[1] / X[2], X[3] / X[2]});
    }
    if (pointParams.empty()) return false;
    SparseLmProblem problem;
    problem.globalCount = 24;
    problem.pointParamCount = 3;
    problem.pointStride = 3;
    problem.residualsPerPoint = 6;
    problem.pointCount = pointParams.size() / 3;
    problem.globalParams = cams;
    problem.pointParams = pointParams.data();
    problem.observations = observations.data();
    problem.model = trifocalResiduals;
    problem.jacobian = trifocalJacobian;
    problem.verbosity = solverVerbosity();
    problem.tolerance = tolerance;
    problem.maxIterations = maxIterations;
    const int status = sparseLevenbergMarquardt(problem);
    // A singular point block in the last trial still leaves the last accepted parameters.
    if (status != 0 && status != 2) return false;
    trifocalFromCameras(T, P, cams, cams + 12);
    return true;
}

// Fundamental matrices do not depend on the space frame, so those of the projective cameras also
// hold for the metric ones. The first pair fixes M and M'; the third camera then follows linearly
// from its epipolar relations to both.
bool metricCamerasFromTrifocal(const double* T, double* M, double* Mprime, double* Msecond, const matrix3x3<double>& K,
                               const matrix3x3<double>& Kprime, const matrix3x3<double>& Ksecond,
                               const vector2<double>* points1, const vector2<double>* points2,
                               const vector2<double>*, uint64_t n, const uint8_t* mask) {
    double P[12], Pp[12], Ps[12];
    camerasFromTrifocal(T, P, Pp, Ps);
    matrix3x3<double> F12, F13, F23;
    fundamentalFromCameras(F12, P, Pp);
    fundamentalFromCameras(F13, P, Ps);
    fundamentalFromCameras(F23, Pp, Ps);
    // Unit norm gives the equations from F13 and F23 comparable weight; a zero matrix is left as
    // it is.
    for (matrix3x3<double>* F : {&F12, &F13, &F23}) {
        double norm = 0.0;
        for (double v : F->m) norm += v * v;
        norm = std::sqrt(norm);
        if (norm > 0.0)
            for (double& v : F->m) v /= norm;
    }
    camerasFromFundamental(F12, M, Mprime, K, Kprime, points1, points2, n, mask);
    double A[12], B[12];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            double a = 0.0, b = 0.0;
            for (int k = 0; k < 3; ++k) {
                a += F13.m[3 * r + k] * M[4 * k + c];
                b += F23.m[3 * r + k] * Mprime[4 * k + c];
            }
            A[4 * r + c] = a;
            B[4 * r + c] = b;
        }
    // For every space point X, (Q X)^T F13 M X = 0, so Q^T A has no symmetric part, and likewise
    // Q^T B. The 10 index pairs a <= b for two matrices give 20 equations in the 12 entries of Q.
    double rows[20 * 12] = {};
    int row = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b)
            for (const double* S : {A, B}) {
                double* eq = rows + 12 * row++;
                for (int r = 0; r < 3; ++r) {
                    if (a == b) {
                        eq[4 * r + a] += S[4 * r + a];
                    } else {
                        eq[4 * r + a] += S[4 * r + b];
                        eq[4 * r + b] += S[4 * r + a];
                    }
                }
            }
    double Q[12];
    nullVector(rows, 20, 12, Q);
    double Kq[9], R[9], c[3];
    // Only the rotation and centre of Q are kept; the given calibration replaces Kq. The centre is
    // in the frame of M and M', whose own centres lie one unit apart.
    decomposeProjectionMatrix(Q, Kq, R, c);
    composeProjectionMatrix(Msecond, Ksecond.m, R, c);
    return true;
}

}  // namespace geom
