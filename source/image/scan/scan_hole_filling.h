#pragma once

// Filling the empty pixels (all channels zero) of images rendered from scans or depth sensors, in place,
// for every element type. Pixels with any non-zero channel, NaN included, are data and never change.

#include "image/any_image.h"

// Every empty pixel takes the pull-push interpolation of the border of the data around it; with a radius
// above 0 only pixels within that Chebyshev distance of data are filled.
void fillHolesPullPush(any_image& image, int radius);

// One pass: an empty pixel off the image edge with more than four data pixels among its eight neighbours
// takes their mean, from the values before the pass.
void fillSmallHoles(any_image& image);
