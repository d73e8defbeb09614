#pragma once

// Reduction of images and raster tiles to the next coarser level of a node-centred pyramid: coarse pixel X
// lies on fine column 2X (rows alike) and is formed by a separable binomial kernel.
//
// `pyramid::downsampleHalf` is the renormalised 5-tap reduction of whole images (taps outside the image are
// left out and the rest renormalised); the plain 2 x 2 mean of the same name lives outside this namespace.
// `downsampleHalfWeighted` reduces a tile of a tiled level together with its 8-bit weight map, in the grid
// of its level, so that tiles of one level reduce to tiles that line up in the next.
//
// Sums are formed in a type wide enough for every sample of the element type (64-bit samples sum in 128
// bits), so no sum wraps around; integer quotients are truncated.

#include <cstdint>

#include "image/any_image.h"

namespace pyramid {

// The next coarser level of `source`: (w + 3) / 2 x (h + 3) / 2 pixels of the same element type and channel
// count, compact rows, the source's channel roles, origin 0. An empty source gives an empty image.
any_image downsampleHalf(const any_image& source);

// The typed members of every element type (source expected non-empty; an empty one gives an empty image).
template <class T> typed_image<T> downsampleHalf(const typed_image<T>& source);

}  // namespace pyramid

// Reduces `tile` and its weight map `weights` (uint8, one channel, the tile's size, lying under the tile) in
// place with a 3-tap (1 2 1) or 5-tap (1 4 6 4 1) kernel whose taps are multiplied by the weights they read.
// The tile's origin places it in its level; both objects leave with the coarse tile, the coarse weights and
// the coarse origin. Every element type but float16; an empty tile or weight map changes nothing.
// Throws "Unsupported data type: " for float16, "Invalid kernel size" for a kernel other than 3 or 5,
// "Weight map does not match the tile" for weights of another size or element size, "Unexpected channel
// count" for a weight map of several channels and std::bad_cast for a typed weights object of another
// type; in all these cases neither object changes.
void downsampleHalfWeighted(any_image& tile, any_image& weights, int32_t kernelSize);

// The typed members (all element types but float16).
template <class T> void downsampleHalfWeighted(typed_image<T>& tile, any_image& weights, int32_t kernelSize);
