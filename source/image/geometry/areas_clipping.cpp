/*
 * Measures triangles and quadrilaterals with cross products and cuts segments and polylines to an
 * axis-aligned rectangle. clipPolylineToRect passes copies of each edge's end points to
 * clipSegmentToRect, which changes them in place, then chains the surviving pieces by comparing
 * end points exactly. No state is kept between calls.
 */
#include "image/geometry/areas_clipping.h"

#include <algorithm>
#include <cmath>

namespace geometry {

double triangleArea(const vector3<double>& P, const vector3<double>& Q, const vector3<double>& R) {
    const vector3<double> n = (Q - P).cross(R - P);
    return 0.5 * std::sqrt(n.z * n.z + (n.x * n.x + n.y * n.y));
}

namespace {
double cross2(const vector2<double>& a, const vector2<double>& b) { return a.x * b.y - a.y * b.x; }
bool inside(const vector2<double>& p, const bbox2<double>& r) {
    return p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1;
}
double clampInto(double v, double lo, double hi) { return v > hi ? hi : std::max(v, lo); }
}  // namespace

double quadrilateralArea(const vector2<double>& p, const vector2<double>& q, const vector2<double>& r,
                         const vector2<double>& s) {
    return std::fabs(cross2(s - r, p - r) * 0.5) + std::fabs(cross2(q - p, r - p) * 0.5);
}

bool clipSegmentToRect(vector2<double>& A, vector2<double>& B, const bbox2<double>& rect) {
    const auto reject = [&] {
        A = B = vector2<double>(0, 0);
        return false;
    };
    if (rect.x0 > std::max(A.x, B.x) || rect.x1 < std::min(A.x, B.x) || rect.y0 > std::max(A.y, B.y) ||
        rect.y1 < std::min(A.y, B.y))
        return reject();
    if (inside(A, rect) && inside(B, rect)) return true;
    // The overlap test above has already put the fixed coordinate within the rectangle, so one
    // clamp suffices. Axis-parallel segments must leave before the border loop: one lying along a
    // border has two zero distances and would be rejected there.
    if (A.x == B.x) {
        A.y = clampInto(A.y, rect.y0, rect.y1);
        B.y = clampInto(B.y, rect.y0, rect.y1);
        return A != B;
    }
    if (A.y == B.y) {
        A.x = clampInto(A.x, rect.x0, rect.x1);
        B.x = clampInto(B.x, rect.x0, rect.x1);
        return A != B;
    }
    // Signed distance beyond each border, positive outside: x > max x, x < min x, y > max y, y < min y.
    const auto beyond = [&](int border, const vector2<double>& p) {
        switch (border) {
            case 0: return p.x - rect.x1;
            case 1: return rect.x0 - p.x;
            case 2: return p.y - rect.y1;
            default: return rect.y0 - p.y;
        }
    };
    for (int border = 0; border < 4; ++border) {
        const double wA = beyond(border, A), wB = beyond(border, B);
        if (wA >= 0 && wB >= 0) return reject();
        if (wA <= 0 && wB <= 0) continue;
        const vector2<double> I = (A * wB - B * wA) * (1.0 / (wB - wA));
        if (wA < 0) B = I;
        if (wB < 0) A = I;
    }
    return A != B;
}

std::vector<std::vector<vector2<double>>> clipPolylineToRect(const std::vector<vector2<double>>& P,
                                                             const bbox2<double>& rect, bool closed) {
    std::vector<std::vector<vector2<double>>> pieces;
    const std::size_t n = P.size();
    vector2<double> previousEnd;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 == n && !closed) break;
        vector2<double> a = P[i], b = P[(i + 1) % n];
        if (!clipSegmentToRect(a, b, rect) || a == b) continue;
        // A vertex inside the rectangle comes back unchanged from both of its edges, so exact
        // equality detects continuity. The closing edge can only extend the last piece; it is not
        // merged with the first one.
        if (pieces.empty() || a != previousEnd) pieces.push_back({a});
        pieces.back().push_back(b);
        previousEnd = b;
    }
    return pieces;
}

}  // namespace geometry
