/*
 * Fits homographies, similarities and affine maps to pairs of 2D points and scores a map by how
 * far it carries each source from its target. The direct fits reduce the pairs selected by a mask
 * to a small linear system and assign the output matrix only after every check has passed. The
 * RANSAC entries run the homography or similarity fit on minimal samples supplied by
 * robust::consensus, count inliers over the whole input and write the mask from the resulting
 * matrix.
 */
#include "geom/planar_transform.h"

#include "geom/dense_solvers.h"
#include "geom/least_squares.h"
#include "geom/robust_sampling.h"

#include <climits>
#include <cmath>
#include <vector>

namespace geom {

namespace {

bool selected(const uint8_t* mask, uint64_t i) { return mask == nullptr || mask[i] != 0; }

// A source that H sends to infinity has w = 0, and the division then gives an infinity or NaN;
// both fail the callers' `< t2` test for finite t2, so the pair counts as an outlier.
double transferError(const matrix3x3<double>& H, const vector2<double>& s, const vector2<double>& d) {
    const double w = H.m[6] * s.x + H.m[7] * s.y + H.m[8];
    const double u = (H.m[0] * s.x + H.m[1] * s.y + H.m[2]) / w - d.x;
    const double v = (H.m[3] * s.x + H.m[4] * s.y + H.m[5]) / w - d.y;
    return u * u + v * v;
}

uint64_t countInliers(const matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                      double t2) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i)
        if (transferError(H, src[i], dst[i]) < t2) ++count;
    return count;
}

// Applies the same strict test as countInliers, so the ones written here add up to that function's
// count for the same H.
void writeMask(const matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
               uint8_t* mask, double t2) {
    for (uint64_t i = 0; i < n; ++i) mask[i] = transferError(H, src[i], dst[i]) < t2 ? 1 : 0;
}

bool allFinite(const matrix3x3<double>& M) {
    for (double v : M.m)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

// Each pair gives two equations linear in the nine elements of H. They are solved for targets
// shifted to zero mean and scaled to unit mean absolute deviation on each axis, and the shift and
// scale are then multiplied back in. With more than four pairs the minimised error is algebraic,
// not the transfer distance.
bool findHomography(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                    const uint8_t* mask) {
    uint64_t k = 0;
    double sumX = 0.0, sumY = 0.0;
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i)) {
            ++k;
            sumX += dst[i].x;
            sumY += dst[i].y;
        }
    // The upper limit keeps 2 * k, the row count, within int.
    if (k < 4 || k > static_cast<uint64_t>(INT_MAX / 2)) return false;
    const double kd = static_cast<double>(k);
    const double mx = sumX / kd, my = sumY / kd;
    double ax = 0.0, ay = 0.0;
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i)) {
            ax += std::fabs(dst[i].x - mx);
            ay += std::fabs(dst[i].y - my);
        }
    ax /= kd;
    ay /= kd;
    // The negated comparisons also reject NaN.
    if (!(ax > 0.0) || !(ay > 0.0)) return false;
    // Target x values 0, 10, 10, 0 give mx = 5 and ax = 5 and so normalise to -1, 1, 1, -1.
    const double sx = 1.0 / ax, sy = 1.0 / ay;

    const int rows = static_cast<int>(2 * k);
    std::vector<double> A(static_cast<std::size_t>(rows) * 9);
    double* r = A.data();
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        const double x = src[i].x, y = src[i].y;
        // With U the normalised target, the equation is x h0 + y h1 + h2 - U (x h6 + y h7 + h8) =
        // 0; u and v already carry its minus sign.
        const double u = -(dst[i].x - mx) * sx, v = -(dst[i].y - my) * sy;
        const double row0[9] = {x, y, 1, 0, 0, 0, x * u, y * u, u};
        const double row1[9] = {0, 0, 0, x, y, 1, x * v, y * v, v};
        for (int c = 0; c < 9; ++c) {
            r[c] = row0[c];
            r[9 + c] = row1[c];
        }
        r += 18;
    }

    double w[9], vT[81], work[32];
    // Eight equations in nine unknowns leave a free direction, so vT is requested with all nine
    // rows to include it.
    if (k == 4) {
        decomposeDense(A.data(), 9, 8, 9, w, nullptr, 8, vT, 9, work);
    } else {
        // A^T A has the same right singular vectors as A, and its size stays 9 x 9 however many
        // pairs there are.
        double G[81];
        gramMatrixOfColumns(A.data(), 9, G, 9, nullptr, 0, 1.0, 9, rows, 0);
        decomposeDense(G, 9, 9, 9, w, nullptr, 9, vT, 9, work);
    }
    double h[9];
    // 72 = 8 * 9 is the start of the last row of vT; this relies on decomposeDense putting the
    // direction of the smallest singular value there.
    for (int i = 0; i < 9; ++i) h[i] = vT[72 + i];
    if (h[8] == 0.0) return false;
    const double h8 = h[8];
    for (double& v : h) v /= h8;

    matrix3x3<double> result;
    // A target is ax * U + mx, so row 0 is scaled by ax and gains mx times row 2. With ax = mx =
    // 5, h2 = -1 and h8 = 1, m[2] is -5 + 5 = 0.
    result.m[0] = ax * h[0] + mx * h[6];
    result.m[1] = ax * h[1] + mx * h[7];
    result.m[2] = ax * h[2] + mx * h[8];
    result.m[3] = ay * h[3] + my * h[6];
    result.m[4] = ay * h[4] + my * h[7];
    result.m[5] = ay * h[5] + my * h[8];
    result.m[6] = h[6];
    result.m[7] = h[7];
    result.m[8] = h[8];
    if (!allFinite(result)) return false;
    H = result;
    return true;
}

namespace {

// When the result is 0 the mask keeps its old contents, so callers must check the count before
// reading it.
template <class Random>
uint64_t homographyRansac(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                          uint8_t* mask, double t, double p, Random& random) {
    if (n < 4) return 0;
    const double t2 = t * t;
    const uint64_t best = robust::consensus<matrix3x3<double>, 4, 1>(
        n, 1000, p, random,
        [&](const uint64_t* idx, matrix3x3<double>* models) {
            vector2<double> s[4], d[4];
            for (int j = 0; j < 4; ++j) {
                s[j] = src[idx[j]];
                d[j] = dst[idx[j]];
            }
            return findHomography(models[0], s, d, 4, nullptr) ? 1 : 0;
        },
        [&](const matrix3x3<double>& M) { return countInliers(M, src, dst, n, t2); }, H);
    if (mask != nullptr && best > 0) writeMask(H, src, dst, n, mask, t2);
    return best;
}

// Draws index samples from a caller's generator: one value, reduced
// modulo the count.
struct EngineRandom {
    // Held by reference, so the draws advance the caller's own generator.
    std::minstd_rand& engine;
    uint64_t operator()() const { return static_cast<uint64_t>(engine()); }
};

}  // namespace

uint64_t findHomographyRansac(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst,
                              uint64_t n, uint8_t* mask, double t, double p, uint32_t seed) {
    robust::SeededRandom random(seed);
    return homographyRansac(H, src, dst, n, mask, t, p, random);
}

uint64_t findHomographyRansac(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst,
                              uint64_t n, uint8_t* mask, double t, double p, std::minstd_rand& random) {
    EngineRandom draw{random};
    return homographyRansac(H, src, dst, n, mask, t, p, draw);
}

uint64_t updateHomographyInliers(const matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst,
                                 uint64_t n, uint8_t* mask, double t) {
    if (mask == nullptr) return 0;
    const double t2 = t * t;
    uint64_t changed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool inlier = transferError(H, src[i], dst[i]) < t2;
        // Compares truth values: an entry of 255 on an inlier becomes 1 without counting as a
        // change.
        if (inlier != (mask[i] != 0)) ++changed;
        mask[i] = inlier ? 1 : 0;
    }
    return changed;
}

// Solves the normal equations in closed form: a and b are eliminated to get tx and ty, which are
// then substituted back. Sources (0,0), (1,0) with targets (0,0), (0,1) give C = 0, W = Q = D = 1,
// hence tx = ty = 0, b = 1 and a = 0, a quarter turn.
bool findSimilarity2D(matrix3x3<double>& S, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                      const uint8_t* mask) {
    uint64_t k = 0;
    double Sx = 0, Sy = 0, Su = 0, Sv = 0, C = 0, W = 0, Q = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        ++k;
        const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
        Sx += x;
        Sy += y;
        Su += u;
        Sv += v;
        C += x * u + y * v;
        W += x * v - y * u;
        Q += x * x + y * y;
    }
    if (k < 2) return false;
    // D equals k times the summed squared distance of the sources from their centroid, so it
    // vanishes when they all coincide.
    const double D = static_cast<double>(k) * Q - Sx * Sx - Sy * Sy;
    if (D == 0.0 || Q == 0.0) return false;
    const double tx = (Su * Q - C * Sx + W * Sy) / D;
    const double ty = (Sv * Q - C * Sy - W * Sx) / D;
    const double b = (W + Sy * tx - Sx * ty) / Q;
    const double a = (C - Sx * tx - Sy * ty) / Q;
    matrix3x3<double> r;
    r.m[0] = a;
    r.m[1] = -b;
    r.m[2] = tx;
    r.m[3] = b;
    r.m[4] = a;
    r.m[5] = ty;
    r.m[8] = 1.0;
    S = r;
    return true;
}

uint64_t findSimilarity2DRansac(matrix3x3<double>& S, const vector2<double>* src, const vector2<double>* dst,
                                uint64_t n, uint8_t* mask, double t, double p, uint32_t seed) {
    if (n < 2) return 0;
    const double t2 = t * t;
    robust::SeededRandom random(seed);
    const uint64_t best = robust::consensus<matrix3x3<double>, 2, 1>(
        n, 1000, p, random,
        [&](const uint64_t* idx, matrix3x3<double>* models) {
            const vector2<double> s[2] = {src[idx[0]], src[idx[1]]};
            const vector2<double> d[2] = {dst[idx[0]], dst[idx[1]]};
            // Two pairs determine the four parameters exactly; if their sources coincide, the
            // sample yields no model.
            return findSimilarity2D(models[0], s, d, 2, nullptr) ? 1 : 0;
        },
        [&](const matrix3x3<double>& M) { return countInliers(M, src, dst, n, t2); }, S);
    if (mask != nullptr && best > 0) writeMask(S, src, dst, n, mask, t2);
    return best;
}

bool findAffine2D(matrix3x3<double>& A, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                  const uint8_t* mask) {
    uint64_t count = 0;
    double sx = 0, sy = 0, su = 0, sv = 0, sxx = 0, syy = 0, sxy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        ++count;
        const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
        sx += x;
        sy += y;
        su += u;
        sv += v;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        sxu += x * u;
        syu += y * u;
        sxv += x * v;
        syv += y * v;
    }
    if (count == 0) return false;
    const double k = static_cast<double>(count);
    // Removing the product of sums over k centres the data and takes the translation out of the
    // system. Sources (0,0), (1,0), (0,1) give Sxx = Syy = 2/3, Sxy = -1/3 and det = 1/3.
    const double Sxx = sxx - sx * sx / k, Syy = syy - sy * sy / k, Sxy = sxy - sx * sy / k;
    const double Sxu = sxu - sx * su / k, Syu = syu - sy * su / k, Sxv = sxv - sx * sv / k, Syv = syv - sy * sv / k;
    const double det = Sxx * Syy - Sxy * Sxy;
    if (det == 0.0) return false;
    const double a11 = (Syy * Sxu - Sxy * Syu) / det;
    const double a12 = (Sxx * Syu - Sxy * Sxu) / det;
    const double a21 = (Syy * Sxv - Sxy * Syv) / det;
    const double a22 = (Sxx * Syv - Sxy * Sxv) / det;
    matrix3x3<double> r;
    r.m[0] = a11;
    r.m[1] = a12;
    // The fitted map takes the source mean to the target mean. For the same sources and u = 2x +
    // 5, su = 17, a11 = 2 and a12 = 0, so this is (17 - 2) / 3 = 5.
    r.m[2] = (su - a11 * sx - a12 * sy) / k;
    r.m[3] = a21;
    r.m[4] = a22;
    r.m[5] = (sv - a21 * sx - a22 * sy) / k;
    r.m[8] = 1.0;
    A = r;
    return true;
}

}  // namespace geom
