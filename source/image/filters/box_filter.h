#pragma once

// Moving sums and means over rectangular windows of odd size, at a cost per sample that does not depend on
// the window. Samples beyond the borders repeat the nearest edge sample. Element types uint8, uint16, int32
// and float32; runs on the calling thread.

#include <cstdint>

#include "image/any_image.h"

// Filters `source` into `destination` (which may be the source). The destination takes the source's shape
// (as any_image::create), channel roles and origin. `kernel` is {kx, ky}. With `normalize` the result is
// the window mean (integers rounded half up), otherwise the window sum saturated to the element type.
// A 1 x 1 window, or one wider or higher than the image (a negative odd size counts as such), copies.
// Throws empty_image for a source without samples, "Unsupported data type: " for other element types and
// "Kernel size must be odd" for an even size; in the last two cases the destination is already reshaped.
void boxFilter(any_image& destination, const any_image& source, const int32_t kernel[2], bool normalize);
any_image boxFilter(const any_image& source, const int32_t kernel[2], bool normalize);
// A square size x size window.
any_image boxFilter(const any_image& source, int32_t size, bool normalize);

// The horizontal pass of one row: each channel's running sum over 2 rx + 1 samples, edge samples repeated.
// The row must be at least 2 rx + 1 pixels wide.
void boxRowSums(const uint8_t* row, int32_t* sums, uint64_t width, uint64_t channels, uint64_t rx);
void boxRowSums(const uint16_t* row, int32_t* sums, uint64_t width, uint64_t channels, uint64_t rx);
void boxRowSums(const int32_t* row, int64_t* sums, uint64_t width, uint64_t channels, uint64_t rx);
void boxRowSums(const float* row, double* sums, uint64_t width, uint64_t channels, uint64_t rx);
