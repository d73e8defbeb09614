#pragma once

// Small float-plane operations of the feature detector: element-wise products of derivative images and
// 2x upsampling by linear interpolation. Strides count floats.

#include <cstdint>

// c = a * b for the first rowLength elements of each of `rows` rows; c may be a or b.
void multiplyRows(const float* a, uint64_t aStride, const float* b, uint64_t bStride, float* c, uint64_t cStride,
                  uint64_t rowLength, uint64_t rows);

// Doubles a single-channel plane onto a (2 width - 1) x (2 height - 1) grid: source samples on the even
// positions, means of two neighbours between them (rows first, then the odd rows from the even ones). The
// destination must not overlap the source. Each pass is one parallel region over all threads.
void upsample2xLinear(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                      uint64_t height);
// The same result on the calling thread.
void upsample2xLinearSerial(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                            uint64_t height);
