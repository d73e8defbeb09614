#pragma once

#include "image/any_image.h"

// Softens the staircases that level bands (band of v: ceil(v / step)) form on the pixel grid: every pixel
// next to a band step is blended with its neighbour across the step by a weight that falls linearly
// from one half at the end of the step's straight run (where the staircase turns) to nothing at its
// middle. Runs are measured up to maxRun (1 ... 255) pixels; a run reaching the raster's edge counts as
// long there. One-channel float32 in and out; no-data pixels stay and are never blended in.
void blendLevelSteps(any_image& output, const any_image& input, int maxRun, float step, float noData);
