/*
 * Fits principal axes to point sets, extracts the rotation and translation of a transform and
 * estimates point spacing. The axis fits all go through fitAxes, which averages the selected
 * points, sums the products of their offsets into a scatter matrix and decomposes it;
 * rigidPartOfTransform applies the same dense solver to a matrix block. The spacing estimate
 * searches a k-d tree in parallel, stores one value per point and then selects the middle one.
 */
#include "image/geometry/point_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <omp.h>

#include "core/parallel_exception_holder.h"
#include "geom/dense_solvers.h"
#include "geom/point_kd_tree.h"
#include "image/filters/rank_selection.h"

namespace geometry {

namespace {

// Scatter decomposition: columns of U (rows of U^T) and singular values.
bool decomposeScatter(const double S[9], vector3<double>& u1, vector3<double>& u2, double values[3]) {
    double a[9], w[3], uT[9], work[6];
    std::copy(S, S + 9, a);
    decomposeDense(a, 3, 3, 3, w, uT, 3, nullptr, 3, work);
    u1 = vector3<double>(uT[0], uT[1], uT[2]);
    u2 = vector3<double>(uT[3], uT[4], uT[5]);
    for (int i = 0; i < 3; ++i) values[i] = w[i];
    return true;
}

// Two passes are needed because the offsets are taken from the finished centroid; both must apply
// the same selection, or the scatter would not be centred.
template <class P>
bool fitAxes(const P* points, uint64_t count, const double* box, const vector3<double>& n, bool removeDirection,
             vector3<double>& centroid, vector3<double>& axis1, vector3<double>& axis2, vector3<double>& axis3,
             double* values) {
    // A null box turns the selection off, and so does a NaN bound, because its comparison is
    // false.
    const bool useBox = box && box[0] <= box[3] && box[1] <= box[4] && box[2] <= box[5];
    const auto selected = [&](const vector3<double>& p) {
        return !useBox || (p.x >= box[0] && p.x <= box[3] && p.y >= box[1] && p.y <= box[4] && p.z >= box[2] &&
                           p.z <= box[5]);
    };
    const auto at = [&](uint64_t i) { return vector3<double>(points[i].x, points[i].y, points[i].z); };
    vector3<double> sum;
    uint64_t m = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (selected(at(i))) {
            sum += at(i);
            ++m;
        }
    if (m <= 2) return false;
    const vector3<double> c = sum * (1.0 / double(m));
    double S[9] = {};
    for (uint64_t i = 0; i < count; ++i) {
        const vector3<double> p = at(i);
        if (!selected(p)) continue;
        vector3<double> d = p - c;
        // Subtracts the projection onto n, which removes it exactly only for unit length: with n =
        // (0, 0, 1) the offset (3, 4, 5) becomes (3, 4, 0). The centroid itself is not projected.
        if (removeDirection) d -= n * n.dot(d);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) S[3 * r + k] += d[r] * d[k];
    }
    double w[3];
    vector3<double> u1, u2;
    // S is not divided by m, so the values grow with the number of points: points at x = -1, 0 and
    // 1 on a line give 2 as the first value, not 2/3.
    decomposeScatter(S, u1, u2, w);
    centroid = c;
    axis1 = u1;
    axis2 = u2;
    // The cross product makes the three axes right-handed; the third column of U could point the
    // opposite way.
    axis3 = u1.cross(u2);
    if (values) std::copy(w, w + 3, values);
    return true;
}

}  // namespace

bool fitPrincipalAxes(const vector3<double>* points, uint64_t count, const double box[6], const vector3<double>& n,
                      bool removeDirection, vector3<double>& centroid, vector3<double>& axis1, vector3<double>& axis2,
                      vector3<double>& axis3, double values[3]) {
    return fitAxes(points, count, box, n, removeDirection, centroid, axis1, axis2, axis3, values);
}

bool fitPrincipalAxes(const std::vector<vector3<double>>& points, vector3<double>& centroid, vector3<double>& axis1,
                      vector3<double>& axis2, vector3<double>& axis3) {
    return fitAxes(points.data(), points.size(), nullptr, vector3<double>(), false, centroid, axis1, axis2, axis3,
                   nullptr);
}

bool fitPrincipalAxes(const std::vector<vector3<float>>& points, vector3<double>& centroid, vector3<double>& axis1,
                      vector3<double>& axis2, vector3<double>& axis3, double values[3]) {
    return fitAxes(points.data(), points.size(), nullptr, vector3<double>(), false, centroid, axis1, axis2, axis3,
                   values);
}

matrix4x4<double> rigidPartOfTransform(const matrix4x4<double>& M) {
    matrix4x4<double> c = M;
    // Removes the homogeneous scale: with c(3, 3) = 2 a translation entry of 6 becomes 3. A zero
    // there leaves the matrix undivided.
    if (c(3, 3) != 0) {
        const double s = 1.0 / c(3, 3);
        for (int i = 0; i < 16; ++i) c[i] *= s;
    }
    double a[9], w[3], uT[9], vT[9], work[6];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) a[3 * r + k] = c(r, k);
    // The block is U W V^T, and leaving out W drops the stretch: twice the identity gives the
    // identity.
    decomposeDense(a, 3, 3, 3, w, uT, 3, vT, 3, work);
    matrix4x4<double> out = matrix4x4<double>::identity();
    // R = U V^T: element (r, k) = sum_i U(r, i) V^T(i, k) = sum_i uT(i, r) vT(i, k).
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            double v = 0;
            for (int i = 0; i < 3; ++i) v += uT[3 * i + r] * vT[3 * i + k];
            out(r, k) = v;
        }
        out(r, 3) = c(r, 3);
    }
    return out;
}

double estimatePointSpacing(const std::vector<vector3<float>>& points) {
    const uint64_t n = points.size();
    if (n == 0) return 0;
    PointKdTree<float, uint64_t> tree;
    tree.build(&points[0].x, n, 16, 64);
    std::vector<float> values(n);
    ParallelExceptionHolder holder;
#pragma omp parallel
    {
        PointKdTree<float, uint64_t>::ResultHeap result;
        PointKdTree<float, uint64_t>::NodeHeap nodes;
        std::vector<float> d2;
#pragma omp for schedule(dynamic, 10)
        for (int64_t i = 0; i < int64_t(n); ++i) {
            // An OpenMP loop cannot be left early and no exception may escape it, so after a
            // failure the remaining iterations do nothing and the error is rethrown behind the
            // parallel region.
            if (holder.failed()) continue;
            try {
                tree.nearestSearch(&points[uint64_t(i)].x, result, nodes, 16, 0.0f);
                d2.clear();
                for (const auto& r : result) d2.push_back(r.first);
                // Largest first, so that the small distances are not lost in a large sum.
                std::sort(d2.begin(), d2.end(), [](float a, float b) { return a > b; });
                double D = 0;
                for (float v : d2) D += double(v);
                // With 16 neighbours and D = 40.75 this is sqrt(256.03) / 16, about 1. Each
                // iteration writes only its own slot, so no lock is needed.
                values[uint64_t(i)] = d2.empty() ? 0.0f : float(std::sqrt(6.283 * D) / double(d2.size()));
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
    }
    holder.rethrowIfFailed();
    return double(selectRank(values.data(), n, n / 2, 1));
}

}  // namespace geometry
