#pragma once

// Exact copy of a rectangle of pixels between two images of one element type: all channels of each pixel,
// no conversion. The rectangle must lie wholly inside both images (no clipping); every failure is a
// std::runtime_error raised before any sample is written. Rows are copied in parallel unless the calling
// thread has switched OpenMP off. Overlapping rectangles of one buffer copy correctly row by row.

#include <cstdint>

#include "image/any_image.h"

// Copies the w x h pixels of `source` at (sx, sy) into `destination` at (x, y).
template <class T>
void image_set(typed_image<T>& destination, uint64_t x, uint64_t y, uint64_t w, uint64_t h,
               const typed_image<T>& source, uint64_t sx, uint64_t sy);

// The same on untyped images, dispatched on the destination's element type; a source of another element
// type throws std::bad_cast.
void image_set(any_image& destination, uint64_t x, uint64_t y, uint64_t w, uint64_t h, const any_image& source,
               uint64_t sx, uint64_t sy);
