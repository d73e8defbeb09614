#pragma once

// Unrolling of a Cartesian frame onto a cylinder about its z axis or a sphere about its origin. Surface
// coordinates (u, v, w) are arc lengths at the radius along the surface and the offset along its normal
// (outwards, or inwards for a surface seen from the inside). Type 0 is the plane: nothing changes.

#include <cstdint>

#include "geom/vector.h"

vector3<double> surfaceToCartesian(const vector3<double>& point, std::int32_t type, bool interior, double radius);
vector3<double> cartesianToSurface(const vector3<double>& point, std::int32_t type, bool interior, double radius);
