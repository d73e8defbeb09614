/*
 * Takes one bilinear colour sample per keypoint from a reduced photo and stores it in that photo's
 * element type. sampleKeypointColors settles the output shape and the empty and one-pixel-wide
 * cases, then picks the samplePoints instance for the element type, which interpolates in double
 * and passes each value to storeSample. The output is a single row in point order, so point k owns
 * the elements from k * channels on and the parallel loop needs no locks.
 */
#include "algorithm/features/keypoint_colors.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "algorithm/features/keypoints.h"
#include "core/omp_toggle.h"

namespace {

// Integers are truncated toward zero, not rounded: 12.9 becomes 12. Samples pass through double,
// so 64-bit integers beyond 2^53 can lose their low bits.
template <class T>
T storeSample(double v) {
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return v;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        // Negative values go through int64 and wrap, so -1 becomes 2^64 - 1. From 2^63 on the top
        // bit is split off and added back, which keeps the converted part within the signed range.
        if (!(v >= 0)) return static_cast<uint64_t>(static_cast<int64_t>(v));
        if (v >= 9223372036854775808.0) return static_cast<uint64_t>(v - 9223372036854775808.0) + (uint64_t(1) << 63);
        return static_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return static_cast<int64_t>(v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // int64 holds the upper half of the uint32 range, which int32 could not, and lets negative
        // values wrap modulo 2^32.
        return static_cast<uint32_t>(static_cast<int64_t>(v));
    } else {
        // int8, uint8, int16, uint16 and int32 keep the low bits of the truncated 32-bit value.
        return static_cast<T>(static_cast<int32_t>(v));
    }
}

// Needs a width and height of at least 2, because the clamps subtract 2, and colors already shaped
// for the points.
template <class T>
void samplePoints(const any_image& reduced, int32_t divisor, const Keypoints& set, any_image& colors) {
    const uint64_t n = set.points.size();
    const uint64_t channels = reduced.channels;
    const int64_t w = static_cast<int64_t>(reduced.width), h = static_cast<int64_t>(reduced.height);
    const float d = static_cast<float>(divisor);
    T* out = static_cast<T*>(colors.data);
    const int threads = OMPToggle::use_omp_ ? omp_get_max_threads() : 1;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        const KeypointRecord& p = set.points[static_cast<size_t>(k)];
        const float fx = p.x / d, fy = p.y / d;
        // Non-finite positions have no pixel; they take the first cell.
        int64_t ix = std::isfinite(fx) ? static_cast<int64_t>(fx) : 0;
        int64_t iy = std::isfinite(fy) ? static_cast<int64_t>(fy) : 0;
        if (ix < 0) ix = 0;
        // Stopping at w - 2 keeps p10 inside the row. With w = 10 and fx = 9.5, ix is 8 and tx
        // 1.5, so the line through the last two columns is extended beyond them.
        if (ix > w - 2) ix = w - 2;
        if (iy < 0) iy = 0;
        if (iy > h - 2) iy = h - 2;
        const double tx = double(fx) - double(ix), ty = double(fy) - double(iy);
        const T* p00 = static_cast<const T*>(reduced.rowAddress(static_cast<uint64_t>(iy))) + ix * channels;
        const T* p10 = p00 + channels;
        const T* p01 = static_cast<const T*>(reduced.rowAddress(static_cast<uint64_t>(iy + 1))) + ix * channels;
        const T* p11 = p01 + channels;
        for (uint64_t ch = 0; ch < channels; ++ch) {
            // The four weights add up to 1. A point at x = 10 with divisor 4 has fx = 2.5, so
            // columns 2 and 3 count half each.
            const double v = double(p00[ch]) * (1 - tx) * (1 - ty) + double(p10[ch]) * tx * (1 - ty) +
                             double(p01[ch]) * (1 - tx) * ty + double(p11[ch]) * tx * ty;
            out[static_cast<uint64_t>(k) * channels + ch] = storeSample<T>(v);
        }
    }
}

}  // namespace

void sampleKeypointColors(const any_image& reduced, int32_t divisor, const Keypoints& set, any_image& colors) {
    if (reduced.width * reduced.height * reduced.channels * reduced.elem_size == 0) {
        resetImage(colors);
        return;
    }
    const uint64_t n = set.points.size();
    // A buffer that already has the right shape is kept and overwritten.
    if (!(colors.width == n && colors.height == 1 && colors.channels == reduced.channels && colors.type == reduced.type))
        colors.create(n, 1, reduced.channels, reduced.type);
    colors.setLayout(reduced.layout());
    // The interpolation cell needs a right and a lower neighbour.
    if (n == 0) return;
    if (reduced.width < 2 || reduced.height < 2) {
        // Too small to interpolate in: the nearest (only) pixel row or column stands for every point.
        any_image widened(std::max<uint64_t>(2, reduced.width), std::max<uint64_t>(2, reduced.height), reduced.channels,
                          reduced.type);
        const uint64_t px = reduced.channels * reduced.elem_size;
        for (uint64_t y = 0; y < widened.height; ++y)
            for (uint64_t x = 0; x < widened.width; ++x)
                std::memcpy(static_cast<uint8_t*>(widened.rowAddress(y)) + x * px,
                            static_cast<const uint8_t*>(reduced.rowAddress(std::min(y, reduced.height - 1))) +
                                std::min(x, reduced.width - 1) * px,
                            px);
        widened.setLayout(reduced.layout());
        sampleKeypointColors(widened, divisor, set, colors);
        return;
    }
    switch (reduced.type) {
        case DT_INT8: samplePoints<int8_t>(reduced, divisor, set, colors); break;
        case DT_UINT8: samplePoints<uint8_t>(reduced, divisor, set, colors); break;
        case DT_INT16: samplePoints<int16_t>(reduced, divisor, set, colors); break;
        case DT_UINT16: samplePoints<uint16_t>(reduced, divisor, set, colors); break;
        case DT_INT32: samplePoints<int32_t>(reduced, divisor, set, colors); break;
        case DT_UINT32: samplePoints<uint32_t>(reduced, divisor, set, colors); break;
        case DT_FLOAT32: samplePoints<float>(reduced, divisor, set, colors); break;
        case DT_INT64: samplePoints<int64_t>(reduced, divisor, set, colors); break;
        case DT_UINT64: samplePoints<uint64_t>(reduced, divisor, set, colors); break;
        case DT_FLOAT64: samplePoints<double>(reduced, divisor, set, colors); break;
        default: throwUnsupportedDataType(reduced.type);
    }
}
