#pragma once

// One colour sample per keypoint from a reduced copy of the photo, in the photo's own pixel type and channels.

#include <cstdint>

#include "image/any_image.h"

class Keypoints;

// Samples `reduced` (the photo reduced by `divisor`) bilinearly at (x / divisor, y / divisor) of every point,
// without a half-pixel shift, into `colors` (width = points, height 1, the reduced image's channels, type and
// roles). An empty reduced image empties `colors`. Every element type but float16 ("Unsupported data type: ").
void sampleKeypointColors(const any_image& reduced, int32_t divisor, const Keypoints& set, any_image& colors);
