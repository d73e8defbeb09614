#pragma once

// Planar convex hulls by the monotone chain, the convexity defects of a closed contour against its hull,
// and the point-to-segment distance those defects rest on. Hulls run clockwise in a y-up frame
// (counter-clockwise on an image with y down) and, for four or more points, end with the
// lexicographically smallest point; collinear points and duplicates do not stay on them. Inputs of fewer
// than four points come back as given (a counter-clockwise triangle with its first and third exchanged).

#include <cstdint>
#include <utility>
#include <vector>

#include "geom/vector.h"

void convexHull(const std::vector<vector2<float>>& points, std::vector<vector2<float>>& out);
void convexHull(const std::vector<vector2<double>>& points, std::vector<vector2<double>>& out);
void convexHullIndices(const std::vector<vector2<float>>& points, std::vector<uint32_t>& out);

// Appends (index of the deepest contour point, depth) for every hull edge whose deepest point between
// its ends lies at a positive distance; the contour is closed implicitly.
void convexityDefects(const std::vector<vector2<float>>& contour, std::vector<std::pair<int32_t, float>>& out);

// (distance of p from the segment ab, length of ab).
std::pair<float, float> pointSegmentDistance(const vector2<float>& a, const vector2<float>& b, const vector2<float>& p);
