#pragma once

// Canny edge detection of single-channel images: 3 x 3 Sobel derivatives (edge samples repeated), L1
// gradient magnitude, non-maximum suppression along the gradient direction quantised to four classes, and
// hysteresis between a low and a high threshold. The destination receives 255 on edges and 0 elsewhere.

#include <cstdint>

// uint8 source, integer thresholds (swapped when low > high). Strides: source in samples, destination in
// bytes.
void cannyEdges(const uint8_t* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                uint64_t width, uint64_t height, int32_t low, int32_t high);
// float32 source, float thresholds.
void cannyEdges(const float* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                uint64_t width, uint64_t height, float low, float high);
