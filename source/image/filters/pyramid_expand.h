#pragma once

// Expansion of a tile of a node-centred pyramid level to the next finer level: a w x h tile becomes
// (2w - 1) x (2h - 1) pixels at twice its origin. Fine pixels on even columns and rows repeat a coarse pixel;
// the others are means of their valid coarse neighbours (in the middle of four, the mean of two row means).
//
// The last channel of a tile is its alpha: a pixel holds data when its alpha is not 0 (floating types:
// unequal to 0.0, so NaN holds data and -0.0 does not). Invalid neighbours are left out of the means; a fine
// pixel without valid neighbours is all zeros, and every valid fine pixel gets alpha 255. Sums are formed in a
// wider type (64-bit samples in 128 bits) and a quotient beyond the element type's range, which only an
// invalid neighbour with colours can produce, saturates.

#include <cstdint>

#include "image/any_image.h"

// Any element type with a typed member; an empty source comes back as it is (sharing its samples). Other
// types throw "Unsupported data type: ". The result is untyped and has no channel roles.
any_image expandLevel(const any_image& source);

// Typed members for uint8, int16, uint16, int32, uint32, float32, int64, uint64 and float64. The source
// must be non-empty and of element type T (another defined type throws std::bad_cast).
template <class T> typed_image<T> expandLevel(const any_image& source);

// The row pass: fills `width` (odd, 2 w - 1) result pixels from a source row of (width + 1) / 2 pixels.
template <class T> void expandRow(const T* source, T* result, uint64_t width, uint64_t channels);
// The column pass: a result row between two finished even rows.
template <class T>
void averageRows(T* result, const T* above, const T* below, uint64_t width, uint64_t channels);

// The same geometry without validity: every channel, the last included, is interpolated. int16, int32 and
// float32.
template <class T> typed_image<T> expandLevelPlain(const any_image& source);
