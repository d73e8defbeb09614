#pragma once

// Planes a x + b y + c z + d = 0 with a unit normal (a, b, c), and the replacement of a coordinate
// transformation over a box by one matrix.

#include <cstdint>
#include <vector>

#include "crs/crs_transformer.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"

struct plane3 {
    double a = 0, b = 0, c = 0, d = 0;

    plane3() = default;
    plane3(const vector3<double>& p0, const vector3<double>& p1, const vector3<double>& p2) { fromPoints(p0, p1, p2); }
    explicit plane3(const std::vector<vector3<double>>& points) { fit(points); }

    // Normal (p2 - p0) x (p1 - p0), normalised. False, the plane zero, when two points are equal or the
    // three are collinear.
    bool fromPoints(const vector3<double>& p0, const vector3<double>& p1, const vector3<double>& p2);
    // The least-squares plane; false, the plane unchanged, for fewer than three points.
    bool fit(const vector3<double>* points, uint64_t count);
    bool fit(const std::vector<vector3<double>>& points) { return fit(points.data(), points.size()); }

    vector3<double> normal() const { return vector3<double>(a, b, c); }
    double distance(const vector3<double>& p) const { return a * p.x + b * p.y + c * p.z + d; }
    vector3<double> project(const vector3<double>& q) const { return q - normal() * (normal().dot(q) + d); }
    // z on the plane at (x, y); false for a vertical plane.
    bool heightAt(const vector3<double>& p, double& z) const;
    // The line through p and q (not only the segment); false when it is parallel to the plane.
    bool intersectLine(const vector3<double>& p, const vector3<double>& q, vector3<double>& out) const;
    // The plane carried by M (row-major, column vectors, homogeneous divide); normals go through the inverse
    // transpose of the 3 x 3 block, so that non-uniform scales and shears keep them perpendicular.
    void transform(const matrix4x4<double>& M);

    bool operator==(const plane3& o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
    bool operator!=(const plane3& o) const { return !(*this == o); }
};

// The transformer's linearisation at the box centre, and the largest height difference between it and the
// transformer at the box's corners.
matrix4x4<double> localTransformApproximation(const CrsTransformer& transformer, const oriented_bbox3<double>& box,
                                              double& maxError);
