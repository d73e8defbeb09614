#pragma once

// Moving validity between the alpha (last channel) of a blending tile and an 8-bit mask tile of the same
// level grid. The mask is one channel whose samples are read and written as bytes.

#include "image/any_image.h"

// mask := 255 where the tile's alpha is not 0 (NaN included), else 0, when the mask lies inside the tile;
// otherwise the whole mask is cleared. int64, int32, int16 and float32 tiles.
template <class T> void alphaToMask(const any_image& tile, any_image& mask);

// The tile's alpha under the mask := full weight (255, 32767, 2147483647 or 1.0) where the mask is not 0,
// else 0; nothing happens when the mask does not lie inside the tile. uint8, int16, int32 and float32 tiles.
template <class T> void maskToAlpha(any_image& tile, const any_image& mask);
