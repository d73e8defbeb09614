#pragma once

// Growing the covered part of images by one pixel, in place: the preparation of texture atlas pages and
// raster tiles before hole filling or compression. Every operation has one member per element type.

#include "image/any_image.h"

// The last channel grows by one pixel in all eight directions and everything covered becomes fully
// opaque (the type's largest integer, 1 for floating types); the other channels never change.
template <class T> void dilateAlpha(typed_image<T>& image);
void dilateAlpha(any_image& image);

// Every transparent pixel (last channel unset) next to an opaque one takes a copy of a neighbour,
// preferring right, left, below, above (diagonals arrive through the row step); then every opaque pixel
// becomes fully opaque.
template <class T> void padOpaqueBorder(typed_image<T>& image);
void padOpaqueBorder(any_image& image);

// Every pixel whose alpha (the A role) is zero takes the colour samples, not the alpha, of its first
// neighbour with a non-zero alpha, in the order lower-left, lower, lower-right, left, right, upper-left,
// upper, upper-right. Images without an alpha role are left alone.
template <class T> void bleedColorsIntoTransparent(typed_image<T>& image);
void bleedColorsIntoTransparent(any_image& image);

// Every pixel with mask byte 0 next to a valid one takes all samples of its nearest valid neighbour
// (direct before diagonal; then below, right, left, above) and becomes 255 in the mask, which is
// replaced by a new mask image. At most 6 channels (an assertion_error otherwise); the mask must be a
// one-channel uint8 image of the image's size (std::bad_cast for another type, std::invalid_argument for
// another size).
template <class T> void growMaskedImage(typed_image<T>& image, any_image& mask);
void growMaskedImage(any_image& image, any_image& mask);
