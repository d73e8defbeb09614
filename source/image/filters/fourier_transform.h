#pragma once

// In-place radix-2 complex fast Fourier transforms in single precision. Complex samples are pairs of floats
// (real, imaginary). Lengths must be powers of two; others throw std::runtime_error "FFT length must be a
// power of two".

#include <cstdint>

// X[k] = sum_j x[j] exp(sign 2 pi i j k / n), without scaling, over n complex samples.
void fft1d(float* samples, uint64_t n, int sign);
// Copies the samples (when the arrays differ) and transforms them with sign +1, or with -1 divided by n for
// the inverse.
void fft1dCopy(const float* source, float* destination, uint64_t n, bool inverse);
// Columns then rows of height rows of width complex samples (strides in floats); the inverse is scaled by
// 1 / (width height). Source and destination may be the same array. Returns 1.
int fft2d(const float* source, uint64_t sourceStride, float* destination, uint64_t destinationStride,
          uint64_t width, uint64_t height, bool inverse);
