/*
 * Smooths images while keeping edges, in an 8-bit and a float version built on the same steps.
 * Each copies the source into a buffer with a replicated margin, lists the disc's neighbours as
 * fixed offsets into that buffer, and tabulates the range weight so that no exponential is
 * computed per neighbour. Each output pixel is then the weighted sum divided by the sum of
 * weights. The margin must be as wide as the disc radius, and the copy has to be made before the
 * offsets, which depend on its row length.
 */
#include "image/filters/bilateral_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/kernels/kernel_dispatch.h"

namespace {

// One disc position: its spatial weight and its distance from the centre sample in the buffer. The
// offset holds for each pixel, since all rows of the copy have the same length.
struct Neighbour {
    float weight;
    int64_t offset;  // in samples of the bordered copy
};

int32_t radiusOf(float sigmaSpace, int32_t diameter) {
    // An even diameter acts like the next odd one: 4 and 5 both give radius 2. A diameter of 1
    // would give 0 and is raised to 1.
    int32_t r = diameter != 0 ? diameter / 2 : int32_t(sigmaSpace * 1.5f + 0.5f);
    return std::max(r, 1);
}

// Lists the disc row by row, centre included. The centre has weight exp(0) = 1.
std::vector<Neighbour> spatialTable(int32_t r, float sigmaSpace, int64_t rowSamples, int32_t channels) {
    std::vector<Neighbour> table;
    const double coefficient = -0.5 / (double(sigmaSpace) * double(sigmaSpace));
    for (int32_t i = -r; i <= r; ++i)
        for (int32_t j = -r; j <= r; ++j) {
            const double d2 = double(i) * i + double(j) * j;
            // Cuts the square's corners off: radius 1 leaves 5 positions and radius 2 leaves 13.
            if (d2 > double(r) * r)
                continue;
            table.push_back({float(std::exp(d2 * coefficient)), int64_t(i) * rowSamples + int64_t(j) * channels});
        }
    return table;
}

// Adds r pixels on each side, so that a neighbour offset from any image pixel stays inside the
// buffer. Because the filters read from this copy, writing results over the source cannot disturb
// later pixels. Passes the buffer's row length back in rowSamples: width 4, r = 2 and 3 channels
// give 24.
template <class T>
std::vector<T> borderedCopy(const T* source, uint64_t sourceStrideBytes, int32_t width, int32_t height,
                            int32_t channels, int32_t r, int64_t& rowSamples) {
    const int32_t bw = width + 2 * r, bh = height + 2 * r;
    rowSamples = int64_t(bw) * channels;
    std::vector<T> copy(uint64_t(rowSamples) * uint64_t(bh));
    copyWithReplicatedBorder(reinterpret_cast<const uint8_t*>(source), sourceStrideBytes, width, height,
                             reinterpret_cast<uint8_t*>(copy.data()), uint64_t(rowSamples) * sizeof(T), bw, bh, r, r,
                             int32_t(sizeof(T)) * channels);
    return copy;
}

}  // namespace

void copyWithReplicatedBorder(const uint8_t* source, uint64_t sourceStride, int32_t width, int32_t height,
                              uint8_t* destination, uint64_t destinationStride, int32_t destinationWidth,
                              int32_t destinationHeight, int32_t top, int32_t left, int32_t bytesPerPixel) {
    // Sizes below 1 would leave the clamps without a valid range.
    if (width <= 0 || height <= 0 || destinationWidth <= 0 || destinationHeight <= 0 || bytesPerPixel <= 0)
        return;
    const uint64_t pixel = uint64_t(bytesPerPixel);
    for (int32_t y = 0; y < destinationHeight; ++y) {
        // With top = 2 and height 3, destination rows 0 to 6 read source rows 0, 0, 0, 1, 2, 2, 2.
        const int32_t sy = std::clamp(y - top, 0, height - 1);
        const uint8_t* in = source + uint64_t(sy) * sourceStride;
        uint8_t* out = destination + uint64_t(y) * destinationStride;
        for (int32_t x = 0; x < destinationWidth; ++x) {
            const int32_t sx = std::clamp(x - left, 0, width - 1);
            std::memcpy(out + uint64_t(x) * pixel, in + uint64_t(sx) * pixel, pixel);
        }
    }
}

void bilateralFilter(const uint8_t* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                     int32_t width, int32_t height, float sigmaColor, float sigmaSpace, int32_t channels,
                     int32_t diameter) {
    if (channels != 1 && channels != 3)
        return;
    if (width <= 0 || height <= 0)
        return;
    if (sigmaColor <= 0) sigmaColor = 1;
    if (sigmaSpace <= 0) sigmaSpace = 1;
    const int32_t r = radiusOf(sigmaSpace, diameter);
    int64_t rowSamples = 0;
    const std::vector<uint8_t> copy = borderedCopy(source, sourceStride, width, height, channels, r, rowSamples);
    const std::vector<Neighbour> spatial = spatialTable(r, sigmaSpace, rowSamples, channels);
    // Indexed by the summed absolute channel difference, at most 255 per channel: 765 for three
    // channels, within the 768 entries.
    std::vector<float> range(256 * uint64_t(channels));
    const double colorCoefficient = -0.5 / (double(sigmaColor) * double(sigmaColor));
    for (size_t n = 0; n < range.size(); ++n) range[n] = float(std::exp(double(n) * double(n) * colorCoefficient));

    for (int32_t y = 0; y < height; ++y) {
        // Skips the margin, so that x = 0 is the first real pixel of the row.
        const uint8_t* centreRow = copy.data() + int64_t(y + r) * rowSamples + int64_t(r) * channels;
        uint8_t* out = destination + uint64_t(y) * destinationStride;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* c = centreRow + int64_t(x) * channels;
            float sum[3] = {0, 0, 0}, wsum = 0;
            for (const Neighbour& k : spatial) {
                const uint8_t* q = c + k.offset;
                int diff = 0;
                for (int32_t ch = 0; ch < channels; ++ch) diff += std::abs(int(q[ch]) - int(c[ch]));
                // One weight serves all channels of a neighbour, so the channels are smoothed
                // together and an edge in one of them holds back the others too.
                const float w = k.weight * range[size_t(diff)];
                for (int32_t ch = 0; ch < channels; ++ch) sum[ch] += w * float(q[ch]);
                wsum += w;
            }
            // The centre itself contributes weight 1, so wsum is never 0. Adding 0.5 before the
            // truncation rounds the mean to the nearest integer.
            if (channels == 1) {
                out[x] = uint8_t(int(sum[0] / wsum + 0.5f));
            } else {
                const float inverse = 1.0f / wsum;
                for (int32_t ch = 0; ch < 3; ++ch) out[int64_t(x) * 3 + ch] = uint8_t(int(sum[ch] * inverse + 0.5f));
            }
        }
    }
}

void bilateralFilter(const float* source, uint64_t sourceStride, float* destination, uint64_t destinationStride,
                     int32_t width, int32_t height, float sigmaColor, float sigmaSpace, int32_t channels,
                     int32_t diameter) {
    if (width <= 0 || height <= 0 || channels <= 0)
        return;
    if (sigmaColor <= 0) sigmaColor = 1;
    if (sigmaSpace <= 0) sigmaSpace = 1;
    const int32_t r = radiusOf(sigmaSpace, diameter);

    float lowest = 3.4028235e38f, highest = -3.4028235e38f;
    for (int32_t y = 0; y < height; ++y) {
        const float* row = source + uint64_t(y) * sourceStride;
        for (int64_t i = 0; i < int64_t(width) * channels; ++i) {
            // The span of the finite samples: an infinite one would leave no usable range table.
            if (!std::isfinite(row[i]))
                continue;
            lowest = std::min(lowest, row[i]);
            highest = std::max(highest, row[i]);
        }
    }
    const int64_t bins = 4096 * int64_t(channels);
    // The difference is summed over the channels, so it can reach the span of values times their
    // number.
    float span = (highest - lowest) * float(channels);
    // Written as a negated comparison so that NaN is caught as well. A constant image (span 0) and
    // one without finite samples (negative span) also end up with the small positive span, which
    // keeps the division below defined.
    if (!(span > 1.1920929e-7f))
        span = 1.1920929e-7f;
    const float scale = float(bins) / span;
    // Two spare entries: a position of exactly bins is allowed, and the interpolation also reads
    // the entry after it.
    std::vector<float> range(uint64_t(bins) + 2, 0.0f);
    const double colorCoefficient = -0.5 / (double(sigmaColor) * double(sigmaColor));
    for (int64_t n = 0; n < bins + 2; ++n) {
        // Turns a table position back into a difference of value. For one channel with values 0..2
        // the scale is 2048, so entry 1024 stands for 0.5.
        const double v = double(float(n) / scale);
        range[uint64_t(n)] = float(std::exp(v * v * colorCoefficient));
        // The weights only fall from here on, and the remaining entries are already 0.
        if (range[uint64_t(n)] == 0.0f)
            break;
    }

    int64_t rowSamples = 0;
    // Strides are in samples here, but borderedCopy expects bytes.
    const std::vector<float> copy =
        borderedCopy(source, sourceStride * sizeof(float), width, height, channels, r, rowSamples);
    const std::vector<Neighbour> spatial = spatialTable(r, sigmaSpace, rowSamples, channels);
    const double last = double(bins);
#pragma omp parallel num_threads(image_kernels::defaultTeamSize(uint64_t(width) * uint64_t(height) * spatial.size()))
    {
        // Each thread has its own sums and works on its own block of rows; the copy and the tables
        // are only read.
        std::vector<float> sum(static_cast<uint64_t>(channels));
        uint64_t first, count;
        image_kernels::rowBlock(uint64_t(height), omp_get_thread_num(), omp_get_num_threads(), first, count);
        for (uint64_t y = first; y < first + count; ++y) {
            const float* centreRow = copy.data() + int64_t(y + uint64_t(r)) * rowSamples + int64_t(r) * channels;
            float* out = destination + y * destinationStride;
            for (int32_t x = 0; x < width; ++x) {
                const float* c = centreRow + int64_t(x) * channels;
                std::fill(sum.begin(), sum.end(), 0.0f);
                float wsum = 0;
                for (const Neighbour& k : spatial) {
                    const float* q = c + k.offset;
                    double difference = 0;
                    for (int32_t ch = 0; ch < channels; ++ch) difference += double(std::fabs(q[ch] - c[ch]));
                    const float a = float(difference * double(scale));
                    // Non-finite differences (and spans) stay out of the table: such neighbours weigh nothing.
                    if (!(a >= 0.0f) || !(double(a) <= last))
                        continue;
                    const int64_t n = int64_t(a);
                    // Interpolates between two entries: position 1024.25 takes three quarters of
                    // entry 1024 and one quarter of entry 1025.
                    const float f = a - float(n);
                    const float w = k.weight * (range[uint64_t(n)] + f * (range[uint64_t(n) + 1] - range[uint64_t(n)]));
                    for (int32_t ch = 0; ch < channels; ++ch) sum[uint64_t(ch)] += w * q[ch];
                    wsum += w;
                }
                // With a finite centre and a finite span the centre adds weight 1. A centre that
                // is not finite skips all neighbours, itself included, and 0 / 0 makes its output
                // NaN.
                if (channels == 1) {
                    out[x] = sum[0] / wsum;
                } else {
                    const float inverse = 1.0f / wsum;
                    for (int32_t ch = 0; ch < channels; ++ch) out[int64_t(x) * channels + ch] = sum[uint64_t(ch)] * inverse;
                }
            }
        }
    }
}
