#pragma once

// Resizing and bicubic sampling of raw interleaved pixel buffers (base pointer, row stride, size, channel
// count) without the image classes. Strides are in elements; source and destination never overlap.

#include <cstdint>

// Bicubic value (a = -0.75) at (x, y) of one channel; 0 outside the safe area 4 <= x, 4 <= y,
// x + 4 <= width, y + 4 <= height.
float sampleBicubicF32(const float* data, uint64_t stride, uint64_t width, uint64_t height, double x, double y);
float sampleBicubicU8(const uint8_t* data, uint64_t stride, uint64_t width, uint64_t height, double x, double y);
// All channels at (x, y) into `out`; zeros outside the safe area.
void sampleBicubicPixelU8(const uint8_t* data, uint64_t stride, uint64_t width, uint64_t height, uint64_t channels,
                          double* out, double x, double y);
void sampleBicubicPixelF32(const float* data, uint64_t stride, uint64_t width, uint64_t height, uint64_t channels,
                           double* out, double x, double y);

void resizeNearestU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                     uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels);
// One channel. Throws std::bad_alloc when its column table cannot be allocated.
void resizeNearestI32(const int32_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, int32_t* dst,
                      uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight);
// Half-pixel centres; results truncated and clamped to 0..255.
void resizeBilinearU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                      uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels);
// Half-pixel centres, a = -0.5.
void resizeBicubicU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                     uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels);
// Packed, one channel, corner-aligned (destination i maps to i * srcWidth / dstWidth).
void resizeBicubicF32(const float* src, uint64_t srcWidth, uint64_t srcHeight, float* dst, uint64_t dstWidth,
                      uint64_t dstHeight);
// Interpolating when enlarging, area averaging when shrinking.
void resizeAreaU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                  uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels);
