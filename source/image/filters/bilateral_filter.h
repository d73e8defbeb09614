#pragma once

// Edge-keeping smoothing: each output sample is a weighted mean of the samples in a disc around it, the
// weight falling with the distance in the image (spatial sigma) and with the difference of value to the
// centre sample (range sigma). Samples beyond the border repeat the nearest edge sample. Source and
// destination may be the same array.

#include <cstdint>

// 8-bit samples, 1 or 3 interleaved channels (other channel counts leave the destination unchanged);
// strides in bytes. Sigmas not above 0 count as 1; the disc radius is diameter / 2, or 1.5 spatial sigma
// rounded when the diameter is 0, and at least 1. Runs on the calling thread.
void bilateralFilter(const uint8_t* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                     int32_t width, int32_t height, float sigmaColor, float sigmaSpace, int32_t channels,
                     int32_t diameter);
// float32 samples, any channel count; strides in samples. The range weight comes from a table over the
// image's value span with linear interpolation; non-finite differences get weight 0. Rows run in parallel.
void bilateralFilter(const float* source, uint64_t sourceStride, float* destination, uint64_t destinationStride,
                     int32_t width, int32_t height, float sigmaColor, float sigmaSpace, int32_t channels,
                     int32_t diameter);

// Copies the source into the destination at (left, top) and fills every other destination pixel from the
// nearest source pixel. Strides in bytes.
void copyWithReplicatedBorder(const uint8_t* source, uint64_t sourceStride, int32_t width, int32_t height,
                              uint8_t* destination, uint64_t destinationStride, int32_t destinationWidth,
                              int32_t destinationHeight, int32_t top, int32_t left, int32_t bytesPerPixel);
