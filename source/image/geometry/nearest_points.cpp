/*
 * Tests lines against boxes and finds nearest points on segments, polylines and vertex lists. The
 * oriented box test moves the line into the box's frame and reuses the axis-aligned one, while the
 * 2D and 3D point functions share templates. The polyline searches pass over vertices that fail
 * isValidVertex and report index -1 when nothing is found.
 */
#include "image/geometry/nearest_points.h"

#include <algorithm>
#include <cmath>

namespace geometry {

// Intersects the parameter intervals in which the line is between each pair of faces, with t = 0
// at a and t = 1 at b. The box holds its minima first, then its maxima. For faces at 0 and 1, a =
// -1 and b = 3 on one axis give t from 0.25 to 0.5.
bool lineIntersectsBox(const double box[6], const vector3<double>& a, const vector3<double>& b, int32_t mode) {
    double tmin = -kNoDistance, tmax = kNoDistance;
    for (int k = 0; k < 3; ++k) {
        const double delta = b[k] - a[k];
        // A line parallel to the faces puts no bound on t and only has to start between them. A
        // NaN difference leaves the interval as it was, because std::min and std::max keep their
        // first argument when the comparison is false.
        if (delta != 0.0 || std::isnan(delta)) {
            const double r = 1.0 / delta;
            const double t1 = (box[k] - a[k]) * r, t2 = (box[k + 3] - a[k]) * r;
            tmax = std::min(tmax, std::max(t1, t2));
            tmin = std::max(tmin, std::min(t1, t2));
        } else if (a[k] < box[k] || a[k] > box[k + 3]) {
            return false;
        }
    }
    if (tmin > tmax) return false;
    // Mode 0 or less takes the infinite line, 1 the ray from a through b, and larger values the
    // segment between them.
    if (mode <= 0) return true;
    if (mode == 1) return tmax >= 0;
    return tmax >= 0 && tmin <= 1;
}

bool lineIntersectsBox(const oriented_bbox3<double>& box, const vector3<double>& a, const vector3<double>& b,
                       int32_t mode) {
    // The transpose undoes a rotation, so both ends go into the box's frame once the centre is
    // subtracted; t keeps its meaning there.
    const matrix3x3<double> Rt = box.rotation.transposed();
    const double local[6] = {-box.size.x / 2, -box.size.y / 2, -box.size.z / 2,
                             box.size.x / 2,  box.size.y / 2,  box.size.z / 2};
    return lineIntersectsBox(local, Rt * (a - box.center), Rt * (b - box.center), mode);
}

namespace {

template <class V> double length(const V& v) { return std::sqrt(v.dot(v)); }

template <class V> double segmentDistance(const V& q, const V& A, const V& B, double& t) {
    const V AB = B - A;
    const double L = AB.dot(AB);
    if (L == 0) {
        t = 0;
        return length(q - A);
    }
    // Projection of q as a fraction of AB; the zero-length case above protects this division. For
    // A = (0, 0), B = (4, 0) and q = (1, 2), s is 4 / 16 = 0.25 and the distance is 2.
    const double s = (q - A).dot(AB) / L;
    if (s < 0) {
        t = 0;
        return length(q - A);
    }
    if (s > 1) {
        t = 1;
        return length(q - B);
    }
    t = s;
    return length(q - (A + AB * s));
}

template <class V> bool pointAlong(const std::vector<V>& P, uint64_t i, bool closed, double t, V& out) {
    const uint64_t n = P.size();
    if (i >= n || !isValidVertex(P[i])) return false;
    // The last vertex of an open polyline has no successor and is returned whatever t is.
    // Elsewhere t is not clamped.
    if (!closed && i + 1 == n) {
        out = P[i];
        return true;
    }
    const V& N = P[(i + 1) % n];
    out = isValidVertex(N) ? P[i] * (1 - t) + N * t : P[i];
    return true;
}

}  // namespace

double pointSegmentDistance(const vector2<double>& q, const vector2<double>& A, const vector2<double>& B, double& t) {
    return segmentDistance(q, A, B, t);
}

double pointSegmentDistance(const vector3<double>& q, const vector3<double>& A, const vector3<double>& B, double& t) {
    return segmentDistance(q, A, B, t);
}

double nearestPointOnPolyline(const std::vector<vector2<double>>& P, const vector2<double>& q, bool closed,
                              int64_t& segment, double& t, vector2<double>& nearest) {
    segment = -1;
    t = -1.0;
    nearest = vector2<double>(kNoDistance, kNoDistance);
    const uint64_t n = P.size();
    if (n == 0) return kNoDistance;
    // An open polyline of one vertex has no segments, so the loop below would find nothing.
    if (n == 1) {
        if (!isValidVertex(P[0])) return kNoDistance;
        segment = 0;
        t = 0;
        nearest = P[0];
        return length(q - P[0]);
    }
    double best = kNoDistance;
    const uint64_t segments = closed ? n : n - 1;
    for (uint64_t i = 0; i < segments; ++i) {
        if (!isValidVertex(P[i])) continue;
        const vector2<double>& N = P[(i + 1) % n];
        double s = 0, d;
        if (isValidVertex(N))
            d = segmentDistance(q, P[i], N, s);
        else
            d = length(q - P[i]);
        // The strict comparison keeps the earlier segment on a tie, so a shared vertex is reported
        // as t = 1 of the segment ending there.
        if (d < best) {
            best = d;
            segment = int64_t(i);
            t = s;
            // With an invalid successor s is still 0, which keeps N out of the result.
            nearest = s == 0 ? P[i] : P[i] + (N - P[i]) * s;
        }
    }
    return best;
}

double nearestVertex(const std::vector<vector2<double>>& P, const vector2<double>& q, int32_t& index) {
    index = -1;
    double best = kNoDistance;
    for (std::size_t i = 0; i < P.size(); ++i) {
        if (!isValidVertex(P[i])) continue;
        const vector2<double> d = P[i] - q;
        const double d2 = d.dot(d);
        // Squared distances order the same way, so one root at the end is enough; the first of
        // equally near vertices wins.
        if (d2 < best) {
            best = d2;
            index = int32_t(i);
        }
    }
    return std::sqrt(best);
}

bool pointOnPolyline(const std::vector<vector2<double>>& P, uint64_t i, bool closed, double t, vector2<double>& out) {
    return pointAlong(P, i, closed, t, out);
}

bool pointOnPolyline(const std::vector<vector3<double>>& P, uint64_t i, bool closed, double t, vector3<double>& out) {
    return pointAlong(P, i, closed, t, out);
}

bool closestApproachToSegment(const std::vector<vector3<double>>& P, uint64_t i, const vector3<double>& o,
                              const vector3<double>& d, bool closed, vector3<double>& out) {
    const uint64_t n = P.size();
    if (i >= n || !isValidVertex(P[i])) return false;
    const vector3<double> A = P[i];
    vector3<double> B = A;
    // Without a valid successor B stays equal to A, and the short-length test below then returns
    // P[i].
    if ((closed || i + 1 < n) && isValidVertex(P[(i + 1) % n])) B = P[(i + 1) % n];
    const vector3<double> u = B - A;
    const vector3<double> v = (o + d) - o;
    const double h = u.dot(u), vv = v.dot(v), w = u.dot(v);
    const double D = vv * h - w * w;
    // Guards both divisions: D tends to zero as the lines become parallel, where no single closest
    // pair exists, so the edge's midpoint is used.
    if (h < 1e-10 || vv < 1e-10 || std::fabs(D) < 1e-10) {
        out = (A + B) * 0.5;
        return true;
    }
    const vector3<double> e = o - A;
    const double alpha = e.dot(u), beta = e.dot(v);
    // Solves for the points where the connecting vector is perpendicular to both lines, then
    // averages them. Neither parameter is clamped, so both are treated as infinite lines.
    const double s = (alpha * w - beta * h) / D;
    const double t = (w * s + alpha) / h;
    out = ((o + v * s) + (A + u * t)) * 0.5;
    return true;
}

}  // namespace geometry
