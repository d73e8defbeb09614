#pragma once

// Band (Laplacian) pyramids of tiles and back: fine := fine - expand(coarse) turns a Gaussian level into a
// band, fine := fine + expand(coarse) undoes it when a blended pyramid is collapsed. Both act where the two
// tiles overlap in the fine grid and on pixels that hold data in both (alpha, the last channel, not 0); the
// fine tile's alpha is never changed. Arithmetic is modular in the element type, so that a subtraction
// followed by the addition of the same coarse tile restores every integer sample exactly.
//
// Tiles are any_image values of element type T placed by their origin; a tile of another defined element
// type throws std::bad_cast. Tiles with different channel counts, empty tiles and empty overlaps change
// nothing.

#include <cstdint>

#include "image/any_image.h"

// int16, int32, int64, float32, float64 and uint8.
template <class T> void subtractExpanded(any_image& fine, const any_image& coarse);
// int16, int32, int64, float32 and float64. The expansion is formed row by row, never as a whole tile.
template <class T> void addExpanded(any_image& fine, const any_image& coarse);

// a := a - b (colour channels) over the overlap, where both hold data. Types as subtractExpanded.
template <class T> void subtractOverlap(any_image& a, const any_image& b);
// a := a + b likewise (int16, int32, float32).
template <class T> void addOverlap(any_image& a, const any_image& b);
// a := a - b on every channel of every overlap pixel, without validity (int16, int32, float32).
template <class T> void subtractOverlapPlain(any_image& a, const any_image& b);

// Adds `count` packed pixels of a fine row lying at grid column x, grid row y into the tile, where both hold
// data. Types as addExpanded.
template <class T> void addRowAt(any_image& tile, const T* row, int64_t x, int64_t y, int64_t count);
