/*
 * Builds planes from three points or a least-squares fit, intersects and transforms them, and
 * measures how well one matrix stands in for a coordinate transformation over a box. Both builders
 * derive d from the normal and one point on the plane, and transform relies on that normal having
 * unit length.
 */
#include "crs/plane3.h"

#include <cmath>

#include "image/geometry/point_statistics.h"

bool plane3::fromPoints(const vector3<double>& p0, const vector3<double>& p1, const vector3<double>& p2) {
    *this = plane3();
    if (p0 == p1 || p1 == p2 || p0 == p2) return false;
    // The order of the points sets the side the normal faces: (0,0,0), (1,0,0), (0,1,0) give
    // (0,0,-1), so points running counterclockwise seen from above get a downward normal.
    vector3<double> n = (p2 - p0).cross(p1 - p0);
    const double len = n.norm();
    // Collinear points span no plane; a zero plane reported as success would pass for a valid one.
    if (len < 1e-20) return false;
    n = n * (1.0 / len);
    a = n.x;
    b = n.y;
    c = n.z;
    d = -n.dot(p0);
    return true;
}

bool plane3::fit(const vector3<double>* points, uint64_t count) {
    vector3<double> centroid, a1, a2, a3;
    double values[3];
    if (!geometry::fitPrincipalAxes(points, count, nullptr, vector3<double>(), false, centroid, a1, a2, a3, values))
        return false;
    a = a3.x;
    b = a3.y;
    c = a3.z;
    // Choosing d this way puts the centroid on the plane.
    d = -a3.dot(centroid);
    return true;
}

bool plane3::heightAt(const vector3<double>& p, double& z) const {
    if (c == 0) return false;
    z = -(a * p.x + b * p.y + d) / c;
    return true;
}

bool plane3::intersectLine(const vector3<double>& p, const vector3<double>& q, vector3<double>& out) const {
    const vector3<double> v = q - p;
    const double den = normal().dot(v);
    if (den == 0) return false;
    // Putting p + t v into the plane equation gives t = -(n.p + d) / (n.v); out stays untouched
    // when the line is parallel.
    out = p - v * ((normal().dot(p) + d) / den);
    return true;
}

void plane3::transform(const matrix4x4<double>& M) {
    // The point -d n lies on the plane because n has unit length; its image under M fixes the new
    // d once the new normal is known.
    const vector3<double> p(-a * d, -b * d, -c * d);
    double h[4];
    for (int i = 0; i < 4; ++i) h[i] = M(i, 0) * p.x + M(i, 1) * p.y + M(i, 2) * p.z + M(i, 3);
    const vector3<double> q(h[0] / h[3], h[1] / h[3], h[2] / h[3]);
    matrix3x3<double> A, Ainv;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) A(r, k) = M(r, k);
    vector3<double> n = normal();
    // n' = A^-T n; a singular block has no inverse and leaves the plane degenerate.
    n = invertMatrix3x3(A, Ainv) ? Ainv.transposed() * n : vector3<double>();
    const double len = n.norm();
    n = len < 1e-20 ? vector3<double>() : n * (1.0 / len);
    a = n.x;
    b = n.y;
    c = n.z;
    d = -n.dot(q);
}

matrix4x4<double> localTransformApproximation(const CrsTransformer& transformer, const oriented_bbox3<double>& box,
                                              double& maxError) {
    maxError = 0;
    const matrix4x4<double> M = transformer.jacobian(box.center);
    for (const vector3<double>& corner : box.corners()) {
        const vector3<double> e = transformer.toCrs(corner);
        const double num = M(2, 0) * corner.x + M(2, 1) * corner.y + M(2, 2) * corner.z + M(2, 3);
        const double den = M(3, 0) * corner.x + M(3, 1) * corner.y + M(3, 2) * corner.z + M(3, 3);
        // Heights alone are compared, so a horizontal mismatch does not show in maxError.
        maxError = std::max(std::fabs(e.z - num / den), maxError);
    }
    return M;
}
