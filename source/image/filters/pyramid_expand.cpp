/*
 * Builds the next finer pyramid level in two passes over rows. expandLevel allocates the result,
 * expandRow fills its even rows from the source rows, and averageRows then derives the odd rows
 * from the finished even ones without going back to the source. The row pass clears pixels that
 * hold no data, so the second pass can add such a neighbour without changing the sum.
 * expandLevelPlain runs the same two passes inline with halfSum and no alpha, and the untyped
 * overload picks the typed member by element type.
 */
#include "image/filters/pyramid_expand.h"

#include <limits>
#include <new>

#include "image/kernels/kernel_dispatch.h"

namespace {

// There is no primary definition, so an element type without an entry fails to compile in
// pairMean. Integer entries hold the sum of two extreme samples: 65535 + 65535 = 131070 for
// uint16.
template <class T> struct PairSum;
template <> struct PairSum<uint8_t> { using type = uint32_t; };
template <> struct PairSum<int16_t> { using type = int32_t; };
template <> struct PairSum<uint16_t> { using type = uint32_t; };
template <> struct PairSum<int32_t> { using type = int64_t; };
template <> struct PairSum<uint32_t> { using type = uint64_t; };
template <> struct PairSum<float> { using type = float; };
template <> struct PairSum<int64_t> { using type = __int128; };
template <> struct PairSum<uint64_t> { using type = unsigned __int128; };
template <> struct PairSum<double> { using type = double; };

// A pixel holds data when its alpha is set (floating types: unequal to 0, NaN included).
using image_kernels::isSet;

// (a + b) / n in the sum type, stored in T; integer quotients truncate toward zero and saturate.
template <class T> inline T pairMean(T a, T b, int n) {
    using S = typename PairSum<T>::type;
    if constexpr (std::is_floating_point_v<T>) {
        return T((S(a) + S(b)) / S(n));
    } else {
        // Both samples enter the sum whatever n is, so n = 1 returns the valid sample only if the
        // other one is 0. For uint8, 200 and 100 give 150 with n = 2, but 300, stored as 255, with
        // n = 1.
        const S q = (S(a) + S(b)) / S(n);
        if (q > S(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (q < S(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
        return T(q);
    }
}

template <class T> typed_image<T> allocateExpansion(const any_image& source, uint64_t& W, uint64_t& H) {
    const uint64_t w = source.width, h = source.height, nc = source.channels;
    // The origin terms cancel, leaving 2w - 1: origin 4 and w = 3 give 14 - 1 - 8 = 5.
    W = uint64_t(2 * (source.origin_x + int64_t(w)) - 1 - 2 * source.origin_x);
    H = uint64_t(2 * (source.origin_y + int64_t(h)) - 1 - 2 * source.origin_y);
    // The zero tests come first because the divisions need nc and W to be non-zero. Dividing the
    // 64-bit limit detects a byte count that would overflow without forming the product.
    if (w == 0 || h == 0 || nc == 0 || (std::numeric_limits<uint64_t>::max() / sizeof(T) / nc) / W < H)
        throw std::bad_alloc();
    typed_image<T> result(W, H, nc);
    result.origin_x = 2 * source.origin_x;
    result.origin_y = 2 * source.origin_y;
    return result;
}

template <class T> inline T halfSum(T a, T b) {
    if constexpr (std::is_same_v<T, float>)
        return (a + b) * 0.5f;
    else
        return pairMean(a, b, 2);
}

}  // namespace

// `a` advances only after an odd column: for width 5 it stands on source pixels 0, 0, 1, 1, 2. An
// odd width ends on an even column, which keeps `b` inside the source row. At least one channel is
// required, as alpha sits at channels - 1.
template <class T> void expandRow(const T* source, T* result, uint64_t width, uint64_t channels) {
    const uint64_t alpha = channels - 1;
    const T* a = source;
    for (uint64_t X = 0; X < width; ++X) {
        T* out = result + X * channels;
        if (X % 2 == 0) {
            if (isSet(a[alpha])) {
                for (uint64_t c = 0; c < alpha; ++c) out[c] = a[c];
                out[alpha] = T(255);
            } else {
                // Colours are cleared together with alpha because averageRows adds both neighbours
                // even where only one holds data.
                for (uint64_t c = 0; c < channels; ++c) out[c] = T(0);
            }
        } else {
            const T* b = a + channels;
            const int n = int(isSet(a[alpha])) + int(isSet(b[alpha]));
            if (n == 0) {
                for (uint64_t c = 0; c < channels; ++c) out[c] = T(0);
            } else {
                for (uint64_t c = 0; c < alpha; ++c) out[c] = pairMean(a[c], b[c], n);
                out[alpha] = T(255);
            }
            a = b;
        }
    }
}

// A centre pixel weighs its two rows equally, not its valid coarse corners: with a single valid 10
// above and 20, 20 below, the row means 10 and 20 give 15, not 50 / 3.
template <class T>
void averageRows(T* result, const T* above, const T* below, uint64_t width, uint64_t channels) {
    const uint64_t alpha = channels - 1;
    for (uint64_t X = 0; X < width; ++X) {
        const T* u = above + X * channels;
        const T* d = below + X * channels;
        T* out = result + X * channels;
        const int n = int(isSet(u[alpha])) + int(isSet(d[alpha]));
        if (n == 0) {
            for (uint64_t c = 0; c < channels; ++c) out[c] = T(0);
        } else {
            for (uint64_t c = 0; c < alpha; ++c) out[c] = pairMean(u[c], d[c], n);
            out[alpha] = T(255);
        }
    }
}

template <class T> typed_image<T> expandLevel(const any_image& source) {
    const typed_image<T> src(source);
    uint64_t W, H;
    typed_image<T> result = allocateExpansion<T>(src, W, H);
    const uint64_t nc = src.channels;
    // Even rows first: odd rows are formed from finished even rows, odd columns included.
    for (uint64_t j = 0; j < src.height; ++j) expandRow(src.row(j), result.row(2 * j), W, nc);
    // A source of height 1 has no odd result rows, so this loop does not run.
    for (uint64_t j = 0; j + 1 < src.height; ++j)
        averageRows(result.row(2 * j + 1), result.row(2 * j), result.row(2 * j + 2), W, nc);
    return result;
}

template <class T> typed_image<T> expandLevelPlain(const any_image& source) {
    const typed_image<T> src(source);
    uint64_t W, H;
    typed_image<T> result = allocateExpansion<T>(src, W, H);
    const uint64_t nc = src.channels;
    for (uint64_t j = 0; j < src.height; ++j) {
        const T* in = src.row(j);
        T* out = result.row(2 * j);
        for (uint64_t X = 0; X < W; ++X)
            for (uint64_t c = 0; c < nc; ++c) {
                const uint64_t i = X / 2;
                // The odd W keeps i + 1 inside the row: for w = 3 the last odd column is 3 and
                // reads pixels 1 and 2.
                out[X * nc + c] = X % 2 == 0 ? in[i * nc + c] : halfSum(in[i * nc + c], in[(i + 1) * nc + c]);
            }
    }
    for (uint64_t j = 0; j + 1 < src.height; ++j) {
        const T* up = result.row(2 * j);
        const T* down = result.row(2 * j + 2);
        T* out = result.row(2 * j + 1);
        // Integer centre samples are truncated twice: rows 0, 1 and 1, 2 give 0 and 1, then 0,
        // although the four samples average 1.
        for (uint64_t i = 0; i < W * nc; ++i) out[i] = halfSum(up[i], down[i]);
    }
    return result;
}

any_image expandLevel(const any_image& source) {
    // Has to precede the dispatch, since allocateExpansion answers a zero size with
    // std::bad_alloc.
    if (source.empty())
        return source;
    switch (source.type) {
    case DT_UINT8: return expandLevel<uint8_t>(source);
    case DT_INT16: return expandLevel<int16_t>(source);
    case DT_UINT16: return expandLevel<uint16_t>(source);
    case DT_INT32: return expandLevel<int32_t>(source);
    case DT_UINT32: return expandLevel<uint32_t>(source);
    case DT_FLOAT32: return expandLevel<float>(source);
    case DT_INT64: return expandLevel<int64_t>(source);
    case DT_UINT64: return expandLevel<uint64_t>(source);
    case DT_FLOAT64: return expandLevel<double>(source);
    default: throwUnsupportedDataType(source.type);
    }
}

// The template bodies are in this file, so other files can link only to the listed types. A new
// type also needs a PairSum entry and a case in the untyped expandLevel.
#define CORVANTIS_INSTANTIATE_EXPAND(T)                                                                      \
    template void expandRow<T>(const T*, T*, uint64_t, uint64_t);                                           \
    template void averageRows<T>(T*, const T*, const T*, uint64_t, uint64_t);                               \
    template typed_image<T> expandLevel<T>(const any_image&);

CORVANTIS_INSTANTIATE_EXPAND(uint8_t)
CORVANTIS_INSTANTIATE_EXPAND(int16_t)
CORVANTIS_INSTANTIATE_EXPAND(uint16_t)
CORVANTIS_INSTANTIATE_EXPAND(int32_t)
CORVANTIS_INSTANTIATE_EXPAND(uint32_t)
CORVANTIS_INSTANTIATE_EXPAND(float)
CORVANTIS_INSTANTIATE_EXPAND(int64_t)
CORVANTIS_INSTANTIATE_EXPAND(uint64_t)
CORVANTIS_INSTANTIATE_EXPAND(double)

template typed_image<int16_t> expandLevelPlain<int16_t>(const any_image&);
template typed_image<int32_t> expandLevelPlain<int32_t>(const any_image&);
template typed_image<float> expandLevelPlain<float>(const any_image&);

#undef CORVANTIS_INSTANTIATE_EXPAND
