/*
 * Subtracts or adds an expanded coarse tile from or to a fine tile placed on the same integer
 * grid. Subtraction expands the whole coarse tile first and hands it to the overlap loop; addition
 * keeps only three expanded rows and merges each as soon as it is complete. The two routes undo
 * each other for integers only while expandLevel yields the same samples as expandRow and
 * averageRows.
 */
#include "image/filters/laplacian_bands.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "image/kernels/kernel_dispatch.h"
#include "image/filters/pyramid_expand.h"

namespace {

// A pixel holds data when its alpha is set (floating types: unequal to 0, NaN included).
using image_kernels::isSet;

// Modular sums and differences: unsigned arithmetic of the same width wraps without undefined behaviour.
template <class T> inline T wrapAdd(T a, T b) {
    // Floating sums are rounded, so only the integer branch can be undone exactly. For int16,
    // 32767 + 1 becomes 32768 in unsigned arithmetic and returns as -32768.
    if constexpr (std::is_floating_point_v<T>)
        return a + b;
    else
        return T(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b));
}
template <class T> inline T wrapSubtract(T a, T b) {
    // For uint8, 3 - 5 wraps to 254, and wrapAdd(254, 5) gives 259, which narrows back to 3.
    if constexpr (std::is_floating_point_v<T>)
        return a - b;
    else
        return T(std::make_unsigned_t<T>(a) - std::make_unsigned_t<T>(b));
}

// Half-open range of grid coordinates; an end at or before first counts as empty.
struct Span {
    int64_t first;
    int64_t end;
    bool empty() const { return end <= first; }
};

// a's range clamped into b's.
Span clampInto(int64_t aBegin, int64_t aEnd, int64_t bBegin, int64_t bEnd) {
    // [5, 15) against [10, 20) gives [10, 15). Disjoint ranges collapse onto an edge of b: [0, 4)
    // against [10, 20) gives [10, 10), which is empty.
    return {std::min(std::max(aBegin, bBegin), bEnd), std::min(std::max(aEnd, bBegin), bEnd)};
}

// Applies op in place to the samples of a that b covers. With CheckData the last channel acts as a
// mask and is left alone, so a one-channel tile does not change; without it the last channel is
// combined like the others.
template <class T, bool CheckData, class Op> void overlapOp(any_image& aImage, const any_image& bImage, Op op) {
    typed_image<T> a(aImage);
    const typed_image<T> b(bImage);
    if (a.channels != b.channels || a.empty() || b.empty())
        return;
    // The overlap is found in grid coordinates, which may be negative; each tile's own origin is
    // subtracted later to get its row and column indices.
    const Span rows = clampInto(a.origin_y, a.origin_y + int64_t(a.height), b.origin_y,
                                b.origin_y + int64_t(b.height));
    const Span cols = clampInto(a.origin_x, a.origin_x + int64_t(a.width), b.origin_x,
                                b.origin_x + int64_t(b.width));
    if (rows.empty() || cols.empty())
        return;
    const uint64_t nc = a.channels;
    const uint64_t alpha = nc - 1;
    for (int64_t y = rows.first; y < rows.end; ++y) {
        T* pa = a.row(uint64_t(y - a.origin_y));
        const T* pb = b.row(uint64_t(y - b.origin_y));
        for (int64_t x = cols.first; x < cols.end; ++x) {
            T* sa = pa + uint64_t(x - a.origin_x) * nc;
            const T* sb = pb + uint64_t(x - b.origin_x) * nc;
            if constexpr (CheckData) {
                if (!isSet(sa[alpha]) || !isSet(sb[alpha]))
                    continue;
                for (uint64_t c = 0; c < alpha; ++c) sa[c] = op(sa[c], sb[c]);
            } else {
                for (uint64_t c = 0; c < nc; ++c) sa[c] = op(sa[c], sb[c]);
            }
        }
    }
}

}  // namespace

template <class T> void subtractOverlap(any_image& a, const any_image& b) {
    overlapOp<T, true>(a, b, wrapSubtract<T>);
}

template <class T> void addOverlap(any_image& a, const any_image& b) {
    overlapOp<T, true>(a, b, wrapAdd<T>);
}

template <class T> void subtractOverlapPlain(any_image& a, const any_image& b) {
    overlapOp<T, false>(a, b, wrapSubtract<T>);
}

// Clipping, channel count and validity are left to subtractOverlap, so the expansion may reach
// beyond the fine tile.
template <class T> void subtractExpanded(any_image& fine, const any_image& coarse) {
    if (fine.empty() || coarse.empty())
        return;
    const typed_image<T> check(fine);  // refuses a fine tile of another type before any work
    const typed_image<T> expanded = expandLevel<T>(coarse);
    subtractOverlap<T>(fine, expanded);
}

template <class T> void addRowAt(any_image& tile, const T* row, int64_t x, int64_t y, int64_t count) {
    typed_image<T> t(tile);
    if (t.empty())
        return;
    // Rows outside the tile are dropped here, which lets addExpanded pass each expanded row
    // without clipping it.
    if (y < t.origin_y || y >= t.origin_y + int64_t(t.height))
        return;
    if (t.origin_x >= x + count || x >= t.origin_x + int64_t(t.width))
        return;
    const uint64_t nc = t.channels;
    // A lone channel would be the alpha itself, leaving no colour to add.
    if (nc <= 1)
        return;
    const uint64_t alpha = nc - 1;
    // A row of 5 pixels at x = 4 meeting a tile that starts at column 6 and is 10 wide covers
    // columns 6 to 8, so reading starts at the row's pixel 2 and writing at the tile's pixel 0.
    const int64_t first = std::max(x, t.origin_x);
    const int64_t end = std::min(x + count, t.origin_x + int64_t(t.width));
    T* out = t.row(uint64_t(y - t.origin_y));
    for (int64_t gx = first; gx < end; ++gx) {
        T* s = out + uint64_t(gx - t.origin_x) * nc;
        const T* r = row + uint64_t(gx - x) * nc;
        if (!isSet(s[alpha]) || !isSet(r[alpha]))
            continue;
        for (uint64_t c = 0; c < alpha; ++c) s[c] = wrapAdd(s[c], r[c]);
    }
}

template <class T> void addExpanded(any_image& fine, const any_image& coarseImage) {
    const typed_image<T> coarse(coarseImage);
    const typed_image<T> check(fine);
    if (fine.channels != coarse.channels || coarse.empty())
        return;
    const uint64_t nc = coarse.channels;
    // The origin cancels out, leaving 2 width - 1. A coarse tile at column 3 with width 4 gives 2
    // * 7 - 1 - 6 = 7 fine columns, 6 to 12.
    const uint64_t W = uint64_t(2 * (coarse.origin_x + int64_t(coarse.width)) - 1 - 2 * coarse.origin_x);
    const int64_t gx = 2 * coarse.origin_x;
    const int64_t gy = 2 * coarse.origin_y;
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing;
    // past it, the byte size of three rows fits in 64 bits.
    if (W > std::numeric_limits<uint64_t>::max() / 3 / nc / sizeof(T))
        throw std::bad_array_new_length();
    // Three expanded rows: the last even row, the odd row and the next even row.
    std::vector<T> scratch(3 * W * nc);
    T* P = scratch.data();
    T* Q = P + W * nc;
    T* R = Q + W * nc;
    // The first even row has no odd row above it, so it is added before the loop; a coarse tile of
    // height 1 yields this row alone.
    expandRow(coarse.row(0), P, W, nc);
    addRowAt<T>(fine, P, gx, gy, int64_t(W));
    // Step k adds fine rows 2k - 1 and 2k, counted from gy. Height 3 therefore gives rows 0 to 4,
    // that is 2 * 3 - 1 rows.
    for (uint64_t k = 1; k < coarse.height; ++k) {
        expandRow(coarse.row(k), R, W, nc);
        // The odd row needs both even neighbours, so R has to be expanded first and P must still
        // hold the previous even row.
        averageRows(Q, P, R, W, nc);
        addRowAt<T>(fine, Q, gx, gy + 2 * int64_t(k) - 1, int64_t(W));
        addRowAt<T>(fine, R, gx, gy + 2 * int64_t(k), int64_t(W));
        // The row just expanded becomes the upper neighbour of the next step, and the old upper
        // buffer is overwritten there; no samples are copied.
        std::swap(P, R);
    }
}

// The template bodies are visible only in this source file, so callers elsewhere can link only
// against the element types instantiated below. Supporting another type means adding a line to the
// matching list.
#define CORVANTIS_INSTANTIATE_SUBTRACT(T)                                  \
    template void subtractExpanded<T>(any_image&, const any_image&);        \
    template void subtractOverlap<T>(any_image&, const any_image&);
#define CORVANTIS_INSTANTIATE_ADD(T)                                        \
    template void addExpanded<T>(any_image&, const any_image&);              \
    template void addRowAt<T>(any_image&, const T*, int64_t, int64_t, int64_t);
#define CORVANTIS_INSTANTIATE_UNUSED(T)                                     \
    template void addOverlap<T>(any_image&, const any_image&);               \
    template void subtractOverlapPlain<T>(any_image&, const any_image&);

CORVANTIS_INSTANTIATE_SUBTRACT(int16_t)
CORVANTIS_INSTANTIATE_SUBTRACT(int32_t)
CORVANTIS_INSTANTIATE_SUBTRACT(int64_t)
CORVANTIS_INSTANTIATE_SUBTRACT(float)
CORVANTIS_INSTANTIATE_SUBTRACT(double)
CORVANTIS_INSTANTIATE_SUBTRACT(uint8_t)
CORVANTIS_INSTANTIATE_ADD(int16_t)
CORVANTIS_INSTANTIATE_ADD(int32_t)
CORVANTIS_INSTANTIATE_ADD(int64_t)
CORVANTIS_INSTANTIATE_ADD(float)
CORVANTIS_INSTANTIATE_ADD(double)
CORVANTIS_INSTANTIATE_UNUSED(int16_t)
CORVANTIS_INSTANTIATE_UNUSED(int32_t)
CORVANTIS_INSTANTIATE_UNUSED(float)

#undef CORVANTIS_INSTANTIATE_SUBTRACT
#undef CORVANTIS_INSTANTIATE_ADD
#undef CORVANTIS_INSTANTIATE_UNUSED
