/*
 * Fills holes in place by recursion: a level builds a half-size copy from its valid pixels, has
 * the same function fill that copy, then interpolates its own holes from it. The recursive call
 * has to sit between the two passes, since the second reads what the call wrote. weightedFill,
 * behind the first two public operations, weighs pixels and goes down to 1 x 1. levelFill, behind
 * pullPushFillLevels, takes plain means, can stop earlier and leaves a hole open where its coarse
 * support is incomplete. The untyped members dispatch to the templates.
 */
#include "image/kernels/pull_push.h"

#include <omp.h>

#include <stdexcept>
#include <type_traits>

#include "core/omp_toggle.h"
#include "image/kernels/kernel_dispatch.h"

using image_kernels::isSet;
using image_kernels::toDouble;
using image_kernels::truncateTo;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Weighted pull-push down to 1 x 1.

// Half and float form their weight-times-sample products in single precision, the other types in double.
template <class T> using Product = std::conditional_t<std::is_same_v<T, half> || std::is_same_v<T, float>, float, double>;

template <class T> inline Product<T> asProduct(T v) {
    if constexpr (std::is_same_v<T, half>)
        return float(v);
    else
        return Product<T>(v);
}

// Masked selects where weights come from: the separate mask, read at maskStride bytes per row, or
// the image's last channel. The choice is made at compile time, and the mask pointer is null in
// the unmasked case.
template <class T, bool Masked>
void weightedFill(typed_image<T>& image, const uint8_t* mask, uint64_t maskStride) {
    const uint64_t W = image.width, H = image.height, c = image.channels;
    if (image.empty() || (W <= 1 && H <= 1))
        return;
    // Without a mask the last channel holds weights and is not filled, so a one-channel image has
    // nothing to do.
    const uint64_t values = Masked ? c : c - 1;
    if (values == 0)
        return;
    // Rounding up keeps an odd last column or row. Any size above 1 shrinks, so the recursion
    // ends: 5 goes to 3, 2, 1.
    const uint64_t Wc = (W + 1) / 2, Hc = (H + 1) / 2;
    typed_image<T> coarse(Wc, Hc, c);
    typed_image<uint8_t> coarseMask;
    if constexpr (Masked)
        coarseMask = typed_image<uint8_t>(Wc, Hc, 1);

    auto weightAt = [&](uint64_t x, uint64_t y) -> Product<T> {
        if constexpr (Masked)
            return Product<T>(mask[y * maskStride + x]);
        else
            return asProduct(image.row(y)[x * c + c - 1]);
    };

#pragma omp parallel for schedule(static) num_threads(image_kernels::teamSize())
    for (int64_t yc = 0; yc < int64_t(Hc); ++yc) {
        T* out = coarse.row(uint64_t(yc));
        uint8_t* maskOut = Masked ? coarseMask.row(uint64_t(yc)) : nullptr;
        const uint64_t y0 = 2 * uint64_t(yc);
        for (uint64_t xc = 0; xc < Wc; ++xc) {
            const uint64_t x0 = 2 * xc;
            // Top-left, bottom-left, top-right, bottom-right: the order in which the sums are formed.
            const T* pixels[4];
            Product<T> weights[4];
            int n = 0;
            for (uint64_t dx = 0; dx < 2; ++dx)
                for (uint64_t dy = 0; dy < 2; ++dy) {
                    const uint64_t x = x0 + dx, y = y0 + dy;
                    // At an odd size the last block has two pixels or one; n counts those that
                    // exist, and the loops below stop there.
                    if (x < W && y < H) {
                        pixels[n] = image.row(y) + x * c;
                        weights[n] = weightAt(x, y);
                        ++n;
                    }
                }
            double total = 0.0;
            for (int i = 0; i < n; ++i)
                total += double(weights[i]);
            // Weights 1 and 3 on samples 10 and 20 give total 4 and sum 70, so 17.5, stored as 17
            // in an integer type. A zero total gives r = 0, which marks the coarse pixel as a hole
            // below.
            const double r = total != 0.0 ? 1.0 / total : 0.0;
            T* o = out + xc * c;
            for (uint64_t k = 0; k < values; ++k) {
                double sum = 0.0;
                for (int i = 0; i < n; ++i)
                    sum += double(weights[i] * asProduct(pixels[i][k]));
                o[k] = truncateTo<T>(sum * r);
            }
            // From here on validity is just 1 or 0, so the fine level's weights do not carry on:
            // in the next halving all valid coarse pixels count alike.
            const bool valid = r != 0.0;
            if constexpr (Masked)
                maskOut[xc] = valid ? 1 : 0;
            else
                o[c - 1] = valid ? T(1) : T(0);
        }
    }

    // Fills the samples of the coarse holes but leaves their weights at zero. The pass below can
    // therefore use every coarse pixel without asking whether it was valid.
    weightedFill<T, Masked>(coarse, Masked ? coarseMask.row(0) : nullptr, Masked ? coarseMask.stride : 0);

#pragma omp parallel for schedule(static) num_threads(image_kernels::teamSize())
    for (int64_t yi = 0; yi < int64_t(H); ++yi) {
        const uint64_t y = uint64_t(yi);
        T* row = image.row(y);
        // Maps pixel centres to the coarse grid: row 3 lands at 1.25, a quarter of the way from
        // coarse row 1 to 2. Row 0 lands at -0.25 and is clamped to coarse row 0 with fraction 0.
        const double v = (double(y) + 0.5) * 0.5 - 0.5;
        const uint64_t ys = v < 0 ? 0 : uint64_t(v);
        const double fv = v < 0 ? 0.0 : v - double(ys);
        for (uint64_t x = 0; x < W; ++x) {
            // Skipping valid pixels keeps their samples exact; the weights are not written here
            // either, so a filled pixel still reads as a hole afterwards.
            const bool hole = Masked ? mask[y * maskStride + x] == 0 : !isSet(row[x * c + c - 1]);
            if (!hole)
                continue;
            const double u = (double(x) + 0.5) * 0.5 - 0.5;
            const uint64_t xs = u < 0 ? 0 : uint64_t(u);
            const double fu = u < 0 ? 0.0 : u - double(xs);
            const T* taps[4];
            double w[4];
            int n = 0;
            // Drops taps beyond the far edge. At width 4 the coarse width is 2, and x = 3 lands at
            // 1.25, so the taps at coarse column 2 are left out.
            auto take = [&](uint64_t cx, uint64_t cy, double weight) {
                if (cx < Wc && cy < Hc) {
                    taps[n] = coarse.row(cy) + cx * c;
                    w[n] = weight;
                    ++n;
                }
            };
            take(xs, ys, (1 - fu) * (1 - fv));
            take(xs, ys + 1, (1 - fu) * fv);
            take(xs + 1, ys, fu * (1 - fv));
            take(xs + 1, ys + 1, fu * fv);
            double t = 0.0;
            for (int i = 0; i < n; ++i)
                t += w[i];
            // Makes up for dropped taps: if weights of 0.75 remain, the sum is scaled by 4/3, so a
            // filled pixel does not darken towards the edge.
            const double q = t != 0.0 ? 1.0 / t : 0.0;
            T* o = row + x * c;
            for (uint64_t k = 0; k < values; ++k) {
                double sum = 0.0;
                for (int i = 0; i < n; ++i)
                    sum += w[i] * toDouble(taps[i][k]);
                o[k] = truncateTo<T>(sum * q);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Level-limited pull-push with plain means.

// Sums wide enough for four samples of the element type, so that large samples do not wrap around.
template <class T> struct MeanSum {
    using type = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
};
// Four 64-bit samples can exceed 64 bits, hence the 128-bit sums for these two types.
template <> struct MeanSum<int64_t> { using type = __int128; };
template <> struct MeanSum<uint64_t> { using type = unsigned __int128; };

// Expects n from 1 to 4; levelFill handles an empty block itself. A single sample is returned
// unchanged, without any arithmetic.
template <class T> inline T plainMean(const T* s, int n) {
    if (n == 1)
        return s[0];
    if constexpr (std::is_floating_point_v<T>) {
        if (n == 2)
            return (s[0] + s[1]) * T(0.5);
        if (n == 3)
            return ((s[0] + s[1]) + s[2]) / T(3);
        return (((s[0] + s[1]) + s[2]) + s[3]) * T(0.25);
    } else {
        using S = typename MeanSum<T>::type;
        // Integer means drop the fraction: 1, 2 and 4 give 7 / 3 = 2, and a sum of -7 over 4 gives
        // -1.
        S sum = 0;
        for (int i = 0; i < n; ++i)
            sum += S(s[i]);
        return T(sum / S(n));  // truncating toward zero
    }
}

template <class T> void levelFill(typed_image<T>& image, typed_image<uint8_t>& mask, int32_t levels) {
    // The count drops by one per recursion. With levels = 1 the coarse level is built but its own
    // call returns here, so holes are filled from that level alone. A negative count moves away
    // from 0, and the 1 x 1 test below ends the recursion.
    if (levels == 0 || image.empty())
        return;
    const uint64_t W = image.width, H = image.height, c = image.channels;
    if (mask.empty() || mask.width != W || mask.height != H || mask.channels != 1 || (W <= 1 && H <= 1))
        return;
    const uint64_t Wc = (W + 1) / 2, Hc = (H + 1) / 2;
    typed_image<T> coarse(Wc, Hc, c);
    typed_image<uint8_t> coarseMask(Wc, Hc, 1);

    for (uint64_t yc = 0; yc < Hc; ++yc) {
        for (uint64_t xc = 0; xc < Wc; ++xc) {
            T* out = coarse.row(yc) + xc * c;
            uint8_t& valid = coarseMask.row(yc)[xc];
            valid = 0;
            // Top-left, top-right, bottom-left, bottom-right.
            const T* pixels[4];
            int n = 0;
            for (uint64_t dy = 0; dy < 2; ++dy)
                for (uint64_t dx = 0; dx < 2; ++dx) {
                    const uint64_t x = 2 * xc + dx, y = 2 * yc + dy;
                    if (x < W && y < H && mask.row(y)[x] != 0)
                        pixels[n++] = image.row(y) + x * c;
                }
            // A block without valid pixels stays a hole, with mask byte 0, unless the recursive
            // call fills it.
            if (n == 0) {
                for (uint64_t k = 0; k < c; ++k)
                    out[k] = T(0);
                continue;
            }
            for (uint64_t k = 0; k < c; ++k) {
                T s[4];
                for (int i = 0; i < n; ++i)
                    s[i] = pixels[i][k];
                out[k] = plainMean<T>(s, n);
            }
            valid = 255;
        }
    }

    // This call also marks the coarse holes it fills, which lets the pass below use them. Deeper
    // levels thus close wider gaps.
    levelFill<T>(coarse, coarseMask, levels - 1);

    for (uint64_t y = 0; y < H; ++y) {
        const double v = (double(y) + 0.5) * 0.5 - 0.5;
        // Positions before the first coarse centre are skipped here, not clamped as in
        // weightedFill. This concerns row 0, at -0.25.
        if (v < 0)
            continue;
        const uint64_t y0 = uint64_t(v);
        // Needs a coarse row on both sides. With height 4 the coarse height is 2 and row 3, at
        // 1.25, is skipped; with height 5 it is 3 and the last row, at 1.75, passes.
        if (y0 + 1 >= Hc)
            continue;
        const double fv = v - double(y0);
        T* row = image.row(y);
        uint8_t* maskRow = mask.row(y);
        for (uint64_t x = 0; x < W; ++x) {
            if (maskRow[x] != 0)
                continue;
            const double u = (double(x) + 0.5) * 0.5 - 0.5;
            if (u < 0)
                continue;
            const uint64_t x0 = uint64_t(u);
            if (x0 + 1 >= Wc)
                continue;
            // A single invalid corner leaves the hole open, because its samples would pull the
            // result towards meaningless values.
            if (coarseMask.row(y0)[x0] == 0 || coarseMask.row(y0)[x0 + 1] == 0 || coarseMask.row(y0 + 1)[x0] == 0 ||
                coarseMask.row(y0 + 1)[x0 + 1] == 0)
                continue;
            const double fu = u - double(x0);
            const T* tl = coarse.row(y0) + x0 * c;
            const T* tr = tl + c;
            const T* bl = coarse.row(y0 + 1) + x0 * c;
            const T* br = bl + c;
            T* o = row + x * c;
            for (uint64_t k = 0; k < c; ++k) {
                // The order of products and sums matters because the result is truncated: a
                // rounding error that leaves a sum just under 100 stores 99 in an integer type.
                const double a = (toDouble(tl[k]) * (1 - fu)) * (1 - fv);
                const double b = (toDouble(tr[k]) * fu) * (1 - fv);
                const double d = (toDouble(bl[k]) * (1 - fu)) * fv;
                const double e = (toDouble(br[k]) * fu) * fv;
                // 8-bit samples add the top-right term first; the others go in reading order.
                const double sum = std::is_same_v<T, uint8_t> ? ((b + a) + d) + e : ((a + b) + d) + e;
                o[k] = truncateTo<T>(sum);
            }
            // Safe to mark during the scan, since the coarse level is finished and a pixel's byte
            // is not consulted for its neighbours.
            maskRow[x] = 255;
        }
    }
}

void checkMask(const any_image& image, const typed_image<uint8_t>& mask) {
    if (mask.channels != 1 || mask.width < image.width || mask.height < image.height)
        throw std::invalid_argument("The mask must have one channel and at least the image's size");
}

}  // namespace

template <class T> void pullPushFill(typed_image<T>& image) {
    weightedFill<T, false>(image, nullptr, 0);
}

template <class T> void pullPushFillMasked(typed_image<T>& image, const typed_image<uint8_t>& mask) {
    // An empty or single-pixel image returns before the mask is checked, so a bad mask raises no
    // exception there.
    if (image.empty() || (image.width <= 1 && image.height <= 1))
        return;
    checkMask(image, mask);
    weightedFill<T, true>(image, mask.row(0), mask.stride);
}

template <class T> void pullPushFillLevels(typed_image<T>& image, typed_image<uint8_t>& mask, int32_t levels) {
    static_assert(!std::is_same_v<T, half>, "no half member");
    levelFill<T>(image, mask, levels);
}

#define CORVANTIS_INSTANTIATE(T)                                                         \
    template void pullPushFill<T>(typed_image<T>&);                                      \
    template void pullPushFillMasked<T>(typed_image<T>&, const typed_image<uint8_t>&);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE

#define CORVANTIS_INSTANTIATE(T) template void pullPushFillLevels<T>(typed_image<T>&, typed_image<uint8_t>&, int32_t);
CORVANTIS_INSTANTIATE(int8_t)
CORVANTIS_INSTANTIATE(uint8_t)
CORVANTIS_INSTANTIATE(int16_t)
CORVANTIS_INSTANTIATE(uint16_t)
CORVANTIS_INSTANTIATE(int32_t)
CORVANTIS_INSTANTIATE(uint32_t)
CORVANTIS_INSTANTIATE(float)
CORVANTIS_INSTANTIATE(int64_t)
CORVANTIS_INSTANTIATE(uint64_t)
CORVANTIS_INSTANTIATE(double)
#undef CORVANTIS_INSTANTIATE

void pullPushFill(any_image& image) {
    if (image.empty())
        return;
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        typed_image<T> view(image);
        pullPushFill<T>(view);
    });
}

void pullPushFillMasked(any_image& image, const typed_image<uint8_t>& mask) {
    if (image.empty())
        return;
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        typed_image<T> view(image);
        pullPushFillMasked<T>(view, mask);
    });
}

void pullPushFillLevels(any_image& image, typed_image<uint8_t>& mask, int32_t levels) {
    if (image.empty())
        return;
    // Half is refused at run time here, after the empty test, so an empty half image returns
    // quietly.
    if (image.type == DT_FLOAT16)
        throwUnsupportedDataType(image.type);
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // The dispatch compiles this lambda for half as well; without the compile-time branch the
        // static_assert in pullPushFillLevels would stop the build.
        if constexpr (!std::is_same_v<T, half>) {
            typed_image<T> view(image);
            pullPushFillLevels<T>(view, mask, levels);
        }
    });
}
