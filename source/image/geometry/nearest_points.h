#pragma once

// Small geometric queries of views, renderers and spatial indexes: lines against boxes, nearest points and
// vertices of polylines and shapes, points along polyline segments.
//
// A vertex is missing when a coordinate is at or above the largest double (+infinity included) or NaN;
// missing vertices are skipped. Line modes: 0 or below an infinite line through a and b, 1 a ray from a
// through b, 2 or above the segment a-b.

#include <cstdint>
#include <limits>
#include <vector>

#include "geom/oriented_bbox.h"
#include "geom/vector.h"

namespace geometry {

constexpr double kNoDistance = std::numeric_limits<double>::max();

inline bool isValidVertex(const vector2<double>& p) { return p.x < kNoDistance && p.y < kNoDistance; }
inline bool isValidVertex(const vector3<double>& p) {
    return p.x < kNoDistance && p.y < kNoDistance && p.z < kNoDistance;
}

// Slab test; touching counts. box = min x, y, z, max x, y, z.
bool lineIntersectsBox(const double box[6], const vector3<double>& a, const vector3<double>& b, int32_t mode);
bool lineIntersectsBox(const oriented_bbox3<double>& box, const vector3<double>& a, const vector3<double>& b,
                       int32_t mode);

// Distance from q to the segment A-B; t the parameter of the nearest point (0 for a degenerate segment).
double pointSegmentDistance(const vector2<double>& q, const vector2<double>& A, const vector2<double>& B, double& t);
double pointSegmentDistance(const vector3<double>& q, const vector3<double>& A, const vector3<double>& B, double& t);

// The nearest point of the polyline's segments (the closing one too when `closed`); a segment whose second
// vertex is missing counts as its first vertex. Without a result: segment -1, t -1, point at the largest
// double, distance the largest double. Equal distances keep the earlier segment.
double nearestPointOnPolyline(const std::vector<vector2<double>>& P, const vector2<double>& q, bool closed,
                              int64_t& segment, double& t, vector2<double>& nearest);
// The first vertex with the smallest distance; index -1 and sqrt(largest double) without a valid vertex.
double nearestVertex(const std::vector<vector2<double>>& P, const vector2<double>& q, int32_t& index);

// The point at t along segment i (the last vertex of an open polyline itself); false for an index out of
// range or a missing vertex.
bool pointOnPolyline(const std::vector<vector2<double>>& P, uint64_t i, bool closed, double t, vector2<double>& out);
bool pointOnPolyline(const std::vector<vector3<double>>& P, uint64_t i, bool closed, double t, vector3<double>& out);

// The middle of the closest points of the ray (o, d) and the line of segment i, neither clamped; the
// segment's midpoint when they are parallel or degenerate.
bool closestApproachToSegment(const std::vector<vector3<double>>& P, uint64_t i, const vector3<double>& o,
                              const vector3<double>& d, bool closed, vector3<double>& out);

// Shape forms over any geometry type G with coordinates() (vector3<double>, x and y used) and geometries()
// (children), numbering vertices depth-first: own coordinates, then each child's.
template <class G> uint64_t countGeometryPoints(const G& g) {
    uint64_t n = g.coordinates().size();
    for (const G& child : g.geometries()) n += countGeometryPoints(child);
    return n;
}

template <class G>
double nearestPointOnGeometry(const G& g, const vector2<double>& q, int64_t& vertex, double& t, vector2<double>& nearest) {
    std::vector<vector2<double>> own;
    own.reserve(g.coordinates().size());
    for (const vector3<double>& p : g.coordinates()) own.emplace_back(p.x, p.y);
    double best = nearestPointOnPolyline(own, q, false, vertex, t, nearest);
    uint64_t k = own.size();
    for (const G& child : g.geometries()) {
        int64_t cv;
        double ct;
        vector2<double> cp;
        const double d = nearestPointOnGeometry(child, q, cv, ct, cp);
        if (d < best) {
            best = d;
            vertex = int64_t(k) + cv;
            t = ct;
            nearest = cp;
        }
        k += countGeometryPoints(child);
    }
    return best;
}

template <class G> void flattenGeometry(const G& g, std::vector<vector2<double>>& out) {
    for (const vector3<double>& p : g.coordinates()) out.emplace_back(p.x, p.y);
    for (const G& child : g.geometries()) flattenGeometry(child, out);
}

template <class G> double nearestVertexOfGeometry(const G& g, const vector2<double>& q, int32_t& index) {
    std::vector<vector2<double>> all;
    flattenGeometry(g, all);
    return nearestVertex(all, q, index);
}

}  // namespace geometry
