#pragma once

// Sub-pixel refinement of checkerboard corners. The centre of a corner is where the smoothed intensity is
// flattest: the pixel of least gradient near the rough position is magnified a hundred times by Catmull-Rom
// interpolation over 4 x 4 pixels, and the corner is the centroid of the magnified samples whose gradient is
// below 1 % of the largest. Positions are pixel indices (the top-left pixel's centre at (0, 0)).

#include "geom/vector.h"
#include "image/any_image.h"

#include <vector>

// Each position is refined in place, or left alone near the border or on a flat image. The positions are
// shared among the worker threads in contiguous blocks.
void refineCornersSubpixel(std::vector<vector2<double>>& positions, const typed_image<float>& image);
