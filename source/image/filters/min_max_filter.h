#pragma once

// Grey-level erosion and dilation with rectangular windows of odd size. Each output sample is the smallest
// (minimum) or largest (maximum) sample of its channel inside a window of kx columns by ky rows centred on
// it, the window cut off at the image borders. Every output sample is a copy of a source sample. Both
// filters run on the calling thread.
//
// Among equal samples the later one is held, so ties go to the right-most sample of a row and the lowest
// row of a column window; a NaN candidate always replaces the held value, and a held NaN is replaced by the
// next candidate. float16 samples compare by value and keep their bit pattern.

#include <cstdint>

#include "core/data_type.h"
#include "image/any_image.h"

// Filters `source` into `destination`, which takes the source's shape (as any_image::create), channel
// roles and origin. `sizes` is {kx, ky}; each is sign-extended to 64 bits, so a negative odd size counts as
// larger than any image. A window wider or higher than the image, or of size 1 x 1, gives a copy.
// Throws empty_image for a source without samples (the destination untouched), std::runtime_error
// "Invalid kernel size" for an even size, and the reshaping failures of any_image::create. The destination
// may be the source: filtering in place gives the same result.
void minimumFilter(any_image& destination, const any_image& source, const int32_t sizes[2]);
void maximumFilter(any_image& destination, const any_image& source, const int32_t sizes[2]);

// The same into a new image.
any_image minimumFilter(const any_image& source, const int32_t sizes[2]);
any_image maximumFilter(const any_image& source, const int32_t sizes[2]);
// Square windows, size x size.
any_image minimumFilter(const any_image& source, int32_t size);
any_image maximumFilter(const any_image& source, int32_t size);

// The typed workers, one instance per element type: strides in samples, channels interleaved. Source and
// destination may be the same buffer with the same stride.
template <class T>
void minimumFilterTyped(const T* source, uint64_t sourceStride, T* destination, uint64_t destinationStride,
                        uint64_t width, uint64_t height, uint64_t channels, uint64_t kx, uint64_t ky);
template <class T>
void maximumFilterTyped(const T* source, uint64_t sourceStride, T* destination, uint64_t destinationStride,
                        uint64_t width, uint64_t height, uint64_t channels, uint64_t kx, uint64_t ky);

// The horizontal pass over one row of width x channels samples, window 2 rx + 1 cut off at the row's ends.
// The row must be at least 2 rx + 1 pixels wide.
template <class T>
void runningMinimumRow(const T* source, T* destination, uint64_t width, uint64_t channels, uint64_t rx);
template <class T>
void runningMaximumRow(const T* source, T* destination, uint64_t width, uint64_t channels, uint64_t rx);
