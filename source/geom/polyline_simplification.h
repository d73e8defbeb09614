#pragma once

// Douglas-Peucker simplification of planar polylines and closed outlines. All tolerance tests compare
// squares; iterative, with an explicit stack of spans.

#include <cstdint>
#include <utility>
#include <vector>

#include "geom/vector.h"

// The kept points, in input order. With `closed`, trailing points within eps of the first one are dropped
// first; with `keepShape` at least three points remain and the first span is always split at its farthest
// interior point. Inputs of no more than the minimum count (3 with keepShape, else 2) come back unchanged.
std::vector<vector2<float>> simplifyPolyline(const std::vector<vector2<float>>& points, bool closed, bool keepShape,
                                             float eps);
std::vector<vector2<double>> simplifyPolyline(const std::vector<vector2<double>>& points, bool closed,
                                              bool keepShape, double eps);

// Integer points; the kept coordinates as a flat list x0, y0, x1, y1, ... Cross products are formed in 32
// bits, so coordinate differences must stay below 32768 in magnitude.
std::vector<int32_t> simplifyPolylineInt(const std::vector<std::pair<int32_t, int32_t>>& points, int32_t eps);

// Each outline simplified as a closed polyline; outlines left with fewer than three points are dropped.
std::vector<std::vector<vector2<float>>> simplifyOutlines(const std::vector<std::vector<vector2<float>>>& outlines,
                                                          float eps);
std::vector<std::vector<vector2<double>>> simplifyOutlines(
    const std::vector<std::vector<vector2<double>>>& outlines, double eps);
