#pragma once

// Turning images by quarter turns, clockwise.

#include <cstdint>

#include "image/any_image.h"

// Angle 0 gives a typed view of the source (its pixels shared); 90, 180 and 270 a new image (width and
// height swapped for 90 and 270) with the source's channel roles; any other angle, or an empty source, an
// empty image. Members for uint8, uint16 and float.
template <class T> typed_image<T> rotateImage(const typed_image<T>& src, int32_t angle);
