#pragma once

// Median filter of single-channel images of every element type, square windows of odd side clipped at the
// image border (samples outside are left out, not padded). Each output sample is the exact median of the
// odd number of samples its window gathers; from an even count the last gathered sample (the lowest-right
// one of the clipped window) is left out. Rows are shared among the thread team unless the calling thread
// has switched OpenMP off.

#include <cstdint>

#include "image/any_image.h"

// An empty source gives an empty image (whatever the kernel size); otherwise a new one-channel image of the
// source's size and element type with compact rows and the source's channel roles. Throws "Unsupported
// channel count" for more than one channel, "Invalid kernel size" for an even kernel size and
// "Unsupported data type: " for a source without element type. A negative odd kernel size gives zeros.
any_image medianFilter(const any_image& source, int32_t kernelSize);

template <class T> typed_image<T> medianFilter(const typed_image<T>& source, int32_t kernelSize);
