#pragma once

// The mean of an image's samples, leaving out the alpha channel and the pixels a mask excludes.

#include "image/any_image.h"

// A non-empty mask includes pixel (x, y) when its byte x of row y is not 0; it must have one channel and
// at least the image's width and height (std::invalid_argument otherwise). An empty mask includes every
// pixel. 0 for an empty image or an empty selection. One member per element type.
template <class T> double maskedMean(const typed_image<T>& image, const typed_image<uint8_t>& mask);

double maskedMean(const any_image& image, const typed_image<uint8_t>& mask);
