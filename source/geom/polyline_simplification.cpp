/*
 * Thins polylines with Douglas-Peucker: index spans wait on a stack, and each is either split at
 * its farthest interior point or reduced to its end point. The float and double entry points share
 * one template, which the outline functions run on each outline as a closed one. The integer
 * version repeats the walk with its own arithmetic and writes flat coordinates.
 */
#include "geom/polyline_simplification.h"

#include <cmath>

namespace {

// The square of the distance measure of point p to the chord a-b (scaled by |b - a|^2 when the chord has
// length), and the threshold it is compared with.
template <class T, class P> std::vector<P> simplify(const std::vector<P>& points, bool closed, bool keepShape, T eps) {
    const size_t minimum = keepShape ? 3 : 2;
    size_t count = points.size();
    if (count <= minimum)
        return points;
    const T eps2 = eps * eps;
    auto dist2 = [](const P& a, const P& b) { return (a - b).squaredNorm(); };
    // A closing point that repeats the first would give the first span a zero-length chord. The
    // edge from the last kept point back to the first is not tested.
    if (closed) {
        while (count > minimum && dist2(points[count - 1], points[0]) <= eps2) --count;
        if (count <= minimum)
            return std::vector<P>(points.begin(), points.begin() + long(count));
    }
    std::vector<P> out{points[0]};
    // A span emits only its last point, because its first is either points[0], written above, or
    // the end of the span before it.
    std::vector<std::pair<int32_t, int32_t>> stack{{0, int32_t(count - 1)}};
    bool first = true;
    while (!stack.empty()) {
        const auto [f, l] = stack.back();
        stack.pop_back();
        bool split = false;
        if (l > f + 1) {
            const P a = points[size_t(f)], b = points[size_t(l)];
            const P chord = b - a;
            const T L = chord.squaredNorm();
            T best = T(0);
            int32_t at = -1;
            for (int32_t i = f + 1; i < l; ++i) {
                const P d = points[size_t(i)] - a;
                T measure;
                // With a zero-length chord every cross product is 0, so the distance to the shared
                // end position is measured instead.
                if (L != T(0)) {
                    const T cross = d.x * chord.y - d.y * chord.x;
                    measure = cross * cross;
                } else {
                    measure = d.squaredNorm();
                }
                if (measure > best) {
                    best = measure;
                    at = i;
                }
            }
            if (at >= 0) {
                const bool forced = keepShape && first;
                // The squared distance to the chord is cross^2 / L, so eps2 is multiplied by L
                // instead of dividing. For (0, 0), (5, 3), (10, 0) L is 100 and best is 900: eps =
                // 2 gives 400 and splits, eps = 3 gives 900 and drops the middle point.
                const bool within = L != T(0) ? L * eps2 >= best : eps2 >= best;
                if (forced || !within) {
                    // The later half goes on first so that the earlier half is popped first, which
                    // keeps the output in input order.
                    stack.push_back({at, l});
                    stack.push_back({f, at});
                    split = true;
                }
            }
        }
        first = false;
        if (!split)
            out.push_back(points[size_t(l)]);
    }
    return out;
}

template <class T, class P>
std::vector<std::vector<P>> simplifyAll(const std::vector<std::vector<P>>& outlines, T eps) {
    std::vector<std::vector<P>> result;
    for (const auto& outline : outlines) {
        // keepShape is off, so an outline that collapses to two points is dropped by the size test
        // below.
        std::vector<P> kept = simplify<T>(outline, true, false, eps);
        if (kept.size() >= 3)
            result.push_back(std::move(kept));
    }
    return result;
}

}  // namespace

std::vector<vector2<float>> simplifyPolyline(const std::vector<vector2<float>>& points, bool closed, bool keepShape,
                                             float eps) {
    return simplify<float>(points, closed, keepShape, eps);
}

std::vector<vector2<double>> simplifyPolyline(const std::vector<vector2<double>>& points, bool closed,
                                              bool keepShape, double eps) {
    return simplify<double>(points, closed, keepShape, eps);
}

std::vector<int32_t> simplifyPolylineInt(const std::vector<std::pair<int32_t, int32_t>>& points, int32_t eps) {
    std::vector<int32_t> out;
    const size_t n = points.size();
    if (n == 0)
        return out;
    auto emit = [&](size_t i) {
        out.push_back(points[i].first);
        out.push_back(points[i].second);
    };
    if (n <= 2) {
        for (size_t i = 0; i < n; ++i) emit(i);
        return out;
    }
    const double eps2 = double(eps) * double(eps);
    emit(0);
    std::vector<std::pair<int32_t, int32_t>> stack{{0, int32_t(n - 1)}};
    while (!stack.empty()) {
        const auto [f, l] = stack.back();
        stack.pop_back();
        bool split = false;
        if (l > f + 1) {
            const int32_t ax = points[size_t(f)].first, ay = points[size_t(f)].second;
            const int32_t cx = points[size_t(l)].first - ax, cy = points[size_t(l)].second - ay;
            const int64_t L = int64_t(cx) * cx + int64_t(cy) * cy;
            int64_t best = 0;
            int32_t at = -1;
            for (int32_t i = f + 1; i < l; ++i) {
                const int32_t dx = points[size_t(i)].first - ax, dy = points[size_t(i)].second - ay;
                // With differences up to 32767 each product is at most 1073676289 and their
                // difference at most 2147352578, which still fits 32 bits.
                const int64_t measure = L != 0 ? std::abs(int64_t(int32_t(dx * cy - dy * cx)))
                                               : int64_t(dx) * dx + int64_t(dy) * dy;
                if (measure > best) {
                    best = measure;
                    at = i;
                }
            }
            if (at >= 0) {
                // When L is not 0, best is a plain cross product and is squared here; otherwise it
                // is already a squared distance.
                const bool within = L != 0 ? double(L) * eps2 >= double(best) * double(best) : eps2 >= double(best);
                if (!within) {
                    stack.push_back({at, l});
                    stack.push_back({f, at});
                    split = true;
                }
            }
        }
        if (!split)
            emit(size_t(l));
    }
    return out;
}

std::vector<std::vector<vector2<float>>> simplifyOutlines(const std::vector<std::vector<vector2<float>>>& outlines,
                                                          float eps) {
    return simplifyAll<float>(outlines, eps);
}

std::vector<std::vector<vector2<double>>> simplifyOutlines(
    const std::vector<std::vector<vector2<double>>>& outlines, double eps) {
    return simplifyAll<double>(outlines, eps);
}
