#pragma once

// Gaussian blur of images of any element type: rows and columns convolved in single precision with the
// normalised kernel exp(-i^2 / (2 sigma^2)), i = -taps/2 .. taps/2, samples beyond the border repeating the edge
// sample; the result keeps the source's element type (integers rounded to nearest and clamped), channels and
// roles.

#include <cstdint>

#include "image/any_image.h"

// taps 0 chooses (int)(8 sigma + 1.5) with the lowest bit set. An even tap count throws std::runtime_error
// "Invalid kernel size". An empty source gives an empty image.
any_image smoothGaussian(const any_image& image, int32_t taps, double sigma);
