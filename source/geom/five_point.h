#pragma once

// The minimal solver of the relative orientation of two calibrated views: every essential matrix E (at most
// ten) with u2^T * E * u1 = 0 for five correspondences, u1 in the first view and u2 in the second. E is sought
// as x*X + y*Y + z*Z + W in the null space of the linear constraints (the coefficient of W fixed to 1), the
// cubic constraints of an essential matrix are reduced by elimination and z is a real root of a degree-10
// polynomial. Results come in ascending order of z, neither rescaled nor projected onto the essential
// manifold. No state; any number of threads may call at once.

#include "geom/matrix.h"
#include "geom/vector.h"

namespace geom {

// Image points (x, y) in normalised camera coordinates, taken as (x, y, 1). out has room for ten matrices;
// the first (result) entries are written. Returns 0 to 10.
int essentialFivePoint(matrix3x3<double>* out, const vector2<double>* points1, const vector2<double>* points2);

// The same from viewing rays of any camera model.
int essentialFivePointRays(matrix3x3<double>* out, const vector3<double>* rays1, const vector3<double>* rays2);

}  // namespace geom
