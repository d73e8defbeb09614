#pragma once

// The bounds that region estimation builds on: exact or robust (10th to 90th percentile per axis) bounds of
// points under a matrix, and bounds that reject isolated points by their distance to their neighbours.

#include <vector>

#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"

// Each point mapped by the matrix (with division by w). Robust bounds take per axis the values of rank n/10
// and 9n/10; fewer than two points give the empty box.
bbox3<double> pointBounds(const std::vector<vector3<double>>& points, const matrix4x4<double>& matrix, bool robust);

// The bounds of the points whose distance to their 10th nearest neighbour (themselves counted) is below
// twice that distance at the 10th percentile; large sets are subsampled. One point gives the empty box.
bbox3<double> robustBounds(const std::vector<vector3<double>>& points, const matrix4x4<double>& matrix);
