#pragma once

// Reduction of an image by an integer factor f in both directions by taking block centres: the source is
// cut into f x f blocks from the top-left corner and each block gives the pixel at its centre, copied for an
// odd f and the mean of the four centre pixels for an even f. Blocks cut off by the right or bottom border
// still give a pixel, positions beyond the border repeating the last column or row. No low-pass filtering:
// callers blur first when they need it.

#include <cstdint>

#include "image/any_image.h"
#include "image/resampling/block_centers.h"

// The destination must already have ceil(W / f) x ceil(H / f) pixels and the source's channel layout
// (assertion_error otherwise; a factor of 0 or one so large that the rounded-up division overflows fails in
// that division). Rows are shared among the thread team unless the calling thread has switched OpenMP off.
// Even-factor means are rounded to nearest with halves up, and saturate to the element type.
template <class T>
void subsampleBlockCenters(const typed_image<T>& source, typed_image<T>& destination, uint64_t factor);
