#pragma once

// Display mappings of photo samples: gamma encoding of floating-point images to 8 bits, and the chunk's
// brightness and contrast.

#include "image/any_image.h"

// Colour samples times 0.5 / midLevel, clamped to 0..1, through a 512-entry gamma table (t^(1/gamma) times
// 255); the alpha channel (A role) maps linearly, v times 255. The result has the source's size, channels
// and roles; an empty source gives an empty image. Members for half, float and double.
template <class T> typed_image<uint8_t> gammaEncodeToUint8(const typed_image<T>& src, double gamma, double midLevel);
// An empty 8-bit image for an empty source; "Unsupported data type: ..." for types other than half,
// float and double.
any_image gammaEncodeToUint8(const any_image& src, double gamma, double midLevel);

// Every sample but alpha becomes ((v b) g) + ((m F)(1 - g)), F the type's full scale (1 for floating
// types, the largest value of an integer type; 2^63 and 2^64 for the 64-bit ones), clamped to 0 and the
// type's largest value (double is not clamped). Brightness 1 and contrast 1, or an empty source, give a
// view that shares the source's pixels. One member per element type.
template <class T>
typed_image<T> adjustBrightnessContrast(const typed_image<T>& src, double brightness, double contrast, double level);
any_image adjustBrightnessContrast(const any_image& src, double brightness, double contrast, double level);
