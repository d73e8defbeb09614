#pragma once

// Two-view triangulation after the optimal correction: the two measured points are moved to the nearest pair
// (in the sum of squared image distances) that satisfies the epipolar constraint exactly, found over the pencil
// of epipolar lines as the real roots of one polynomial of degree 6, and that pair is triangulated linearly.

#include "geom/vector.h"

namespace geom {

// X: homogeneous result; P, P': 3 x 4 cameras, row-major; x, x': the measurements in their images. False, X
// untouched, when the polynomial has no real root or an epipole lies at infinity in the direction that the
// correction cannot scale (both of its first coordinates vanish).
bool triangulateOptimal2(double* X, const double* P, const double* Pprime, const vector2<double>& x,
                         const vector2<double>& xprime);

}  // namespace geom
