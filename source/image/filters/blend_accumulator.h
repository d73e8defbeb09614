#pragma once

// Accumulation of overlapping image tiles for orthomosaic blending. An image tile carries its blending
// weight in its last channel; an accumulator tile of a wider type, placed in the same grid and created
// zero-filled by the caller, collects colour x weight in its colour channels and the weight in its last
// channel. `normalizeAccumulator` turns it into a tile of the band type whose alpha is the full weight
// wherever any weight arrived.
//
// Integer sums and products saturate at the limits of the accumulator type instead of wrapping around, and
// normalised colours saturate to the band type.
//
// Type pairs (band T, accumulator A): int16/int32, int32/int64, int64/int64, float32/float32,
// float64/float64. Tiles of other element types throw std::bad_cast.

#include <cstdint>

#include "image/any_image.h"

enum BlendingMode : int32_t {
    AverageBlending = 0,
    MinBlending = 1,
    MaxBlending = 2,
    MosaicBlending = 3,
    DisabledBlending = 4,
    NaturalBlending = 5,
};

// A rectangle of grid pixels, ends exclusive.
struct PixelRect {
    int64_t x_begin = 0;
    int64_t y_begin = 0;
    int64_t x_end = 0;
    int64_t y_end = 0;

    // The rectangle of a tile placed by its origin.
    static PixelRect ofImage(const any_image& image);
    // Clamps every coordinate into the bounds; a rectangle outside them becomes empty.
    void clampTo(const PixelRect& bounds);
    bool empty() const { return x_end <= x_begin || y_end <= y_begin; }
};

// acc += weight x colour, and the weight, over the overlap of the two tiles.
template <class T, class A> void accumulateWeighted(any_image& accumulator, const any_image& image);

// Keeps the candidate of the highest weight; among equal weights the one whose weighted colour sum is lower
// (preferLower) or higher. Equal sums keep the earlier candidate; a weight of 0 never enters.
template <class T, class A> void accumulateMaxWeight(any_image& accumulator, const any_image& image, bool preferLower);

// The weighted mean of every pixel, with alpha 32767, 2147483647, 9223372036854775807 or 1.0 where the weight
// sum is not 0, all zeros elsewhere. Rows are shared among the default team of threads.
template <class A, class T> typed_image<T> normalizeAccumulator(const any_image& accumulator);
// The same on the calling thread (int32/int16, int64/int32 and float32/float32).
template <class A, class T> typed_image<T> normalizeAccumulatorSerial(const any_image& accumulator);
