#pragma once

// A photo's sharpness as one number: the reciprocal of the median blur width (a Gaussian sigma, in pixels)
// of its edges, leaving out the least blurred edge direction and its opposite so that motion blur along
// one direction still counts. Larger is sharper; photos below 0.5 are considered blurred.

#include "image/any_image.h"

// 0 for an empty image or when no edge qualifies. A non-empty mask (0 excludes a pixel) must be one
// 8-bit channel of the image's size, else "Wrong mask size".
float estimateImageQuality(const any_image& image, const any_image& mask = any_image());

// The magnitude of the Gaussian-derivative gradient at scale `sigma` of a one-channel float image.
typed_image<float> gradientMagnitude(const typed_image<float>& image, float sigma);
