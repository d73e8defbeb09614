/*
 * Finds convex hulls with the monotone chain method and measures how far a contour dips inside its
 * hull. hullIndices sorts the point indices and lets chain build the hull from them; the hull
 * functions and convexityDefects all start from its result. Hulls run clockwise with y up, and
 * convexityDefects relies on that order.
 */
#include "geom/convex_hull.h"

#include <algorithm>
#include <cmath>

namespace {

template <class T>
T cross(const vector2<T>& a, const vector2<T>& b, const vector2<T>& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

template <class T>
bool lexLess(const vector2<T>& a, const vector2<T>& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

// The monotone chain over `order`, indices into `points` already sorted.
template <class T>
std::vector<uint32_t> chain(const std::vector<vector2<T>>& points, const std::vector<uint32_t>& order) {
    const std::size_t n = order.size();
    std::vector<uint32_t> hull;
    hull.reserve(2 * n);
    const auto turnsRightOrStraight = [&](uint32_t p) {
        const std::size_t k = hull.size();
        return cross(points[hull[k - 2]], points[hull[k - 1]], points[p]) <= 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        while (hull.size() >= 2 && turnsRightOrStraight(order[i])) hull.pop_back();
        hull.push_back(order[i]);
    }
    // The second pass must not remove points of the finished first half, so it pops only above
    // this size.
    const std::size_t lower = hull.size();
    for (std::size_t i = n - 1; i-- > 0;) {
        while (hull.size() > lower && turnsRightOrStraight(order[i])) hull.pop_back();
        hull.push_back(order[i]);
    }
    // The second pass ends on the starting point again, so the repeat is dropped before the order
    // is turned clockwise.
    hull.pop_back();
    std::reverse(hull.begin(), hull.end());
    return hull;
}

template <class T>
std::vector<uint32_t> hullIndices(const std::vector<vector2<T>>& points) {
    const std::size_t n = points.size();
    std::vector<uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
    // Up to three points are returned in full, even when collinear; a triangle is only put into
    // clockwise order.
    if (n < 4) {
        if (n == 3 && cross(points[0], points[1], points[2]) > 0) std::swap(order[0], order[2]);
        return order;
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lexLess(points[a], points[b]); });
    return chain(points, order);
}

template <class T>
void hullPoints(const std::vector<vector2<T>>& points, std::vector<vector2<T>>& out) {
    const std::vector<uint32_t> indices = hullIndices(points);
    std::vector<vector2<T>> result;
    result.reserve(indices.size());
    for (uint32_t i : indices) result.push_back(points[i]);
    out = std::move(result);
}

}  // namespace

void convexHull(const std::vector<vector2<float>>& points, std::vector<vector2<float>>& out) {
    hullPoints(points, out);
}

void convexHull(const std::vector<vector2<double>>& points, std::vector<vector2<double>>& out) {
    hullPoints(points, out);
}

void convexHullIndices(const std::vector<vector2<float>>& points, std::vector<uint32_t>& out) {
    out = hullIndices(points);
}

// Returns the distance and the length of ab. If the angle at b is obtuse, b is the nearest point,
// and likewise for a; otherwise the perpendicular distance counts. For a = (0, 0), b = (4, 0) and
// p = (6, 1), 37 > 16 + 5 selects the distance to b.
std::pair<float, float> pointSegmentDistance(const vector2<float>& a, const vector2<float>& b,
                                             const vector2<float>& p) {
    const float d = (p - a).norm(), m = (p - b).norm(), l = (a - b).norm();
    if (d * d > l * l + m * m) return {m, l};
    if (m * m > d * d + l * l) return {d, l};
    return {std::abs(cross(a, b, p)) / l, l};
}

void convexityDefects(const std::vector<vector2<float>>& contour, std::vector<std::pair<int32_t, float>>& out) {
    const std::vector<uint32_t> hull = hullIndices(contour);
    const std::size_t h = hull.size(), n = contour.size();
    for (std::size_t k = 0; k < h; ++k) {
        const uint32_t c = hull[k], e = hull[(k + 1) % h];
        if (c == e) continue;
        if (c == 0 && e == n - 1) continue;
        float best = -1.0f;
        int32_t at = 0;
        const auto visit = [&](std::size_t i) {
            const float depth = pointSegmentDistance(contour[e], contour[c], contour[i]).first;
            if (depth > best) {
                best = depth;
                at = int32_t(i);
            }
        };
        // The hull runs against a contour given counter-clockwise (y up), so the points behind the
        // hull edge from c to e are e + 1 up to c - 1, wrapping past the end. With n = 6, c = 1
        // and e = 4 these are 5 and 0.
        if (c > e) {
            for (std::size_t i = e + 1; i < c; ++i) visit(i);
        } else {
            for (std::size_t i = e + 1; i < n; ++i) visit(i);
            for (std::size_t i = 0; i < c; ++i) visit(i);
        }
        if (best > 0) out.push_back({at, best});
    }
}
