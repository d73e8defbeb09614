#pragma once

// Cleaning of depth samples before they are used: a depth sensor's photo and a camera's depth image carry
// unreliable values along the edges of what the sensor saw (mixed foreground and background returns), so
// every sample next to a missing one is dropped too.

#include "image/any_image.h"

// In place, any element type: a pixel counts as valid when any of its samples is non-zero; pixels outside the
// valid mask eroded by one pixel (3 x 3, the border counting as invalid only where the image ends in missing
// pixels) get all samples set to 0. `mode` 0 is the only mode. Rows run in parallel.
void cleanDepthPhoto(any_image& photo, int mode);

// In place, single-channel float32 depth (0 = no depth): non-finite and negative depths become 0 first, then
// the same one-pixel erosion. Other element types throw "Unsupported data type: ".
void cleanDepthImage(any_image& depth);
