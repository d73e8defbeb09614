#pragma once

// Filling every sample of an image. `parallel` lets the work spread over the default team of threads; clear,
// contiguous samples are set on the calling thread in one pass. Images without samples are left alone.

#include <cstdint>

#include "image/any_image.h"

// Sets every sample to zero, whatever the element type.
void fillZero(any_image& image, bool parallel);
// The same, named after the image operation that callers dispatch on.
void clear(any_image& image, bool parallel);
// Sets every sample of an int32 image to `value`; another element type throws std::bad_cast.
void fill(any_image& image, int32_t value, bool parallel);
