/*
 * Fits 4x4 transforms to paired 3D points, directly or by sampling. The robust similarity
 * estimators draw triples of pairs, fit each with estimateSimilarity3D and score the model by
 * residual, a squared distance, so plain thresholds are squared before they are compared. Both
 * RANSAC entry points go through similarityRansac and differ in generator and tolerance, while the
 * median estimator runs its own loop. The mask is an input to the direct fits but an output of the
 * robust ones. The projective fit stands apart and solves a homogeneous linear system.
 */
#include "geom/spatial_transform.h"

#include "geom/dense_solvers.h"
#include "geom/least_squares.h"
#include "geom/robust_sampling.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

namespace geom {

namespace {

// A null mask selects every pair, and any nonzero byte counts as selected.
bool selected(const uint8_t* mask, uint64_t i) { return mask == nullptr || mask[i] != 0; }

double residual(const matrix4x4<double>& T, const vector3<double>& s, const vector3<double>& d) {
    const double* m = T.m;
    const double x = m[0] * s.x + m[1] * s.y + m[2] * s.z + m[3] - d.x;
    const double y = m[4] * s.x + m[5] * s.y + m[6] * s.z + m[7] - d.y;
    const double z = m[8] * s.x + m[9] * s.y + m[10] * s.z + m[11] - d.z;
    return x * x + y * y + z * z;
}

// Expansion along the first row. For an orthogonal matrix the result is +1 for a rotation and -1
// for a reflection, so its sign is enough.
double det3(const double* R) {
    return R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) + R[2] * (R[3] * R[7] - R[4] * R[6]);
}

// R = V U^T from the rows of U^T and V^T.
void rotationFromFactors(const double* uT, const double* vT, double* R) {
    // Row k of each factor is the k-th singular vector, so this sums the outer products v_k u_k^T
    // over k = 0, 1, 2.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R[3 * i + j] = vT[i] * uT[j] + vT[3 + i] * uT[3 + j] + vT[6 + i] * uT[6 + j];
}

// With tolerances given, pair i is judged by its own tolerance and t2 is ignored; otherwise t2,
// already squared, applies to all pairs. The generator is a template parameter so that both
// callers can bring their own.
template <class Random>
uint64_t similarityRansac(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                          bool withScale, int limit, double p, Random& random, const double* tolerances, double t2) {
    auto inlier = [&](const matrix4x4<double>& M, uint64_t i) {
        const double r = residual(M, src[i], dst[i]);
        return tolerances != nullptr ? r < tolerances[i] * tolerances[i] : r < t2;
    };
    return robust::consensus<matrix4x4<double>, 3, 1>(
        n, limit, p, random,
        [&](const uint64_t* idx, matrix4x4<double>* models) {
            const vector3<double> s[3] = {src[idx[0]], src[idx[1]], src[idx[2]]};
            const vector3<double> d[3] = {dst[idx[0]], dst[idx[1]], dst[idx[2]]};
            // A triple that has collapsed to one point on either side yields no model and is
            // reported as 0.
            return estimateSimilarity3D(models[0], s, d, 3, nullptr, withScale, nullptr) ? 1 : 0;
        },
        [&](const matrix4x4<double>& M) {
            uint64_t count = 0;
            for (uint64_t i = 0; i < n; ++i)
                if (inlier(M, i)) ++count;
            return count;
        },
        T);
}

}  // namespace

// Works in two passes: the first finds the weighted centroids, the second the cross-covariance M
// and the spreads g and h about them. With M = U S V^T the rotation is V U^T. The translation
// comes last because it depends on the scaled rotation.
bool estimateSimilarity3D(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                          const uint8_t* mask, bool withScale, const double* weights) {
    if (n == 0) return false;
    auto weightOf = [weights](uint64_t i) { return weights != nullptr ? weights[i] : 1.0; };
    auto takesPart = [&](uint64_t i) { return selected(mask, i) && !(weights != nullptr && weights[i] == 0.0); };

    // Sums relative to the first pair keep far-away coordinates from swamping the centroids.
    double W = 0.0;
    vector3<double> p0, q0, Sp, Sq;
    for (uint64_t i = 0; i < n; ++i) {
        if (!takesPart(i)) continue;
        const double w = weightOf(i);
        // W is still 0 only until the first pair that takes part, which becomes the origin for
        // both sums. This relies on weights that are not negative.
        if (W == 0.0) {
            p0 = src[i];
            q0 = dst[i];
        }
        W += w;
        Sp += (src[i] - p0) * w;
        Sq += (dst[i] - q0) * w;
    }
    if (W == 0.0) return false;
    const double invW = 1.0 / W;
    const vector3<double> cp = p0 + Sp * invW;
    const vector3<double> cq = q0 + Sq * invW;

    double M[9] = {};
    double g = 0.0, h = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!takesPart(i)) continue;
        const double w = weightOf(i);
        const vector3<double> a = (src[i] - cp) * w;
        const vector3<double> b = (dst[i] - cq) * w;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) M[3 * r + c] += a[r] * b[c];
        g += a.squaredNorm();
        h += b.squaredNorm();
    }
    if (g == 0.0 || h == 0.0) return false;

    double sv[3], uT[9], vT[9], work[9];
    decomposeDense(M, 3, 3, 3, sv, uT, 3, vT, 3, work);
    double R[9];
    rotationFromFactors(uT, vT, R);
    // A negative determinant means a mirror image. Negating the last right singular vector makes
    // it a rotation; this relies on that row belonging to the smallest singular value, where the
    // change costs the least fit.
    if (det3(R) < 0.0) {
        for (int c = 0; c < 3; ++c) vT[6 + c] = -vT[6 + c];
        rotationFromFactors(uT, vT, R);
    }
    if (withScale) {
        // The ratio of the two spreads, independent of the rotation: targets spread twice as wide
        // give h = 4 g and s = 2. The test above keeps g from being 0 here.
        const double s = std::sqrt(h / g);
        for (double& v : R) v *= s;
    }
    matrix4x4<double> result;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) result.m[4 * r + c] = R[3 * r + c];
        // Chosen so that the source centroid lands exactly on the target centroid. R already
        // contains the scale at this point.
        result.m[4 * r + 3] = cq[r] - (R[3 * r] * cp.x + R[3 * r + 1] * cp.y + R[3 * r + 2] * cp.z);
    }
    result.m[15] = 1.0;
    T = result;
    return true;
}

bool findSimilarity3D(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                      const uint8_t* mask, bool withScale, const double* weights) {
    // Stops at three, as more makes no difference. Only the mask is looked at, so a selected pair
    // of weight 0 is counted too.
    uint64_t k = 0;
    for (uint64_t i = 0; i < n && k < 3; ++i)
        if (selected(mask, i)) ++k;
    if (k < 3) return false;
    return estimateSimilarity3D(T, src, dst, n, mask, withScale, weights);
}

bool findProjective3D(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                      const uint8_t* mask) {
    uint64_t k = 0;
    vector3<double> sum;
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i)) {
            ++k;
            sum += dst[i];
        }
    // A 4x4 matrix up to scale has 15 unknowns and each pair gives 3 equations, hence five pairs.
    // The upper bound keeps 3 k within int.
    if (k < 5 || k > static_cast<uint64_t>(INT_MAX / 3)) return false;
    const double invK = 1.0 / static_cast<double>(k);
    const vector3<double> mean = sum * invK;
    vector3<double> spread;
    // Mean absolute deviation per axis: targets 0, 1, 2, 3, 4 have mean 2 and spread 6 / 5 = 1.2.
    for (uint64_t i = 0; i < n; ++i)
        if (selected(mask, i))
            for (int a = 0; a < 3; ++a) spread[a] += std::fabs(dst[i][a] - mean[a]);
    spread = spread * invK;
    // Written as negated comparisons so that a NaN spread is refused as well.
    if (!(spread.x > 0.0) || !(spread.y > 0.0) || !(spread.z > 0.0)) return false;
    const vector3<double> scale{1.0 / spread.x, 1.0 / spread.y, 1.0 / spread.z};

    const int rows = static_cast<int>(3 * k);
    std::vector<double> A(static_cast<std::size_t>(rows) * 16, 0.0);
    double* r = A.data();
    for (uint64_t i = 0; i < n; ++i) {
        if (!selected(mask, i)) continue;
        const double X = src[i].x, Y = src[i].y, Z = src[i].z;
        for (int a = 0; a < 3; ++a) {
            // The negated normalised target. Each row states h_a.(X, Y, Z, 1) + u h_3.(X, Y, Z, 1)
            // = 0, where h_a is matrix row a and h_3 the last row, whose columns 12 to 15 all
            // three equations share.
            const double u = -(dst[i][a] - mean[a]) * scale[a];
            r[4 * a] = X;
            r[4 * a + 1] = Y;
            r[4 * a + 2] = Z;
            r[4 * a + 3] = 1.0;
            r[12] = X * u;
            r[13] = Y * u;
            r[14] = Z * u;
            r[15] = u;
            r += 16;
        }
    }

    double w[16], vT[256], work[64];
    // Five pairs give 15 rows for 16 unknowns, so a null vector exists and A is decomposed
    // directly. With more pairs the 16 x 16 Gram matrix has the same right singular vectors, and
    // its size does not grow with k.
    if (k == 5) {
        decomposeDense(A.data(), 16, 15, 16, w, nullptr, 15, vT, 16, work);
    } else {
        double G[256];
        gramMatrixOfColumns(A.data(), 16, G, 16, nullptr, 0, 1.0, 16, rows, 0);
        decomposeDense(G, 16, 16, 16, w, nullptr, 16, vT, 16, work);
    }
    double h[16];
    // Offset 240 is row 15 of V^T, the unit vector taken as the one that makes |A h| smallest.
    for (int i = 0; i < 16; ++i) h[i] = vT[240 + i];
    if (h[15] == 0.0) return false;
    const double h15 = h[15];
    for (double& v : h) v /= h15;

    matrix4x4<double> result;
    // Undoes the target normalisation. A target is spread times its normalised value plus mean,
    // and the mean has to be multiplied by the last row because that row is the homogeneous
    // divisor.
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 4; ++c) result.m[4 * a + c] = spread[a] * h[4 * a + c] + mean[a] * h[12 + c];
    for (int c = 0; c < 4; ++c) result.m[12 + c] = h[12 + c];
    // A tiny h15 passes the test for 0 but can still make the quotients overflow.
    for (double v : result.m)
        if (!std::isfinite(v)) return false;
    T = result;
    return true;
}

uint64_t findSimilarity3DRansac(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst,
                                uint64_t n, uint8_t* mask, bool withScale, double t, double p, uint32_t seed) {
    if (n < 3) return 0;
    const double t2 = t * t;
    robust::SeededRandom random(seed);
    const uint64_t best = similarityRansac(T, src, dst, n, withScale, 1000, p, random, nullptr, t2);
    // Without a model the mask keeps its former content, so callers must look at the count before
    // using it.
    if (mask != nullptr && best > 0)
        for (uint64_t i = 0; i < n; ++i) mask[i] = residual(T, src[i], dst[i]) < t2 ? 1 : 0;
    return best;
}

uint64_t findSimilarity3DRansacTolerances(matrix4x4<double>& T, const vector3<double>* src,
                                          const vector3<double>* dst, uint64_t n, uint8_t* mask,
                                          const double* tolerances, double p, bool withScale, int32_t maxIterations) {
    if (n < 3 || maxIterations < 1) return 0;
    robust::MinimalStandardRandom random;
    // The final 0.0 is never used as a threshold, because tolerances must point to n values here.
    const uint64_t best = similarityRansac(T, src, dst, n, withScale, maxIterations, p, random, tolerances, 0.0);
    if (mask != nullptr && best > 0) {
        std::fill(mask, mask + n, 0);
        for (uint64_t i = 0; i < n; ++i)
            if (residual(T, src[i], dst[i]) < tolerances[i] * tolerances[i]) mask[i] = 1;
    }
    return best;
}

uint64_t updateTransform3DInliers(const matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst,
                                  uint64_t n, uint8_t* mask, double t) {
    if (mask == nullptr) return 0;
    const double t2 = t * t;
    uint64_t changed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool inlier = residual(T, src[i], dst[i]) < t2;
        // Compares truth values, so a mask byte of 255 that stays an inlier becomes 1 without
        // counting as a change. A result of 0 tells a refitting loop that the selection has
        // settled; a null mask gives 0 too.
        if (inlier != (mask[i] != 0)) ++changed;
        mask[i] = inlier ? 1 : 0;
    }
    return changed;
}

uint64_t findSimilarity3DLMedS(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst,
                               uint64_t n, uint8_t* mask, bool withScale, uint32_t seed) {
    if (n < 3) return 0;
    std::vector<double> residuals(n);
    // An odd number of residuals has a single middle one. For n = 7, m = 7 and k = 3; for n = 6, m
    // = 5 and k = 2, and the last pair does not enter the median.
    const uint64_t m = (n % 2 == 1) ? n : n - 1;
    const uint64_t k = (m - 1) / 2;
    double best = DBL_MAX;
    robust::SeededRandom random(seed);
    uint64_t idx[3];
    for (int iteration = 0; iteration < 1000; ++iteration) {
        // A failed draw or fit still uses up one of the 1000 rounds, so the loop always ends.
        if (!robust::drawSample(3, n, random, idx)) continue;
        const vector3<double> s[3] = {src[idx[0]], src[idx[1]], src[idx[2]]};
        const vector3<double> d[3] = {dst[idx[0]], dst[idx[1]], dst[idx[2]]};
        matrix4x4<double> model;
        if (!estimateSimilarity3D(model, s, d, 3, nullptr, withScale, nullptr)) continue;
        // Filled anew each round, since nth_element leaves the array in another order.
        for (uint64_t i = 0; i < n; ++i) residuals[i] = residual(model, src[i], dst[i]);
        // Any exact selection gives the same value of this rank.
        std::nth_element(residuals.begin(), residuals.begin() + static_cast<long>(k),
                         residuals.begin() + static_cast<long>(m));
        const double median = residuals[k];
        if (median < best) {
            T = model;
            best = median;
        }
    }
    // No sample gave a usable model; T and the mask are still as the caller passed them.
    if (best == DBL_MAX) return 0;
    if (mask != nullptr) std::fill(mask, mask + n, 0);
    uint64_t count = 0;
    // T stays the winning three-point model. The mask can be handed to findSimilarity3D for a fit
    // over all inliers.
    for (uint64_t i = 0; i < n; ++i)
        if (residual(T, src[i], dst[i]) < 3.0 * best) {
            ++count;
            if (mask != nullptr) mask[i] = 1;
        }
    return count;
}

}  // namespace geom
