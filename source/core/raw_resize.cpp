/*
 * Samples and resizes images held in plain buffers with interleaved channels. The resizers work
 * out source positions and weights for the columns once, then reuse them for the destination rows.
 * Near the border the point samplers return 0, whereas the interpolating resizers repeat the edge
 * pixel. Strides count elements, not bytes, and source and destination must not overlap, because
 * source rows are still read while results are written. An empty source leaves the destination
 * untouched.
 */
#include "core/raw_resize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// W(t) of the cubic convolution kernel with parameter a.
template <class R>
R cubicWeight(R t, R a) {
    // The kernel is symmetric, is 1 at distance 0 and 0 at distances 1 and 2, so a sample exactly
    // on a pixel returns that pixel. For a = -0.75, W(0.5) is 0.59375 and W(1.5) is -0.09375; two
    // of each add up to 1.
    t = std::abs(t);
    if (t <= 1) return (a + 2) * t * t * t - (a + 3) * t * t + 1;
    if (t < 2) return a * t * t * t - 5 * a * t * t + 8 * a * t - 4 * a;
    return 0;
}

// Entry i: (W(i/1024), W(1 + i/1024)) for a = -0.75; taps +1 and +2 read entry 1024 - i.
template <class R>
struct CubicTable {
    // 1025 entries rather than 1024, because a fraction of 0 also reads the mirrored entry 1024.
    R inner[1025];
    R outer[1025];
};

template <class R>
const CubicTable<R>& cubicTable() {
    // One table for each R, filled on first use. call_once makes threads that arrive during the
    // filling wait until it is complete.
    static CubicTable<R> table;
    static std::once_flag ready;
    std::call_once(ready, [] {
        for (int i = 0; i <= 1024; ++i) {
            const R t = R(i) / R(1024);
            table.inner[i] = cubicWeight<R>(t, R(-0.75));
            table.outer[i] = cubicWeight<R>(R(1) + t, R(-0.75));
        }
    });
    return table;
}

// Gives the weights of taps -1, 0, +1 and +2, whose distances are 1 + f, f, 1 - f and 2 - f. For f
// = 0.25 the index i is 256 and the mirrored one 768. i has to lie within 0 to 1024.
template <class R>
void tableWeights(const CubicTable<R>& table, int i, R w[4]) {
    w[0] = table.outer[i];
    w[1] = table.inner[i];
    w[2] = table.inner[1024 - i];
    w[3] = table.outer[1024 - i];
}

// The four taps reach from one pixel before to two after the position, so this margin keeps them
// inside the image. It also rules out negative positions before they are cast to unsigned, and
// NaN, for which the comparisons fail. An axis shorter than 8 pixels has no valid position.
bool insideSafeArea(uint64_t width, uint64_t height, double x, double y) {
    return x >= 4 && y >= 4 && x + 4 <= double(width) && y + 4 <= double(height);
}

// Expects a position that passed insideSafeArea; the taps are not clamped here.
template <class R, class T>
R bicubicAt(const T* data, uint64_t stride, uint64_t channels, uint64_t c, double x, double y) {
    const CubicTable<R>& table = cubicTable<R>();
    const uint64_t ix = uint64_t(x), iy = uint64_t(y);
    // The fraction is cut down to a step of 1/1024: x = 5.25 gives ix = 5 and tx = 256.
    const int tx = int((x - double(ix)) * 1024), ty = int((y - double(iy)) * 1024);
    R wx[4], wy[4];
    tableWeights(table, tx, wx);
    tableWeights(table, ty, wy);
    R sum = 0;
    for (int r = 0; r < 4; ++r) {
        // Points at tap -1 in both directions for channel c; the inner loop then steps by whole
        // pixels.
        const T* row = data + (iy - 1 + uint64_t(r)) * stride + (ix - 1) * channels + c;
        R h = 0;
        for (int k = 0; k < 4; ++k) h += R(row[uint64_t(k) * channels]) * wx[k];
        // The kernel is separable: each row is reduced to one value first, then the four values
        // are blended vertically.
        sum += h * wy[r];
    }
    return sum;
}

// Destination index i to source index along one axis of the nearest-neighbour resize.
uint64_t nearestIndex(uint64_t i, uint64_t S, uint64_t D) {
    // Pure integer arithmetic, so no rounding error can shift a pixel. From 4 to 2 pixels it picks
    // 0 and 2, from 2 to 4 it picks 0, 0, 1, 1. Both sizes must be above zero.
    uint64_t s = (2 * i * S + std::min(S, D) - 1) / (2 * D);
    if (s >= S) s = S - 1;
    return s;
}

// Drops the fraction instead of rounding, so 200.9 becomes 200. The limits are applied before the
// cast because converting an out-of-range double to an integer is undefined.
uint8_t clampByte(double v) {
    const double t = std::trunc(v);
    return uint8_t(t < 0 ? 0 : (t > 255 ? 255 : t));
}

// A source position on one axis. The index may lie outside the image and is clamped only when a
// pixel is fetched, so the fraction stays that of the unclamped position.
struct Tap {
    int64_t index;
    double fraction;
};

// Half-pixel mapping: the integer part truncated toward zero, so positions before the first centre keep
// a negative fraction and extrapolate.
Tap halfPixelTap(uint64_t i, uint64_t S, uint64_t D) {
    // Enlarging 2 pixels to 4, i = 0 gives -0.25, thus index 0 with fraction -0.25, and i = 3
    // gives 1.25, thus index 1 with fraction 0.25.
    const double s = (double(i) + 0.5) * double(S) / double(D) - 0.5;
    const int64_t i0 = int64_t(s);
    return {i0, s - double(i0)};
}

// n must be at least 1; for 0 the result would be -1. The callers return early on empty sources.
int64_t clampIndex(int64_t v, uint64_t n) {
    return v < 0 ? 0 : (v >= int64_t(n) ? int64_t(n) - 1 : v);
}

}  // namespace

float sampleBicubicF32(const float* data, uint64_t stride, uint64_t width, uint64_t height, double x, double y) {
    // A position too close to the border gives 0, which the caller cannot tell from a sampled 0.
    if (!insideSafeArea(width, height, x, y)) return 0.0f;
    return bicubicAt<float>(data, stride, 1, 0, x, y);
}

float sampleBicubicU8(const uint8_t* data, uint64_t stride, uint64_t width, uint64_t height, double x, double y) {
    if (!insideSafeArea(width, height, x, y)) return 0.0f;
    // Not limited to 0..255: the kernel's negative weights can push the value past either end next
    // to sharp edges.
    return bicubicAt<float>(data, stride, 1, 0, x, y);
}

void sampleBicubicPixelU8(const uint8_t* data, uint64_t stride, uint64_t width, uint64_t height, uint64_t channels,
                          double* out, double x, double y) {
    // Tested once for the pixel, as its channels share the position. Outside, out is still filled,
    // with zeros.
    const bool inside = insideSafeArea(width, height, x, y);
    for (uint64_t c = 0; c < channels; ++c) out[c] = inside ? bicubicAt<double>(data, stride, channels, c, x, y) : 0.0;
}

void sampleBicubicPixelF32(const float* data, uint64_t stride, uint64_t width, uint64_t height, uint64_t channels,
                           double* out, double x, double y) {
    const bool inside = insideSafeArea(width, height, x, y);
    // The double version of the weight table is used here, not the float one of the single-value
    // samplers.
    for (uint64_t c = 0; c < channels; ++c) out[c] = inside ? bicubicAt<double>(data, stride, channels, c, x, y) : 0.0;
}

void resizeNearestU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                     uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels) {
    if (srcWidth == 0 || srcHeight == 0) return;
    const uint64_t n = dstWidth * channels;
    std::unique_ptr<uint64_t[]> offsets(new (std::nothrow) uint64_t[n]);
    // If the offset table cannot be allocated, the function returns with dst unwritten.
    if (!offsets) return;
    // One offset for each element, channel included, turns the inner loop into a flat copy. With 3
    // channels, source column 2 gives the offsets 6, 7 and 8.
    for (uint64_t x = 0; x < dstWidth; ++x)
        for (uint64_t c = 0; c < channels; ++c)
            offsets[x * channels + c] = nearestIndex(x, srcWidth, dstWidth) * channels + c;
    for (uint64_t y = 0; y < dstHeight; ++y) {
        const uint8_t* s = src + nearestIndex(y, srcHeight, dstHeight) * srcStride;
        uint8_t* d = dst + y * dstStride;
        for (uint64_t i = 0; i < n; ++i) d[i] = s[offsets[i]];
    }
}

void resizeNearestI32(const int32_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, int32_t* dst,
                      uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight) {
    if (srcWidth == 0 || srcHeight == 0) return;
    // One channel only, so an offset is simply the source column. Values are copied, never
    // blended.
    std::vector<uint64_t> offsets(dstWidth);
    for (uint64_t x = 0; x < dstWidth; ++x) offsets[x] = nearestIndex(x, srcWidth, dstWidth);
    for (uint64_t y = 0; y < dstHeight; ++y) {
        const int32_t* s = src + nearestIndex(y, srcHeight, dstHeight) * srcStride;
        int32_t* d = dst + y * dstStride;
        for (uint64_t x = 0; x < dstWidth; ++x) d[x] = s[offsets[x]];
    }
}

void resizeBilinearU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                      uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels) {
    if (channels == 0 || srcWidth == 0 || srcHeight == 0) return;
    std::vector<Tap> columns(dstWidth);
    for (uint64_t x = 0; x < dstWidth; ++x) columns[x] = halfPixelTap(x, srcWidth, dstWidth);
    for (uint64_t y = 0; y < dstHeight; ++y) {
        const Tap ty = halfPixelTap(y, srcHeight, dstHeight);
        // At the last row both pointers can be the same row, and the blend then returns that row
        // unchanged.
        const uint8_t* r0 = src + uint64_t(clampIndex(ty.index, srcHeight)) * srcStride;
        const uint8_t* r1 = src + uint64_t(clampIndex(ty.index + 1, srcHeight)) * srcStride;
        // Can be negative before the first row centre. With -0.25, rows holding 100 and 20 give
        // 1.25 * 100 - 0.25 * 20 = 120, so results can leave the byte range and need clampByte.
        const double fy = ty.fraction;
        uint8_t* d = dst + y * dstStride;
        for (uint64_t x = 0; x < dstWidth; ++x) {
            const uint64_t c0 = uint64_t(clampIndex(columns[x].index, srcWidth)) * channels;
            const uint64_t c1 = uint64_t(clampIndex(columns[x].index + 1, srcWidth)) * channels;
            const double fx = columns[x].fraction;
            for (uint64_t c = 0; c < channels; ++c) {
                // Blends along x in both rows first; the next step blends those two values along
                // y.
                const double top = (1 - fx) * r0[c0 + c] + fx * r0[c1 + c];
                const double bottom = (1 - fx) * r1[c0 + c] + fx * r1[c1 + c];
                d[x * channels + c] = clampByte((1 - fy) * top + fy * bottom);
            }
        }
    }
}

namespace {

// Weights of taps -1, 0, +1, +2 for a = -0.5; the last makes the sum exactly 1.
void bicubicHalfWeights(double t, double w[4]) {
    // t = 0 gives 0, 1, 0, 0 and t = 0.5 gives -0.0625, 0.5625, 0.5625, -0.0625. A negative t from
    // halfPixelTap goes through the same polynomials; the weights still add up to 1, which keeps
    // flat areas flat.
    const double a = -0.5;
    const double o = 1 + t;  // outer piece
    w[0] = a * o * o * o - 5 * a * o * o + 8 * a * o - 4 * a;
    const double i0 = std::abs(t), i1 = std::abs(1 - t);
    w[1] = (a + 2) * i0 * i0 * i0 - (a + 3) * i0 * i0 + 1;
    w[2] = (a + 2) * i1 * i1 * i1 - (a + 3) * i1 * i1 + 1;
    w[3] = 1 - w[0] - w[1] - w[2];
}

}  // namespace

void resizeBicubicU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                     uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels) {
    if (srcWidth == 0 || srcHeight == 0 || channels == 0 || dstHeight == 0) return;
    // Four entries for each destination column. The positions are already multiplied by the
    // channel count, so the inner loop only adds c.
    std::vector<uint64_t> cols(dstWidth * 4);
    std::vector<double> colWeights(dstWidth * 4);
    for (uint64_t x = 0; x < dstWidth; ++x) {
        const Tap t = halfPixelTap(x, srcWidth, dstWidth);
        bicubicHalfWeights(t.fraction, &colWeights[x * 4]);
        for (int k = 0; k < 4; ++k)
            cols[x * 4 + uint64_t(k)] = uint64_t(clampIndex(t.index - 1 + k, srcWidth)) * channels;
    }
    for (uint64_t y = 0; y < dstHeight; ++y) {
        const Tap t = halfPixelTap(y, srcHeight, dstHeight);
        double wy[4];
        bicubicHalfWeights(t.fraction, wy);
        const uint8_t* rows[4];
        // Clamping repeats the edge row for taps outside the image, as cols does for columns.
        for (int k = 0; k < 4; ++k) rows[k] = src + uint64_t(clampIndex(t.index - 1 + k, srcHeight)) * srcStride;
        uint8_t* d = dst + y * dstStride;
        for (uint64_t x = 0; x < dstWidth; ++x) {
            const uint64_t* cx = &cols[x * 4];
            const double* wx = &colWeights[x * 4];
            for (uint64_t c = 0; c < channels; ++c) {
                // Sixteen source values for each channel: four horizontal sums, weighted by row.
                double sum = 0;
                for (int r = 0; r < 4; ++r) {
                    double h = 0;
                    for (int k = 0; k < 4; ++k) h += rows[r][cx[k] + c] * wx[k];
                    sum += h * wy[r];
                }
                // The sum can overshoot at edges; clampByte limits it and drops the fraction.
                d[x * channels + c] = clampByte(sum);
            }
        }
    }
}

// Rows are packed without padding, so the widths serve as strides. Positions are plain i * scale
// with no half-pixel shift, unlike the byte version, and results are not clamped.
void resizeBicubicF32(const float* src, uint64_t srcWidth, uint64_t srcHeight, float* dst, uint64_t dstWidth,
                      uint64_t dstHeight) {
    if (srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) return;
    const CubicTable<float>& table = cubicTable<float>();
    const float sx = float(srcWidth) / float(dstWidth);
    const float sy = float(srcHeight) / float(dstHeight);
    const auto mapping = [&table](uint64_t i, float scale, uint64_t n, int64_t taps[4], float w[4]) {
        // From 4 to 8 pixels the scale is 0.5, so i = 3 gives p = 1.5: base 1, table index 512 and
        // taps 0 to 3.
        const float p = float(i) * scale;
        const int64_t base = int64_t(p);
        // Rounds to the nearest table entry. A fraction just below 1 becomes 1024, which puts the
        // whole weight on tap +1; min keeps the index inside the table.
        const int index = std::min(1024, int((p - float(base)) * 1024.0f + 0.5f));
        tableWeights(table, index, w);
        // A tap outside the image repeats the nearest one inside.
        for (int k = 0; k < 4; ++k) taps[k] = clampIndex(base - 1 + k, n);
    };
    std::vector<int64_t> colTaps(dstWidth * 4);
    std::vector<float> colWeights(dstWidth * 4);
    for (uint64_t x = 0; x < dstWidth; ++x) mapping(x, sx, srcWidth, &colTaps[x * 4], &colWeights[x * 4]);
    // Four horizontally filtered source rows, kept as a ring so that each source row is filtered once.
    std::vector<float> ring(4 * dstWidth);
    // -1 marks an empty slot; clamped rows are never negative.
    int64_t ringRow[4] = {-1, -1, -1, -1};
    // Returns the filtered row, computing it only if its slot holds another one. The pointer stays
    // valid until that slot is refilled. Source rows that no tap names are never filtered.
    const auto filtered = [&](int64_t row) -> const float* {
        for (int k = 0; k < 4; ++k)
            if (ringRow[k] == row) return &ring[uint64_t(k) * dstWidth];
        const int slot = int(uint64_t(row) % 4);
        float* out = &ring[uint64_t(slot) * dstWidth];
        const float* s = src + uint64_t(row) * srcWidth;
        for (uint64_t x = 0; x < dstWidth; ++x) {
            const int64_t* t = &colTaps[x * 4];
            const float* w = &colWeights[x * 4];
            out[x] = s[t[0]] * w[0] + s[t[1]] * w[1] + s[t[2]] * w[2] + s[t[3]] * w[3];
        }
        ringRow[slot] = row;
        return out;
    };
    for (uint64_t y = 0; y < dstHeight; ++y) {
        int64_t taps[4];
        float w[4];
        mapping(y, sy, srcHeight, taps, w);
        // The taps are distinct rows or repeats; slots are indexed by row modulo 4, so distinct rows
        // among four consecutive ones never evict each other.
        const float* rows[4];
        // Near the border several taps name the same row and share one pointer.
        for (int k = 0; k < 4; ++k) rows[k] = filtered(taps[k]);
        float* d = dst + y * dstWidth;
        for (uint64_t x = 0; x < dstWidth; ++x)
            d[x] = rows[0][x] * w[0] + rows[1][x] * w[1] + rows[2][x] * w[2] + rows[3][x] * w[3];
    }
}

namespace {

// Two-tap blend in whole numbers, used as soon as one axis grows, even if the other shrinks. Each
// pass scales by 1024.
void areaEnlarge(const uint8_t* src, uint64_t srcStride, uint64_t Sw, uint64_t Sh, uint8_t* dst, uint64_t dstStride,
                 uint64_t Dw, uint64_t Dh, uint64_t channels) {
    // alpha is the share of the following pixel in 1/1024; last marks a position with no following
    // pixel.
    struct AxisTap {
        uint64_t index;
        int64_t alpha;
        bool last;
    };
    const auto axis = [](uint64_t D, uint64_t S) {
        std::vector<AxisTap> taps(D);
        const double down = double(S) / double(D), up = double(D) / double(S);
        for (uint64_t i = 0; i < D; ++i) {
            uint64_t s = uint64_t(double(i) * down);
            double f = 0;
            bool last = false;
            if (s + 1 < S) {
                // Measures how far the destination pixel reaches past the next source boundary.
                // From 2 to 3 pixels, up is 1.5: i = 0 gives 0, i = 1 gives 2 - 1.5 = 0.5 and
                // alpha 512, and i = 2 is the last source pixel. The middle pixel is thus an even
                // mix.
                f = double(i + 1) - double(s + 1) * up;
                f = f <= 0 ? 0 : f - std::floor(f);
            } else {
                s = S - 1;
                last = true;
            }
            taps[i] = {s, int64_t(std::lround(f * 1024)), last};
        }
        return taps;
    };
    const std::vector<AxisTap> cols = axis(Dw, Sw), rows = axis(Dh, Sh);
    const uint64_t n = Dw * channels;
    std::vector<int64_t> buffers[2] = {std::vector<int64_t>(n), std::vector<int64_t>(n)};
    int64_t held[2] = {-1, -1};
    const auto filterRow = [&](uint64_t row, std::vector<int64_t>& out) {
        const uint8_t* s = src + row * srcStride;
        // Once set, the right neighbour, which would lie beyond the row's end, is no longer read.
        bool past = false;
        for (uint64_t x = 0; x < Dw; ++x) {
            // From the first column at the last source pixel on, the row repeats that pixel.
            past = past || cols[x].last;
            const uint64_t base = cols[x].index * channels;
            for (uint64_t c = 0; c < channels; ++c) {
                // Pixels 100 and 200 with alpha 512 give 102400 + 51200 = 153600, which is 150 *
                // 1024.
                const int64_t p0 = s[base + c];
                out[x * channels + c] =
                    past ? p0 * 1024 : p0 * 1024 + (int64_t(s[base + channels + c]) - p0) * cols[x].alpha;
            }
        }
    };
    // Returns a reference into one of the two buffers. Destination rows ask for source rows in
    // ascending order, so fetching the bottom row replaces an older one and never the top row just
    // returned.
    const auto rowBuffer = [&](uint64_t row) -> const std::vector<int64_t>& {
        for (int k = 0; k < 2; ++k)
            if (held[k] == int64_t(row)) return buffers[k];
        // Replace the buffer that holds the older row.
        const int k = held[0] < held[1] ? 0 : 1;
        filterRow(row, buffers[k]);
        held[k] = int64_t(row);
        return buffers[k];
    };
    for (uint64_t y = 0; y < Dh; ++y) {
        const uint64_t sy = rows[y].index;
        const uint64_t sy1 = std::min(sy + 1, Sh - 1);
        const int64_t ay = rows[y].alpha;
        const std::vector<int64_t>& top = rowBuffer(sy);
        // With alpha 0 the lower row has no influence and is not filtered.
        const std::vector<int64_t>& bottom = ay != 0 ? rowBuffer(sy1) : top;
        uint8_t* d = dst + y * dstStride;
        for (uint64_t i = 0; i < n; ++i) {
            // Both passes together scale by 2^20, and adding 1 << 19, half of that, rounds to
            // nearest: 100.5 becomes 101.
            const int64_t v = ay != 0 ? (top[i] * 1024 + (bottom[i] - top[i]) * ay + (1 << 19)) >> 20
                                      : (top[i] * 1024 + (1 << 19)) >> 20;
            d[i] = uint8_t(std::clamp<int64_t>(v, 0, 255));
        }
    }
}

// Averages blocks of kx by ky source pixels. Both sizes must divide exactly, which the caller
// checks.
void areaWholeFactor(const uint8_t* src, uint64_t srcStride, uint64_t Sw, uint64_t Sh, uint8_t* dst, uint64_t dstStride,
                     uint64_t Dw, uint64_t Dh, uint64_t channels) {
    const uint64_t kx = Sw / Dw, ky = Sh / Dh;
    const double scale = 1.0 / double(kx * ky);
    for (uint64_t y = 0; y < Dh; ++y) {
        uint8_t* d = dst + y * dstStride;
        for (uint64_t x = 0; x < Dw; ++x)
            for (uint64_t c = 0; c < channels; ++c) {
                uint64_t sum = 0;
                for (uint64_t j = 0; j < ky; ++j) {
                    const uint8_t* s = src + (y * ky + j) * srcStride + x * kx * channels + c;
                    for (uint64_t i = 0; i < kx; ++i) sum += s[i * channels];
                }
                // Adding 0.5 before the cast rounds to nearest: a 2 by 2 block of 10, 11, 12 and
                // 14 sums to 47, averages 11.75 and gives 12.
                d[x * channels + c] = uint8_t(std::min(255.0, double(sum) * scale + 0.5));
            }
    }
}

// Averages with partial coverage for factors that are not whole. Each source row is read once,
// reduced horizontally into row and added to acc, which collects the destination row in progress.
// Both scales must be at least 1, so a source row touches at most two destination rows.
void areaShrink(const uint8_t* src, uint64_t srcStride, uint64_t Sw, uint64_t Sh, uint8_t* dst, uint64_t dstStride,
                uint64_t Dw, uint64_t Dh, uint64_t channels) {
    // Source column sx contributes the share w to destination column dx.
    struct Weight {
        uint64_t dx;
        uint64_t sx;
        float w;
    };
    const double scaleX = double(Sw) / double(Dw), scaleY = double(Sh) / double(Dh);
    // Covers both axes, so the vertical step only has to multiply by the covered part of a row.
    const double norm = 1.0 / (scaleX * scaleY);
    std::vector<Weight> table;
    for (uint64_t dx = 0; dx < Dw; ++dx) {
        const double u = double(dx) * scaleX;
        // v is the first pixel boundary after u, so pixel v - 1 contains the start. From 5 to 2
        // columns, dx = 0 covers pixels 0 and 1 fully and half of pixel 2; dx = 1 takes the other
        // half and pixels 3 and 4.
        const uint64_t v = uint64_t(u + 1);
        const double end = u + scaleX;
        const uint64_t whole = uint64_t(std::floor(end));
        if (v >= 1 && v - 1 < Sw) table.push_back({dx, v - 1, float((double(v) - u) * norm)});
        for (uint64_t s = v; s < whole && s < Sw; ++s) table.push_back({dx, s, float(norm)});
        const double rest = end - double(whole);
        // The threshold drops slivers that come from rounding, and the bound keeps the index
        // inside the row.
        if (rest > 0.001 && whole < Sw) table.push_back({dx, whole, float(rest * norm)});
    }
    const uint64_t n = Dw * channels;
    std::vector<float> row(n), acc(n, 0.0f);
    uint64_t dy = 0;
    const auto emit = [&] {
        if (dy >= Dh) return;
        uint8_t* d = dst + dy * dstStride;
        for (uint64_t i = 0; i < n; ++i) d[i] = uint8_t(std::clamp(int(acc[i] + 0.5f), 0, 255));
        ++dy;
    };
    for (uint64_t sy = 0; sy < Sh && dy < Dh; ++sy) {
        std::fill(row.begin(), row.end(), 0.0f);
        const uint8_t* s = src + sy * srcStride;
        for (const Weight& w : table)
            for (uint64_t c = 0; c < channels; ++c) row[w.dx * channels + c] += float(s[w.sx * channels + c]) * w.w;
        const double spanEnd = double(dy + 1) * scaleY;
        // How far this source row reaches past the current destination row. From 5 to 2 rows, d is
        // -1.5, -0.5 and 0.5 for the first three: two are added whole and the third is split in
        // half.
        const double d = double(sy + 1) - spanEnd;
        if (d < -0.001) {
            for (uint64_t i = 0; i < n; ++i) acc[i] += row[i];
        } else if (d <= 0.001) {
            for (uint64_t i = 0; i < n; ++i) acc[i] += row[i];
            // The row ends here within tolerance, so nothing carries over and the sum restarts
            // from zero.
            emit();
            std::fill(acc.begin(), acc.end(), 0.0f);
        } else {
            const float part = float(1 - d), next = float(d);
            for (uint64_t i = 0; i < n; ++i) acc[i] += row[i] * part;
            emit();
            // Assigned, not added: the rest of the split row starts the next sum. This has to
            // follow emit, which still reads the old one.
            for (uint64_t i = 0; i < n; ++i) acc[i] = row[i] * next;
        }
    }
    while (dy < Dh) emit();
}

}  // namespace

void resizeAreaU8(const uint8_t* src, uint64_t srcStride, uint64_t srcWidth, uint64_t srcHeight, uint8_t* dst,
                  uint64_t dstStride, uint64_t dstWidth, uint64_t dstHeight, uint64_t channels) {
    // Comes first because the branches below divide by the destination sizes. Afterwards 4x4 to
    // 2x2 takes the whole-factor path, 5x5 to 2x2 the weighted one, and 4x4 to 8x2 the enlarging
    // one.
    if (dstWidth == 0 || dstHeight == 0 || srcWidth == 0 || srcHeight == 0 || channels == 0) return;
    if (srcWidth < dstWidth || srcHeight < dstHeight)
        areaEnlarge(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, channels);
    else if (srcWidth % dstWidth == 0 && srcHeight % dstHeight == 0)
        areaWholeFactor(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, channels);
    else
        areaShrink(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, channels);
}
