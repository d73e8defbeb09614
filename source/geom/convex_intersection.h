#pragma once

// Small geometric tests of the 3-D code: intersection of the convex hulls of two point sets (GJK), convex
// polytopes with their outward face planes and a face-plane overlap test, the ray-triangle intersection,
// and two planar triangle predicates.

#include <array>
#include <vector>

#include "geom/vector.h"

// Points and the face planes (nx, ny, nz, d) of their hull, unit normals pointing out: q is strictly inside
// a plane's half-space when n.q + d < 0.
struct convex_polytope {
    std::vector<vector3<double>> points;
    std::vector<std::array<double, 4>> planes;
};

bool convexSetsIntersect(const std::vector<vector3<double>>& A, const std::vector<vector3<double>>& B);
// The point with the largest dot product with the direction, the first on ties.
vector3<double> supportPoint(const std::vector<vector3<double>>& points, const vector3<double>& direction);
// O(n^4): one plane per point triple on a hull face, duplicates kept.
void buildConvexPolytope(const std::vector<vector3<double>>& points, convex_polytope& out);
// No face plane of either separates the other; edge-pair directions are not tested.
bool polytopesOverlap(const convex_polytope& P, const convex_polytope& Q);
// Moller-Trumbore; hits behind the origin count (negative t).
bool rayTriangleIntersect(const vector3<float>& origin, const vector3<float>& direction, const vector3<float>& c0,
                          const vector3<float>& c1, const vector3<float>& c2, float& t, float& u, float& v);
// Either orientation, boundary included.
bool pointInTriangle(const vector2<double>& p, const vector2<double>& a, const vector2<double>& b,
                     const vector2<double>& c);
// Weights of a, b and c.
std::array<float, 3> barycentricCoordinates(const vector2<double>& p, const vector2<double>& a,
                                            const vector2<double>& b, const vector2<double>& c);
std::array<float, 3> barycentricCoordinates(const vector2<float>& p, const vector2<float>& a, const vector2<float>& b,
                                            const vector2<float>& c);
