#pragma once

// Statistics of point sets and transforms: principal axes (the third is the best-fitting plane's normal),
// the rigid part of a 4 x 4 transform and a typical spacing of neighbouring points.

#include <cstdint>
#include <vector>

#include "geom/matrix.h"
#include "geom/vector.h"

namespace geometry {

// Box of min x, y, z, max x, y, z; a box whose maximum is below its minimum on an axis selects every point.
// With `removeDirection` the spread along the unit vector n is removed first. False, writing nothing, for
// fewer than three selected points. Axes: the first two from the decomposition of the scatter matrix, the
// third their cross product; values in decreasing order.
bool fitPrincipalAxes(const vector3<double>* points, uint64_t count, const double box[6], const vector3<double>& n,
                      bool removeDirection, vector3<double>& centroid, vector3<double>& axis1, vector3<double>& axis2,
                      vector3<double>& axis3, double values[3]);
bool fitPrincipalAxes(const std::vector<vector3<double>>& points, vector3<double>& centroid, vector3<double>& axis1,
                      vector3<double>& axis2, vector3<double>& axis3);
bool fitPrincipalAxes(const std::vector<vector3<float>>& points, vector3<double>& centroid, vector3<double>& axis1,
                      vector3<double>& axis2, vector3<double>& axis3, double values[3]);

// The rotation nearest to the (normalised) upper-left block and the translation, without scale or shear. A
// block with a negative determinant gives a reflection.
matrix4x4<double> rigidPartOfTransform(const matrix4x4<double>& M);

// The median over the points of sqrt(6.283 D) / m, D the sum of squared distances to the m <= 16 nearest
// points (the point itself included); 0 for no points.
double estimatePointSpacing(const std::vector<vector3<float>>& points);

}  // namespace geometry
