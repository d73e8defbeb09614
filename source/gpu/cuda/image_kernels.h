#pragma once

// The arithmetic of the CUDA image kernels, one thread (or one phase of a block) at a time. The device
// modules call these from their __global__ kernels; the host build compiles the same functions, so the
// kernels' sums, truncations and border rules are tested without a GPU. Sums use fmaf exactly where the
// device code fuses, and nothing else may be contracted.

#include <cstdint>

#ifdef __CUDACC__
#define CORVANTIS_HD __host__ __device__
#else
#include <cmath>
#define CORVANTIS_HD
#endif

namespace gpu::kernels {

// Launch shapes shared by the kernels and their launchers.
constexpr int kImageBlockX = 32;
constexpr int kImageBlockY = 16;
constexpr int kRowBlockX = 32;
constexpr int kRowBlockY = 8;
constexpr int kRowTile = 192;  // left halo of 32, four patches of 32, right halo of 32
constexpr int kColumnBlockX = 16;
constexpr int kColumnBlockY = 16;
constexpr int kColumnTileRows = 128;  // up to (4 + 2 * 2) * 16 rows

template <class T>
struct PixelRange {
    static constexpr bool normalised = true;
};
template <>
struct PixelRange<float> {
    static constexpr bool normalised = false;
};

template <class T>
CORVANTIS_HD inline float largest();
template <>
CORVANTIS_HD inline float largest<signed char>() { return 127.0f; }
template <>
CORVANTIS_HD inline float largest<short>() { return 32767.0f; }
template <>
CORVANTIS_HD inline float largest<int>() { return 2147483647.0f; }
template <>
CORVANTIS_HD inline float largest<unsigned char>() { return 255.0f; }
template <>
CORVANTIS_HD inline float largest<unsigned short>() { return 65535.0f; }
template <>
CORVANTIS_HD inline float largest<unsigned int>() { return 4294967295.0f; }

template <class T>
CORVANTIS_HD inline float normalise(T value) {
    if constexpr (PixelRange<T>::normalised)
        return float(value) / largest<T>();
    else
        return value;
}

// Float to integer toward zero, saturating as the device's conversion does (NaN gives 0), so that the host
// build has no undefined conversions.
CORVANTIS_HD inline int32_t truncateSigned(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    return int32_t(v);
}

CORVANTIS_HD inline uint32_t truncateUnsigned(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return 4294967295u;
    return uint32_t(v);
}

// Truncated to 32 bits (signed or not as T), then to T's width by dropping the high bits; floats unchanged.
template <class T>
CORVANTIS_HD inline T truncateTo(float v) {
    if constexpr (!PixelRange<T>::normalised)
        return v;
    else if constexpr (T(-1) < T(0))
        return T(truncateSigned(v));
    else
        return T(truncateUnsigned(v));
}

template <class T>
CORVANTIS_HD inline void rgbToGrayPixel(const T* source, int sourcePitch, float* destination, int destinationPitch,
                                        int width, int height, int channels, int red, int green, int blue, int x,
                                        int y) {
    if (x >= width || y >= height) return;
    const T* pixel = source + int64_t(y) * sourcePitch + int64_t(x) * channels;
    float sum = float(pixel[green]) * 0.587f;
    sum = fmaf(float(pixel[red]), 0.299f, sum);
    sum = fmaf(float(pixel[blue]), 0.114f, sum);
    destination[int64_t(y) * destinationPitch + x] = normalise<T>(truncateTo<T>(sum));
}

template <class T>
CORVANTIS_HD inline void singleToGrayPixel(const T* source, int64_t sourcePitch, float* destination,
                                           int64_t destinationPitch, uint64_t width, uint64_t height, int channels,
                                           int channel, int x, int y) {
    if (uint64_t(int64_t(x)) >= width || uint64_t(int64_t(y)) >= height) return;
    destination[int64_t(y) * destinationPitch + x] =
        normalise<T>(source[int64_t(y) * sourcePitch + int64_t(x) * channels + channel]);
}

// Mean of the factor x factor block of every channel: column offset outer, row offset inner.
template <class T>
CORVANTIS_HD inline void downscalePixel(const T* source, int sourcePitch, T* destination, int destinationPitch,
                                        int width, int height, int channels, int factor, int x, int y) {
    if (x >= width || y >= height) return;
    const float area = float(factor * factor);
    for (int c = 0; c < channels; ++c) {
        float sum = 0.0f;
        for (int dx = 0; dx < factor; ++dx)
            for (int dy = 0; dy < factor; ++dy)
                sum += float(source[int64_t(y * factor + dy) * sourcePitch + int64_t(x * factor + dx) * channels + c]);
        destination[int64_t(y) * destinationPitch + int64_t(x) * channels + c] = truncateTo<T>(sum / area);
    }
}

// Width and height are the destination's.
CORVANTIS_HD inline void downsamplePixel(const float* source, int64_t sourcePitch, float* destination,
                                         int64_t destinationPitch, uint64_t width, uint64_t height, int factor, int x,
                                         int y) {
    if (uint64_t(int64_t(x)) >= width || uint64_t(int64_t(y)) >= height) return;
    destination[int64_t(y) * destinationPitch + x] =
        source[int64_t(y) * factor * sourcePitch + int64_t(x) * factor];
}

// One source pixel writes the up to four destination pixels it spans; width and height are the source's.
CORVANTIS_HD inline void upsamplePixel(const float* source, int64_t sourcePitch, float* destination,
                                       int64_t destinationPitch, uint64_t width, uint64_t height, int x, int y) {
    if (uint64_t(int64_t(x)) >= width || uint64_t(int64_t(y)) >= height) return;
    const bool right = uint64_t(int64_t(x) + 1) < width;
    const bool down = uint64_t(int64_t(y) + 1) < height;
    const float* s = source + int64_t(y) * sourcePitch + x;
    float* d = destination + int64_t(2 * y) * destinationPitch + 2 * int64_t(x);
    const float s00 = s[0];
    d[0] = s00;
    if (right) d[1] = (s00 + s[1]) * 0.5f;
    if (down) d[destinationPitch] = (s00 + s[sourcePitch]) * 0.5f;
    if (right && down) d[destinationPitch + 1] = (((s00 + s[1]) + s[sourcePitch]) + s[sourcePitch + 1]) * 0.25f;
}

// Row pass, first phase: thread (tx, ty) of block (bx, by) loads its six tile samples and, in the first
// block row, its share of the taps. Columns are clamped only where a block can reach past the image.
template <int K>
CORVANTIS_HD inline void rowFilterLoad(const float* source, int sourcePitch, int width, int height, const float* taps,
                                       float (*tile)[kRowTile], float* sharedTaps, int bx, int by, int blocksAcross,
                                       int tx, int ty) {
    const int y = by * kRowBlockY + ty < height ? by * kRowBlockY + ty : height - 1;
    const int first = bx * 128 - 32 + tx;
    const float* row = source + int64_t(y) * sourcePitch;
    tile[ty][tx] = row[bx == 0 && first < 0 ? 0 : first];
    const bool clamp = bx + 2 >= blocksAcross;
    for (int i = 1; i < 6; ++i) {
        const int column = first + 32 * i;
        tile[ty][tx + 32 * i] = row[clamp && column > width - 1 ? width - 1 : column];
    }
    if (ty == 0)
        for (int k = tx; k < K; k += kRowBlockX) sharedTaps[k] = taps[k];
}

// Row pass, second phase (after the block's barrier): four outputs 32 columns apart.
template <int K>
CORVANTIS_HD inline void rowFilterStore(const float (*tile)[kRowTile], const float* sharedTaps, float* destination,
                                        int destinationPitch, int width, int height, int anchor, int bx, int by, int tx,
                                        int ty) {
    const int y = by * kRowBlockY + ty < height ? by * kRowBlockY + ty : height - 1;
    for (int j = 0; j < 4; ++j) {
        const int x = bx * 128 + tx + 32 * j;
        if (x >= width) continue;
        const float* at = tile[ty] + 32 + tx + 32 * j - anchor;
        float sum = 0.0f;
        for (int k = 0; k < K; ++k) sum = fmaf(at[k], sharedTaps[k], sum);
        destination[int64_t(y) * destinationPitch + x] = sum;
    }
}

template <int K>
CORVANTIS_HD constexpr int columnHalo() {
    return K <= 16 ? 1 : 2;
}

// Column pass, first phase: (4 + 2 H) tile rows per thread column.
template <int K>
CORVANTIS_HD inline void columnFilterLoad(const float* source, int sourcePitch, int width, int height,
                                          const float* taps, float (*tile)[kColumnBlockX], float* sharedTaps, int bx,
                                          int by, int blocksDown, int tx, int ty) {
    constexpr int halo = columnHalo<K>();
    const int x = bx * kColumnBlockX + tx < width ? bx * kColumnBlockX + tx : width - 1;
    const int first = by * 64 - 16 * halo + ty;
    const bool clamp = by + 2 >= blocksDown;
    for (int i = 0; i < 4 + 2 * halo; ++i) {
        int row = first + 16 * i;
        if (i < halo) {
            if (by == 0 && row < 0) row = 0;
        } else if (clamp && row > height - 1) {
            row = height - 1;
        }
        tile[ty + 16 * i][tx] = source[int64_t(row) * sourcePitch + x];
    }
    if (ty == 0)
        for (int k = tx; k < K; k += kColumnBlockX) sharedTaps[k] = taps[k];
}

template <int K>
CORVANTIS_HD inline void columnFilterStore(const float (*tile)[kColumnBlockX], const float* sharedTaps,
                                           float* destination, int destinationPitch, int width, int height, int anchor,
                                           int bx, int by, int tx, int ty) {
    constexpr int halo = columnHalo<K>();
    const int x = bx * kColumnBlockX + tx < width ? bx * kColumnBlockX + tx : width - 1;
    for (int j = 0; j < 4; ++j) {
        const int y = by * 64 + ty + 16 * j;
        if (y >= height) continue;
        const int base = 16 * halo + ty + 16 * j - anchor;
        float sum = 0.0f;
        for (int k = 0; k < K; ++k) sum = fmaf(tile[base + k][tx], sharedTaps[k], sum);
        destination[int64_t(y) * destinationPitch + x] = sum;
    }
}

template <class T>
CORVANTIS_HD inline void fillElement(T* data, T value, int start, int count, int thread) {
    const int index = start + thread;
    if (index < count) data[index] = value;
}

}  // namespace gpu::kernels
