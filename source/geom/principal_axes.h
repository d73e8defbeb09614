#pragma once

// The principal axes of a point set: the directions of its largest, middle and smallest spread from the
// singular value decomposition of the scatter matrix of the centred points.

#include <array>
#include <vector>

#include "geom/vector.h"

namespace geom {

// Centroid, the axes (first the direction of largest spread; the third is first x second) and the singular
// values of the scatter matrix, largest first. False, with the outputs untouched, for fewer than three
// points or when the decomposition fails or gives values that are not finite. The signs of the axes are
// whatever the decomposition gives.
bool principalAxes(const std::vector<vector3<double>>& points, vector3<double>& centroid,
                   std::array<vector3<double>, 3>& axes, std::array<double, 3>& values);

}  // namespace geom
