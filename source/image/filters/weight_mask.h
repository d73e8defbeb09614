#pragma once

// Reduction of a single-channel weight tile to the next coarser level of a node-centred pyramid, in place,
// with a binomial kernel that is not renormalised: samples outside the tile count as 0, so weights fall off
// smoothly toward the tile's border and toward every region where the mask is 0. Repeated level by level on
// a hard partition mask it gives the ever softer transition weights of the coarser blending bands.

#include <cstdint>

#include "image/any_image.h"

// The horizontal sums of weight tiles of element type T: 32 bits for int16, 128 for the 64-bit integers
// (so no sum wraps), the type itself for floating types.
template <class T> struct WeightAccumulator;
template <> struct WeightAccumulator<int16_t> { using type = int32_t; };
template <> struct WeightAccumulator<int32_t> { using type = int64_t; };
template <> struct WeightAccumulator<int64_t> { using type = __int128; };
template <> struct WeightAccumulator<float> { using type = float; };
template <> struct WeightAccumulator<double> { using type = double; };

// Reduces `tile` (element type T: int16, int32, int64, float32 or float64) with kernel size 3 (1 2 1) or 5
// (1 4 6 4 1); the tile leaves with the coarse samples and origin. Returns false, changing nothing, for a
// tile with a channel count other than 1, an empty tile or a scratch block that cannot be had. Throws
// std::runtime_error "Invalid kernel size" for other kernel sizes and std::bad_cast for a tile of another
// element type.
template <class T> bool reduceWeightMask(any_image& tile, int32_t kernelSize);

// The horizontal pass: `out` receives `columns` sums for the coarse columns whose centres lie at tile
// columns firstCentre, firstCentre + 2, ...; taps outside the row of rowWidth samples contribute 0.
template <class T>
void binomialRow(const T* row, uint64_t rowWidth, typename WeightAccumulator<T>::type* out, uint64_t columns,
                 int64_t firstCentre, int32_t kernelSize);
