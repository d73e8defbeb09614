#pragma once

// Resizing whole images of any element type and channel count to a given size. Both resamplings are
// separable; samples are computed in double precision and stored rounded to nearest (integer types, clamped
// to the type's range) or as the nearest value (floating types). The result keeps the source's element type,
// channels and channel roles. An empty source, or a target size with a zero side, gives an empty image.

#include <cstdint>

#include "image/any_image.h"

// Area averaging: every target pixel is the mean of the source area it covers, each source pixel weighted by
// the part of it that lies inside (a box reduction by an integer factor when the sizes divide).
any_image resizeArea(const any_image& image, uint64_t width, uint64_t height);

// Bilinear interpolation with pixel centres aligned: target column i samples the source at
// (i + 0.5) * sourceWidth / width - 0.5, between that position rounded down and the next column, both
// clamped to the image (rows alike).
any_image resizeLinear(const any_image& image, uint64_t width, uint64_t height);

// Box reduction by an integer factor: the image cropped to a multiple of the factor on both sides, each
// target pixel the mean of its factor x factor block. A factor below 1 throws std::runtime_error
// "Invalid downscale factor".
any_image downscale(const any_image& image, int32_t factor);
