/*
 * Tests point sets, polytopes and triangles for intersection and containment in plain floating
 * point. The hull test grows a simplex of at most four points of the difference set A - B: each
 * round supportPoint yields a new point, and a reduce function trims the simplex and turns the
 * search direction towards the origin. The reduce functions hand down, tetrahedron to triangle to
 * line, when a smaller part is nearer. Polytope overlap is a separate route that needs the planes
 * from buildConvexPolytope first.
 */
#include "geom/convex_intersection.h"

#include <cmath>
#include <limits>

namespace {

using V = vector3<double>;

// The newest point sits at p[n - 1]; the reduce functions read it there and put it back last.
struct Simplex {
    V p[4];
    int n = 0;
};

// The two-point step: keeps the newest point alone when the origin lies behind it, else searches
// perpendicular to the segment towards the origin.
void reduceLine(Simplex& s, V& d) {
    const V n = s.p[s.n - 1], p = s.p[s.n - 2];
    const V ab = p - n, ao = -n;
    if (ao.dot(ab) < 0) {
        s.p[0] = n;
        s.n = 1;
        d = ao;
    } else {
        s.p[0] = p;
        s.p[1] = n;
        s.n = 2;
        d = ab.cross(ao).cross(ab);
    }
}

// With a the newest point, m.cross(ac) points out of the triangle across edge ac, and ab.cross(m)
// out across ab. The edge bc is not tested, since the search came from there. Failing both, the
// origin lies above or below the triangle, and d becomes the normal on its side.
void reduceTriangle(Simplex& s, V& d) {
    const V c = s.p[0], b = s.p[1], a = s.p[2];
    const V ao = -a, ab = b - a, ac = c - a;
    const V m = ab.cross(ac);
    if (m.cross(ac).dot(ao) > 0) {
        s.p[0] = c;
        s.p[1] = a;
        s.n = 2;
        reduceLine(s, d);
    } else if (ab.cross(m).dot(ao) > 0) {
        s.p[0] = b;
        s.p[1] = a;
        s.n = 2;
        reduceLine(s, d);
    } else {
        d = m.dot(ao) > 0 ? m : -m;
    }
}

// True when the tetrahedron encloses the origin; otherwise continues from the first face it lies outside.
bool reduceTetrahedron(Simplex& s, V& d) {
    const V p0 = s.p[0], p1 = s.p[1], p2 = s.p[2], a = s.p[3];
    const V ao = -a;
    struct Face {
        V x, y, opposite;
    };
    const Face faces[3] = {{p2, p1, p0}, {p1, p0, p2}, {p0, p2, p1}};
    const V keep[3][2] = {{p1, p2}, {p0, p1}, {p2, p0}};
    for (int f = 0; f < 3; ++f) {
        const V normal = (faces[f].x - a).cross(faces[f].y - a);
        // Compares the origin's side of the face with the side of the vertex left out, so the
        // winding of the face does not matter. An origin exactly on the face gives zero and counts
        // as enclosed.
        if (normal.dot(ao) * normal.dot(faces[f].opposite - a) < 0) {
            s.p[0] = keep[f][0];
            s.p[1] = keep[f][1];
            s.p[2] = a;
            s.n = 3;
            reduceTriangle(s, d);
            return false;
        }
    }
    return true;
}

}  // namespace

vector3<double> supportPoint(const std::vector<vector3<double>>& points, const vector3<double>& direction) {
    std::size_t best = 0;
    double value = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double v = points[i].dot(direction);
        if (v > value) {
            value = v;
            best = i;
        }
    }
    return points.empty() ? V() : points[best];
}

bool convexSetsIntersect(const std::vector<vector3<double>>& A, const std::vector<vector3<double>>& B) {
    if (A.empty() || B.empty()) return false;
    Simplex s;
    s.p[0] = A[0] - B[0];
    s.n = 1;
    V d = -s.p[0];
    for (int round = 0; round < 1000; ++round) {
        const V w = supportPoint(A, d) - supportPoint(B, -d);
        // The farthest point of A - B along d falls short of the origin, so the hulls are apart.
        // For A = {(0,0,0)} and B = {(2,0,0)}, d is (2,0,0), w is (-2,0,0) and the product is -4.
        if (d.dot(w) < 0) return false;
        // Stays within p[4]: each reduction leaves three points at most, or the tetrahedron step
        // ends the search.
        s.p[s.n++] = w;
        if (s.n == 2)
            reduceLine(s, d);
        else if (s.n == 3)
            reduceTriangle(s, d);
        else if (reduceTetrahedron(s, d))
            return true;
    }
    return false;
}

void buildConvexPolytope(const std::vector<vector3<double>>& points, convex_polytope& out) {
    const std::size_t n = points.size();
    std::vector<std::array<double, 4>> planes;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            for (std::size_t k = j + 1; k < n; ++k) {
                V normal = (points[j] - points[i]).cross(points[k] - points[i]);
                const double len = normal.norm();
                // Collinear triples get a zero normal; all their distances are then 0, and the
                // test for a point strictly below the plane rejects them.
                normal = len < 1e-20 ? V() : normal / len;
                double d = -normal.dot(points[i]);
                double lo = std::numeric_limits<double>::infinity(), hi = -lo;
                for (std::size_t q = 0; q < n; ++q) {
                    if (q == i || q == j || q == k) continue;
                    const double v = normal.dot(points[q]) + d;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                // No point lies below the plane, so it is turned round, d along with the normal.
                // Distances from 0 to 2 become -2 to 0 and the plane is kept; a flat point set
                // fails both ways and yields no planes.
                if (lo > -1e-8) {
                    normal = -normal;
                    d = -d;
                    const double t = lo;
                    lo = -hi;
                    hi = -t;
                }
                if (lo < -1e-8 && hi < 1e-8) planes.push_back({normal.x, normal.y, normal.z, d});
            }
    out.planes = std::move(planes);
    out.points = points;
}

namespace {

bool separatedByNone(const convex_polytope& X, const convex_polytope& Y) {
    for (const auto& plane : X.planes) {
        bool inside = false;
        for (const V& q : Y.points)
            if (plane[0] * q.x + plane[1] * q.y + plane[2] * q.z + plane[3] < 0) {
                inside = true;
                break;
            }
        // All points of Y are on or outside this plane, so mere contact counts as separated.
        if (!inside) return false;
    }
    return true;
}

}  // namespace

bool polytopesOverlap(const convex_polytope& P, const convex_polytope& Q) {
    return separatedByNone(P, Q) && separatedByNone(Q, P);
}

bool rayTriangleIntersect(const vector3<float>& origin, const vector3<float>& direction, const vector3<float>& c0,
                          const vector3<float>& c1, const vector3<float>& c2, float& t, float& u, float& v) {
    const vector3<float> e1 = c1 - c0, e2 = c2 - c0;
    const vector3<float> p = direction.cross(e2);
    const float det = e1.dot(p);
    // A ray parallel to the triangle's plane has a zero determinant. Either sign is accepted
    // otherwise, so both sides of the triangle can be hit.
    if (det > -1e-20f && det < 1e-20f) return false;
    const vector3<float> s = origin - c0;
    u = s.dot(p) / det;
    if (u < 0 || u > 1) return false;
    const vector3<float> q = s.cross(e1);
    v = direction.dot(q) / det;
    if (v < 0 || u + v > 1) return false;
    // Written only on a hit, whereas u and v may already be overwritten when the function returns
    // false.
    t = e2.dot(q) / det;
    return true;
}

namespace {

template <class T>
T cross2(const vector2<T>& a, const vector2<T>& b) {
    return a.x * b.y - a.y * b.x;
}

}  // namespace

bool pointInTriangle(const vector2<double>& p, const vector2<double>& a, const vector2<double>& b,
                     const vector2<double>& c) {
    const double A1 = cross2(a - p, b - p) / 2, A2 = cross2(b - p, c - p) / 2, A3 = cross2(c - p, a - p) / 2;
    return (A1 <= 0 && A2 <= 0 && A3 <= 0) || (A1 >= 0 && A2 >= 0 && A3 >= 0);
}

std::array<float, 3> barycentricCoordinates(const vector2<double>& p, const vector2<double>& a,
                                            const vector2<double>& b, const vector2<double>& c) {
    // Twice the signed area, which must not be zero. For a (0,0), b (2,0), c (0,2) and p (0.5,1),
    // l is 4, so wb = 1 * 4 / 16 = 0.25, wc = 2 * 4 / 16 = 0.5 and a gets the remaining 0.25.
    const double l = cross2(b - a, c - a);
    const float inverse = 1.0f / float(l * l);
    const float wb = float(cross2(p - a, c - a) * l) * inverse;
    const float wc = float(cross2(b - a, p - a) * l) * inverse;
    return {1.0f - wb - wc, wb, wc};
}

std::array<float, 3> barycentricCoordinates(const vector2<float>& p, const vector2<float>& a, const vector2<float>& b,
                                            const vector2<float>& c) {
    const float l = cross2(b - a, c - a);
    const float inverse = 1.0f / (l * l);
    const float wb = cross2(p - a, c - a) * l * inverse;
    const float wc = cross2(b - a, p - a) * l * inverse;
    return {1.0f - wb - wc, wb, wc};
}
