#pragma once

// Two-level (0 and 255) images from single-channel 8-bit planes, against a fixed level or against the local
// mean. Strides are in bytes; source and destination may be the same plane. Both run on the calling thread
// with one table lookup per pixel.

#include <cstdint>

// 255 where the source byte is strictly above `threshold`, 0 elsewhere; `width` bytes per row.
void thresholdU8(const uint8_t* src, uint64_t srcStride, uint8_t* dst, uint64_t dstStride, uint64_t width,
                 uint64_t height, int threshold);

// 255 where the source is strictly above its blockSize x blockSize mean (normalised box filter, clamped
// borders, rounded half up) minus `offset`, 0 elsewhere. An even or negative block size writes nothing.
// The box filter's failures pass on (empty_image for a plane without pixels).
void adaptiveThresholdMeanU8(const uint8_t* src, uint64_t srcStride, uint8_t* dst, uint64_t dstStride,
                             uint64_t width, uint64_t height, int blockSize, int offset);
