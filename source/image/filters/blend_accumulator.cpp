/*
 * Merges overlapping images into an accumulator and turns the result back into a plain image. The
 * last channel is the weight, and the accumulator's other channels hold samples already multiplied
 * by it. An image enters either by adding its weighted samples or by competing for the pixel with
 * its weight; normalisation then divides by the stored weight. Images and accumulator are matched
 * by their raster origins, so only the overlap is touched. Integer arithmetic saturates instead of
 * wrapping throughout.
 */
#include "image/filters/blend_accumulator.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "image/kernels/kernel_dispatch.h"

namespace {

// Integer addition overflows only when both operands have the same sign, so the sign of b alone
// tells which end of the range to return.
template <class A> inline A saturatingAdd(A a, A b) {
    if constexpr (std::is_floating_point_v<A>) {
        return a + b;
    } else {
        A r;
        if (__builtin_add_overflow(a, b, &r))
            return b > 0 ? std::numeric_limits<A>::max() : std::numeric_limits<A>::lowest();
        return r;
    }
}

template <class A> inline A saturatingMultiply(A a, A b) {
    if constexpr (std::is_floating_point_v<A>) {
        return a * b;
    } else {
        A r;
        // Differing signs mean that the true product is negative, so it saturates at the lowest
        // value.
        if (__builtin_mul_overflow(a, b, &r))
            return (a < 0) != (b < 0) ? std::numeric_limits<A>::lowest() : std::numeric_limits<A>::max();
        return r;
    }
}

// acc / weight in A (truncating toward zero for integers), stored in T with saturation.
template <class A, class T> inline T normalised(A value, A weight) {
    // The weight must not be 0; normalizeRows tests this before the call.
    if constexpr (std::is_floating_point_v<A>) {
        return T(value / weight);
    } else {
        A q;
        // The lowest value divided by -1 does not fit its own type and would overflow, so this
        // divisor is handled by negation.
        if (weight == A(-1))
            q = value == std::numeric_limits<A>::lowest() ? std::numeric_limits<A>::max() : A(-value);
        else
            q = value / weight;
        // The quotient may exceed the narrower sample type: 100000 / 2 = 50000 is stored as 32767
        // in int16. The comparison is made in A, which can hold both limits.
        if (q > A(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (q < A(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
        return T(q);
    }
}

// Weight given to each covered pixel of a normalised image: 1 for floating types and the largest
// value for integers, so 32767 for int16.
template <class T> constexpr T fullWeight() {
    if constexpr (std::is_floating_point_v<T>)
        return T(1);
    else
        return std::numeric_limits<T>::max();
}

// The overlap of accumulator and image, or an empty rectangle when nothing is to be done.
PixelRect accumulationRect(const any_image& acc, const any_image& img) {
    if (acc.empty() || img.empty())
        return {};
    PixelRect r = PixelRect::ofImage(acc);
    // Rectangles that do not meet collapse onto an edge: 10..20 clamped to 30..40 becomes 30..30,
    // and nothing is accumulated.
    r.clampTo(PixelRect::ofImage(img));
    // Images with different channel counts are passed over without an error.
    if (acc.channels != img.channels)
        return {};
    return r;
}

template <class A, class T> typed_image<T> normalizeRows(const any_image& accumulator, bool parallel) {
    const typed_image<A> acc(accumulator);
    const uint64_t nc = acc.channels;
    // Throws when the byte count of the result would not fit 64 bits. Width and channel count are
    // tested first because they serve as divisors.
    if (acc.width != 0 && nc != 0 &&
        acc.height > std::numeric_limits<uint64_t>::max() / sizeof(T) / nc / acc.width)
        throw std::bad_alloc();
    typed_image<T> result(acc.width, acc.height, nc);
    // The result keeps the accumulator's place in the raster.
    result.origin_x = acc.origin_x;
    result.origin_y = acc.origin_y;
    if (result.empty())
        return result;
    const int64_t height = int64_t(acc.height);
    const uint64_t width = acc.width;
    const uint64_t alpha = nc - 1;
#pragma omp parallel for schedule(static) num_threads(parallel ? image_kernels::defaultTeamSize(width * nc * acc.height) : 1)
    for (int64_t y = 0; y < height; ++y) {
        const A* in = acc.row(uint64_t(y));
        T* out = result.row(uint64_t(y));
        for (uint64_t x = 0; x < width; ++x) {
            const A* a = in + x * nc;
            T* o = out + x * nc;
            // Weight 0 means that nothing was accumulated at the pixel. It becomes 0 in all
            // channels, its weight included, which tells it apart from a covered pixel whose
            // colour is 0.
            const A w = a[alpha];
            if (w != A(0)) {
                for (uint64_t c = 0; c < alpha; ++c) o[c] = normalised<A, T>(a[c], w);
                o[alpha] = fullWeight<T>();
            } else {
                for (uint64_t c = 0; c < nc; ++c) o[c] = T(0);
            }
        }
    }
    return result;
}

}  // namespace

// Half-open range in raster coordinates: origin 10 and width 5 give 10..15.
PixelRect PixelRect::ofImage(const any_image& image) {
    return {image.origin_x, image.origin_y, image.origin_x + int64_t(image.width),
            image.origin_y + int64_t(image.height)};
}

void PixelRect::clampTo(const PixelRect& bounds) {
    auto clamp = [](int64_t v, int64_t lo, int64_t hi) { return std::min(hi, std::max(lo, v)); };
    x_begin = clamp(x_begin, bounds.x_begin, bounds.x_end);
    x_end = clamp(x_end, bounds.x_begin, bounds.x_end);
    y_begin = clamp(y_begin, bounds.y_begin, bounds.y_end);
    y_end = clamp(y_end, bounds.y_begin, bounds.y_end);
}

// Adds weight times sample to each colour channel and the weight to the last one, so the order of
// the images does not matter unless a sum saturates or rounds. Samples 100 with weight 2 and 200
// with weight 3 give 800 and 5, which normalise to 160.
template <class T, class A> void accumulateWeighted(any_image& accumulator, const any_image& image) {
    typed_image<A> acc(accumulator);
    const typed_image<T> img(image);
    const PixelRect r = accumulationRect(acc, img);
    if (r.empty())
        return;
    const uint64_t nc = acc.channels;
    const uint64_t alpha = nc - 1;
    for (int64_t y = r.y_begin; y < r.y_end; ++y) {
        // The loop runs in raster coordinates; each buffer is indexed relative to its own origin.
        A* pa = acc.row(uint64_t(y - acc.origin_y));
        const T* pi = img.row(uint64_t(y - img.origin_y));
        for (int64_t x = r.x_begin; x < r.x_end; ++x) {
            A* a = pa + uint64_t(x - acc.origin_x) * nc;
            const T* s = pi + uint64_t(x - img.origin_x) * nc;
            const A w = A(s[alpha]);
            for (uint64_t c = 0; c < alpha; ++c) a[c] = saturatingAdd(a[c], saturatingMultiply(w, A(s[c])));
            a[alpha] = saturatingAdd(a[alpha], w);
        }
    }
}

// Keeps one contribution per pixel, the one with the largest weight, instead of a sum. Equal
// weights are settled by the sum of the weighted channels, where preferLower picks the smaller
// one.
template <class T, class A>
void accumulateMaxWeight(any_image& accumulator, const any_image& image, bool preferLower) {
    typed_image<A> acc(accumulator);
    const typed_image<T> img(image);
    const PixelRect r = accumulationRect(acc, img);
    if (r.empty())
        return;
    const uint64_t nc = acc.channels;
    const uint64_t alpha = nc - 1;
    // Scratch space for one pixel: the tie-break needs the sum over all channels before any of
    // them may be overwritten.
    std::vector<A> candidate(alpha, A(0));
    for (int64_t y = r.y_begin; y < r.y_end; ++y) {
        A* pa = acc.row(uint64_t(y - acc.origin_y));
        const T* pi = img.row(uint64_t(y - img.origin_y));
        for (int64_t x = r.x_begin; x < r.x_end; ++x) {
            A* a = pa + uint64_t(x - acc.origin_x) * nc;
            const T* s = pi + uint64_t(x - img.origin_x) * nc;
            const A w = A(s[alpha]);
            const A held = a[alpha];
            if (w == A(0) || w < held)
                continue;
            // Stored multiplied by the weight, as in accumulateWeighted, so the same normalisation
            // serves both.
            for (uint64_t c = 0; c < alpha; ++c) candidate[c] = saturatingMultiply(w, A(s[c]));
            bool replace;
            if (w != held) {
                replace = true;
            } else {
                // At weight 2, held samples 10 and 20 sum to 60 and new samples 5 and 15 to 40, so
                // the new pixel wins only with preferLower.
                A candidateSum = A(0), heldSum = A(0);
                for (uint64_t c = 0; c < alpha; ++c) {
                    candidateSum = saturatingAdd(candidateSum, candidate[c]);
                    heldSum = saturatingAdd(heldSum, a[c]);
                }
                // An equal sum keeps the earlier candidate; unordered floating sums replace it.
                replace = preferLower ? candidateSum < heldSum : candidateSum > heldSum;
                if constexpr (std::is_floating_point_v<A>)
                    replace = replace || candidateSum != candidateSum || heldSum != heldSum;
            }
            if (replace) {
                for (uint64_t c = 0; c < alpha; ++c) a[c] = candidate[c];
                a[alpha] = w;
            }
        }
    }
}

template <class A, class T> typed_image<T> normalizeAccumulator(const any_image& accumulator) {
    return normalizeRows<A, T>(accumulator, true);
}

// Gives the same result as normalizeAccumulator but stays on the calling thread. It is
// instantiated below for int16, int32 and float results only.
template <class A, class T> typed_image<T> normalizeAccumulatorSerial(const any_image& accumulator) {
    return normalizeRows<A, T>(accumulator, false);
}

// The template bodies live in this source file, so other files can link only against the type
// pairs instantiated here; a new pair needs its own line. The normalising template takes its
// arguments in the opposite order, accumulator type first.
#define CORVANTIS_INSTANTIATE_BLEND(T, A)                                                \
    template void accumulateWeighted<T, A>(any_image&, const any_image&);               \
    template void accumulateMaxWeight<T, A>(any_image&, const any_image&, bool);        \
    template typed_image<T> normalizeAccumulator<A, T>(const any_image&);

// int16 and int32 samples accumulate in the next wider type, which leaves room for the products.
// int64 has no wider type here and relies on saturation.
CORVANTIS_INSTANTIATE_BLEND(int16_t, int32_t)
CORVANTIS_INSTANTIATE_BLEND(int32_t, int64_t)
CORVANTIS_INSTANTIATE_BLEND(int64_t, int64_t)
CORVANTIS_INSTANTIATE_BLEND(float, float)
CORVANTIS_INSTANTIATE_BLEND(double, double)

template typed_image<int16_t> normalizeAccumulatorSerial<int32_t, int16_t>(const any_image&);
template typed_image<int32_t> normalizeAccumulatorSerial<int64_t, int32_t>(const any_image&);
template typed_image<float> normalizeAccumulatorSerial<float, float>(const any_image&);

#undef CORVANTIS_INSTANTIATE_BLEND
