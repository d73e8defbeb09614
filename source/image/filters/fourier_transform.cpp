/*
 * Transforms complex samples by reordering them into bit-reversed order and then merging blocks of
 * doubling length in place. The copying variant and the two-dimensional one both rest on this
 * routine and add the scaling of the inverse themselves. Lengths are checked before the first
 * write, so a rejected call leaves the destination as it was.
 */
#include "image/filters/fourier_transform.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

void requirePowerOfTwo(uint64_t n) {
    if (n == 0 || (n & (n - 1)) != 0)
        throw std::runtime_error("FFT length must be a power of two");
}

}  // namespace

void fft1d(float* samples, uint64_t n, int sign) {
    requirePowerOfTwo(n);
    // One-based float positions 1 .. 2n, real parts at odd positions.
    float* d = samples - 1;
    const uint64_t floats = 2 * n;
    uint64_t j = 1;
    for (uint64_t i = 1; i < floats; i += 2) {
        // j is the bit-reversed partner of i, and the test makes each pair swap once. For n = 4, j
        // runs 1, 5, 3, 7 while i runs 1, 3, 5, 7, so just the samples at 3 and 5 trade places.
        if (j > i) {
            std::swap(d[j], d[i]);
            std::swap(d[j + 1], d[i + 1]);
        }
        uint64_t m = n;
        while (m >= 2 && j > m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
    for (uint64_t span = 2; span < floats; span *= 2) {
        // span is the distance in floats between the two halves of a block, which equals the
        // merged block's length in complex samples. The sign must be 1 or -1, as it also divides
        // the angle.
        const float theta = 6.2831855f / (float(sign) * float(span));
        const float wtemp = std::sin(theta / 2);
        // This is cos(theta) - 1, written so that small angles do not lose their digits to
        // cancellation.
        const float wpr = -2.0f * wtemp * wtemp;
        const float wpi = std::sin(theta);
        float wr = 1.0f, wi = 0.0f;
        for (uint64_t m = 1; m < span; m += 2) {
            for (uint64_t i = m; i <= floats; i += 2 * span) {
                const uint64_t k = i + span;
                const float tr = wr * d[k] - wi * d[k + 1];
                const float ti = wr * d[k + 1] + wi * d[k];
                d[k] = d[i] - tr;
                d[k + 1] = d[i + 1] - ti;
                d[i] += tr;
                d[i + 1] += ti;
            }
            // The update of wi needs wr from before this step.
            const float previous = wr;
            wr = wr * wpr - wi * wpi + wr;
            wi = wi * wpr + previous * wpi + wi;
        }
    }
}

void fft1dCopy(const float* source, float* destination, uint64_t n, bool inverse) {
    requirePowerOfTwo(n);
    if (source != destination)
        std::memmove(destination, source, 2 * n * sizeof(float));
    fft1d(destination, n, inverse ? -1 : 1);
    if (inverse)
        for (uint64_t i = 0; i < 2 * n; ++i) destination[i] /= float(n);
}

int fft2d(const float* source, uint64_t sourceStride, float* destination, uint64_t destinationStride,
          uint64_t width, uint64_t height, bool inverse) {
    requirePowerOfTwo(width);
    requirePowerOfTwo(height);
    const int sign = inverse ? -1 : 1;
    // fft1d wants adjacent samples, so each column is gathered here. It is read completely before
    // it is written back, which lets source and destination be the same array with equal strides.
    std::vector<float> column(2 * height);
    for (uint64_t c = 0; c < width; ++c) {
        for (uint64_t r = 0; r < height; ++r) {
            column[2 * r] = source[r * sourceStride + 2 * c];
            column[2 * r + 1] = source[r * sourceStride + 2 * c + 1];
        }
        fft1d(column.data(), height, sign);
        for (uint64_t r = 0; r < height; ++r) {
            destination[r * destinationStride + 2 * c] = column[2 * r];
            destination[r * destinationStride + 2 * c + 1] = column[2 * r + 1];
        }
    }
    for (uint64_t r = 0; r < height; ++r) fft1d(destination + r * destinationStride, width, sign);
    if (inverse) {
        const float scale = 1.0f / float(width * height);
        for (uint64_t r = 0; r < height; ++r)
            for (uint64_t i = 0; i < 2 * width; ++i) destination[r * destinationStride + i] *= scale;
    }
    return 1;
}
