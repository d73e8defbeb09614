/*
 * Estimates the 3x3 matrix F with b^T * F * a = 0 for point pairs a in the first view and b in the
 * second. The minimal solver turns seven pairs into at most three candidates, and the two robust
 * searches score such candidates over all pairs. The linear solver takes eight or more pairs and
 * also refines the result of the least-median search. Distances to the epipolar lines decide which
 * pairs are inliers, and masks carry that choice between the functions. A separate path fits the
 * affine form, where only five elements are filled.
 */
#include "geom/fundamental_matrix.h"

#include "geom/dense_solvers.h"
#include "geom/polynomial_roots.h"
#include "geom/robust_sampling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <new>

namespace geom {

namespace {

bool selected(const uint8_t* mask, uint64_t i) { return mask == nullptr || mask[i] != 0; }

// The dot product of this row with the nine elements of F in row-major order is b^T * F * a, so
// each pair gives one linear equation.
void algebraicRow(const vector2<double>& a, const vector2<double>& b, double* row) {
    row[0] = b.x * a.x;
    row[1] = b.x * a.y;
    row[2] = b.x;
    row[3] = b.y * a.x;
    row[4] = b.y * a.y;
    row[5] = b.y;
    row[6] = a.x;
    row[7] = a.y;
    row[8] = 1.0;
}

double det3(const double* r0, const double* r1, const double* r2) {
    return r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) - r0[1] * (r1[0] * r2[2] - r1[2] * r2[0]) +
           r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]);
}

// The algebraic residual and both epipolar lines of one pair.
struct PairGeometry {
    double r;
    vector3<double> l2, l1;
};

// The residual b^T * F * a equals both b . l2 and a . l1, so one value serves the distance to
// either line.
PairGeometry pairGeometry(const matrix3x3<double>& F, const vector2<double>& a, const vector2<double>& b) {
    PairGeometry g;
    epipolarLine(F, g.l2, a.x, a.y);
    epipolarLineTransposed(F, g.l1, b.x, b.y);
    g.r = b.x * g.l2.x + b.y * g.l2.y + g.l2.z;
    return g;
}

bool within(const vector3<double>& l, double r, double t) { return (l.x * l.x + l.y * l.y) * (t * t) > r * r; }

// t1 bounds the distance in the first view and t2 the one in the second; both must hold.
bool bothWithin(const matrix3x3<double>& F, const vector2<double>& a, const vector2<double>& b, double t1, double t2) {
    const PairGeometry g = pairGeometry(F, a, b);
    return within(g.l2, g.r, t2) && within(g.l1, g.r, t1);
}

int sevenPointSample(const vector2<double>* p1, const vector2<double>* p2, const uint64_t* idx,
                     matrix3x3<double>* out) {
    vector2<double> a[7], b[7];
    for (int j = 0; j < 7; ++j) {
        a[j] = p1[idx[j]];
        b[j] = p2[idx[j]];
    }
    return fundamentalSevenPoint(out, a, b);
}

}  // namespace

void epipolarLine(const matrix3x3<double>& F, vector3<double>& line, double x, double y) {
    const double* f = F.m;
    line = {f[0] * x + f[1] * y + f[2], f[3] * x + f[4] * y + f[5], f[6] * x + f[7] * y + f[8]};
}

void epipolarLineTransposed(const matrix3x3<double>& F, vector3<double>& line, double x, double y) {
    const double* f = F.m;
    line = {f[0] * x + f[3] * y + f[6], f[1] * x + f[4] * y + f[7], f[2] * x + f[5] * y + f[8]};
}

int fundamentalSevenPoint(matrix3x3<double>* out, const vector2<double>* points1, const vector2<double>* points2) {
    double A[63];
    for (int i = 0; i < 7; ++i) algebraicRow(points1[i], points2[i], A + 9 * i);
    double w[9], vT[81], work[32];
    decomposeDense(A, 9, 7, 9, w, nullptr, 7, vT, 9, work);
    // Seven independent equations in nine unknowns leave a two-dimensional null space, spanned by
    // the last two rows of V^T.
    const double* g = vT + 63;
    const double* h = vT + 72;
    double f1[9], f2[9];
    for (int i = 0; i < 9; ++i) {
        // Makes L * f1 + f2 equal to L * g + (1 - L) * h. F is defined only up to scale, so one
        // unknown is enough, and det F = 0 fixes it.
        f1[i] = g[i] - h[i];
        f2[i] = h[i];
    }

    // det(L f1 + f2) is multilinear in the rows: each power of L collects the determinants that take that
    // many rows from f1.
    const double *a0 = f1, *a1 = f1 + 3, *a2 = f1 + 6, *b0 = f2, *b1 = f2 + 3, *b2 = f2 + 6;
    // c[k] is the coefficient of L^k.
    const double c[4] = {det3(b0, b1, b2), det3(a0, b1, b2) + det3(b0, a1, b2) + det3(b0, b1, a2),
                         det3(a0, a1, b2) + det3(a0, b1, a2) + det3(b0, a1, a2), det3(a0, a1, a2)};
    double roots[3];
    const int count = solveCubic(c, 4, roots);
    // Any other count goes back with out untouched, so callers must check both bounds before they
    // read a candidate.
    if (count < 1 || count > 3) return count;

    for (int k = 0; k < count; ++k) {
        double L = roots[k];
        // Scales the candidate so that its last element becomes 1. With L = 2, f1[8] = 0.5 and
        // f2[8] = 1, s is 2, mu 0.5 and the new L 1, giving 1 * 0.5 + 0.5 * 1 = 1. If s is
        // practically zero, the scale stays and the element is set to 0.
        const double s = L * f1[8] + f2[8];
        double mu = 1.0;
        matrix3x3<double>& F = out[k];
        if (std::fabs(s) > 2.220446049250313e-16) {
            mu = 1.0 / s;
            L *= mu;
            F.m[8] = 1.0;
        } else {
            F.m[8] = 0.0;
        }
        for (int j = 0; j < 8; ++j) F.m[j] = L * f1[j] + mu * f2[j];
    }
    return count;
}

int findFundamentalSevenPoint(matrix3x3<double>* out, const vector2<double>* points1, const vector2<double>* points2) {
    if (out == nullptr || points1 == nullptr || points2 == nullptr) return 0;
    return fundamentalSevenPoint(out, points1, points2);
}

// Linear least-squares fit on normalised points. F is written only at the end, so a return of 0
// leaves it as it was; the refit loop of findFundamentalLMedS depends on that.
uint64_t fundamentalEightPoint(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                               uint64_t n, const uint8_t* mask) {
    uint64_t k = 0;
    vector2<double> m1, m2;
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i)) {
            ++k;
            m1 += points1[i];
            m2 += points2[i];
        }
    if (k < 8) return 0;
    const double kd = static_cast<double>(k);
    m1 = m1 / kd;
    m2 = m2 / kd;
    double rho1 = 0.0, rho2 = 0.0;
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i)) {
            rho1 += (points1[i] - m1).norm();
            rho2 += (points2[i] - m2).norm();
        }
    rho1 /= kd;
    rho2 /= kd;
    // Points that practically coincide give no usable scale. The negated comparisons also reject
    // NaN.
    if (!(rho1 >= 1.1920928955078125e-7) || !(rho2 >= 1.1920928955078125e-7)) return 0;
    // Brings the mean distance from the centroid to sqrt(2), so that the entries of a row have
    // similar magnitude; a mean distance of 100 gives a scale of about 0.0141.
    const double s1 = std::sqrt(2.0) / rho1, s2 = std::sqrt(2.0) / rho2;

    // Sums A^T * A row by row, so storage does not grow with n. Its singular vector for the
    // smallest value, the last row of V^T, is the unit f that minimises |A * f|.
    double M[81] = {};
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        double a[9];
        algebraicRow((points1[i] - m1) * s1, (points2[i] - m2) * s2, a);
        for (int r = 0; r < 9; ++r)
            for (int c = 0; c < 9; ++c) M[9 * r + c] += a[r] * a[c];
    }
    double w[9], vT[81], work[32];
    decomposeDense(M, 9, 9, 9, w, nullptr, 9, vT, 9, work);
    double Fn[9];
    for (int i = 0; i < 9; ++i) Fn[i] = vT[72 + i];

    // The nearest matrix of rank 2.
    double sv[3], uT3[9], vT3[9];
    decomposeDense(Fn, 3, 3, 3, sv, uT3, 3, vT3, 3, work);
    matrix3x3<double> Fr;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            Fr.m[3 * i + j] = sv[0] * uT3[i] * vT3[j] + sv[1] * uT3[3 + i] * vT3[3 + j];

    matrix3x3<double> T1 = matrix3x3<double>::identity(), T2 = matrix3x3<double>::identity();
    T1.m[0] = T1.m[4] = s1;
    T1.m[2] = -s1 * m1.x;
    T1.m[5] = -s1 * m1.y;
    T2.m[0] = T2.m[4] = s2;
    T2.m[2] = -s2 * m2.x;
    T2.m[5] = -s2 * m2.y;
    // Fr relates the normalised points T1 * a and T2 * b, so T2^T * Fr * T1 relates the original
    // ones.
    matrix3x3<double> result = T2.transposed() * Fr * T1;
    double norm = 0.0;
    for (double v : result.m) norm += v * v;
    norm = std::sqrt(norm);
    for (double& v : result.m) v /= norm;
    F = result;
    return k;
}

uint64_t findFundamentalEightPoint(matrix3x3<double>& F, const vector2<double>* points1,
                                   const vector2<double>* points2, uint64_t n, const uint8_t* mask) {
    if (points1 == nullptr || points2 == nullptr) return 0;
    return fundamentalEightPoint(F, points1, points2, n, mask);
}

uint64_t findFundamentalRansac(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                               uint64_t n, uint8_t* mask, double t, double p, uint32_t seed) {
    // A candidate fits its own seven pairs, so an eighth is the first that can tell candidates
    // apart.
    if (n < 8) return 0;
    robust::SeededRandom random(seed);
    const uint64_t best = robust::consensus<matrix3x3<double>, 7, 3>(
        n, 500, p, random, [&](const uint64_t* idx, matrix3x3<double>* models) {
            return sevenPointSample(points1, points2, idx, models);
        },
        [&](const matrix3x3<double>& M) {
            uint64_t count = 0;
            for (uint64_t i = 0; i < n; ++i)
                if (bothWithin(M, points1[i], points2[i], t, t)) ++count;
            return count;
        },
        F);
    // The flags are computed afresh from the winning F; with no winner the mask keeps its old
    // content.
    if (mask != nullptr && best > 0)
        for (uint64_t i = 0; i < n; ++i) mask[i] = bothWithin(F, points1[i], points2[i], t, t) ? 1 : 0;
    return best;
}

// Ranks candidates by the median of their squared distances. The threshold t does not enter that
// ranking; it gives the inlier count that controls stopping and the later refit.
uint64_t findFundamentalLMedS(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                              uint64_t n, uint8_t* mask, double t, double p, uint32_t seed) {
    if (n < 8) return 0;
    std::unique_ptr<float[]> buffer(new (std::nothrow) float[n]);
    if (!buffer) return 0;
    const double t2 = t * t;

    double bestMedian = DBL_MAX;
    uint64_t bestCount = 0;
    int limit = 500;
    robust::SeededRandom random(seed);
    uint64_t idx[7];
    matrix3x3<double> models[3];
    bool done = false;
    for (int iteration = 0; iteration < limit && !done; ++iteration) {
        // A failed draw still uses up an iteration, so the loop ends even if no sample can be
        // drawn.
        if (!robust::drawSample(7, n, random, idx)) continue;
        const int count = sevenPointSample(points1, points2, idx, models);
        if (count < 1 || count > 3) continue;
        for (int k = 0; k < count && !done; ++k) {
            const matrix3x3<double>& M = models[k];
            uint64_t inliers = 0;
            for (uint64_t i = 0; i < n; ++i) {
                const PairGeometry g = pairGeometry(M, points1[i], points2[i]);
                const double r2 = g.r * g.r;
                const double d2 = r2 / (g.l2.x * g.l2.x + g.l2.y * g.l2.y);
                const double d1 = r2 / (g.l1.x * g.l1.x + g.l1.y * g.l1.y);
                if (d2 < t2 && d1 < t2) ++inliers;
                buffer[i] = static_cast<float>(d1 + d2);
            }
            sortFloatsAscending(buffer.get(), n);
            // The upper median for even n: with n = 8 this is buffer[4], the fifth smallest value.
            const double median = buffer[n / 2];
            if (bestMedian > median) {
                F = M;
                if (inliers == n)
                    done = true;
                else
                    robust::lowerLimit(limit, inliers, n, p, 7);
                bestCount = inliers;
                bestMedian = median;
            }
        }
    }
    buffer.reset();
    if (bestCount == 0) return 0;

    // Refit on the inliers while that adds inliers.
    std::unique_ptr<uint8_t[]> ownMask;
    uint8_t* work = mask;
    if (work == nullptr) {
        // Without room for a working mask the best-median model stands unrefined.
        ownMask.reset(new (std::nothrow) uint8_t[n]);
        if (!ownMask) return bestCount;
        work = ownMask.get();
    }
    uint64_t prev = 0;
    matrix3x3<double> G = F;
    // Each round must raise the inlier count, which n bounds, so the loop ends. If the fit fails
    // for fewer than 8 inliers, G stays equal to F, the next count equals prev and the loop stops.
    for (;;) {
        uint64_t c = 0;
        for (uint64_t i = 0; i < n; ++i) {
            work[i] = bothWithin(G, points1[i], points2[i], t, t) ? 1 : 0;
            c += work[i];
        }
        if (c <= prev) break;
        F = G;
        fundamentalEightPoint(G, points1, points2, n, work);
        prev = c;
    }
    // The working mask last held the flags of the rejected G, so they are computed again from F,
    // the model that prev counts.
    if (mask != nullptr)
        for (uint64_t i = 0; i < n; ++i) mask[i] = bothWithin(F, points1[i], points2[i], t, t) ? 1 : 0;
    return prev;
}

void sortFloatsAscending(float* values, uint64_t n) {
    if (n < 2) return;
    std::sort(values, values + n);
}

// Sums squared algebraic residuals, not distances: doubling F quadruples the result, so values
// compare only between matrices of equal scale. Without selected pairs it is 0.
double fundamentalAlgebraicError(const matrix3x3<double>& F, const vector2<double>* points1,
                                 const vector2<double>* points2, int32_t n, const uint8_t* mask) {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        if (!selected(mask, static_cast<uint64_t>(i))) continue;
        const double r = pairGeometry(F, points1[i], points2[i]).r;
        sum += r * r;
    }
    return sum;
}

uint64_t updateFundamentalInliers(const matrix3x3<double>& F, const vector2<double>* points1,
                                  const vector2<double>* points2, uint64_t n, uint8_t* mask, double t1, double t2) {
    if (mask == nullptr) return 0;
    uint64_t changed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool inlier = bothWithin(F, points1[i], points2[i], t1, t2);
        // Any non-zero flag counts as an inlier: an old value of 5 on a pair that is still an
        // inlier is no change, though it is stored as 1.
        if (inlier != (mask[i] != 0)) ++changed;
        mask[i] = inlier ? 1 : 0;
    }
    return changed;
}

// Fits a * x2 + b * y2 + c * x1 + d * y1 + e = 0 to the pairs as a hyperplane in four dimensions.
// It needs at least four selected pairs; FA is written only on success.
bool findAffineFundamental(matrix3x3<double>& FA, const vector2<double>* points1, const vector2<double>* points2,
                           uint64_t n, const uint8_t* mask) {
    if (n == 0) return false;
    uint64_t k = 0;
    vector2<double> m1, m2;
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i)) {
            ++k;
            m1 += points1[i];
            m2 += points2[i];
        }
    if (k <= 3) return false;
    m1 = m1 / static_cast<double>(k);
    m2 = m2 / static_cast<double>(k);
    double S[16] = {};
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        const double z[4] = {points2[i].x - m2.x, points2[i].y - m2.y, points1[i].x - m1.x, points1[i].y - m1.y};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) S[4 * r + c] += z[r] * z[c];
    }
    double w[4], vT[16], work[16];
    decomposeDense(S, 4, 4, 4, w, nullptr, 4, vT, 4, work);
    // The direction in which the centred pairs scatter least is the unit normal of the hyperplane.
    const double a = vT[12], b = vT[13], c = vT[14], d = vT[15];
    matrix3x3<double> r;
    r.m[2] = a;
    r.m[5] = b;
    r.m[6] = c;
    // Puts the centroid of the pairs on the hyperplane.
    r.m[7] = d;
    r.m[8] = -(a * m2.x + b * m2.y + c * m1.x + d * m1.y);
    FA = r;
    return true;
}

// Every epipolar line of an affine matrix has the same normal within a view, (m[6], m[7]) in the
// first and (m[2], m[5]) in the second. A quarter turn of that normal gives the common line
// direction, which is not scaled to unit length.
void affineEpipolarDirections(const matrix3x3<double>& FA, vector3<double>& direction1, vector3<double>& direction2) {
    direction1 = {-FA.m[7], FA.m[6], 0.0};
    direction2 = {-FA.m[5], FA.m[2], 0.0};
}

}  // namespace geom
