#pragma once

#include <string>

#include "image/any_image.h"

// Raster operations in terms of level bands: the band of a value v for a band step b is ceil(v / b)
// (single precision; step 0 counts as 1). Inputs are one-channel float32 rasters; results keep the
// input's size and origin. Pixels equal to the no-data value stay no-data.

// Gaussian smoothing (odd kernel size n, sigma n / 4) that mixes only values whose bands differ by at
// most one. An even or negative n gives the input itself (sharing its pixels).
void smoothWithinLevels(any_image& output, const any_image& input, int n, float step, float noData);
// Every valid value becomes the middle of its band.
void quantizeToLevelBands(any_image& output, const any_image& input, float step, float noData);
// uint32 labels: floor(v / a) - floor(base / a) + 2, at least 1; 0 for no data.
void levelLabelMap(any_image& output, const any_image& input, float step, float base, float noData);

// Diagnostic: the gradient direction of every pixel whose gradient exceeds a share of the reference
// step, as a colour wheel, written to "debug/contours/grads_" + name + ".png" (the folder is created).
void saveGradientDirections(const any_image& input, const std::string& name, float referenceStep, float noData);
