/*
 * Computes window sums or means from running totals in two directions. Each row is first reduced
 * to horizontal sums; a total per column then subtracts the row sums that leave the window and
 * adds those that enter it. boxFilter checks the arguments, copies when the window is trivial or
 * does not fit, and picks the accumulator type from the element type and window size.
 * boxFilterTyped keeps the last ky row sums in a ring of buffers, so a source row is summed once
 * and can still be subtracted later. The boxRowSums overloads expose the horizontal pass alone and
 * leave its preconditions to the caller.
 */
#include "image/filters/box_filter.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/exceptions.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

// The difference of the entering and the leaving sample: in the accumulator type for integers, in single
// precision for float samples.
template <class S, class T> inline S entering(T in, T out) {
    if constexpr (std::is_same_v<T, float>)
        return S(float(in - out));
    else
        return S(in) - S(out);
}

template <class T, class S>
void rowSums(const T* row, S* out, uint64_t width, uint64_t channels, uint64_t rx) {
    for (uint64_t ch = 0; ch < channels; ++ch) {
        const T* p = row + ch;
        S* o = out + ch;
        auto at = [&](uint64_t x) { return p[x * channels]; };
        const T first = at(0);
        const T last = at(width - 1);
        // With rx = 1 and the row 1 2 3 4 5 the sum starts at 2 * 1 + 1 = 3. The steps then give 3
        // + 2 - 1 = 4, 6, 9, 12 and finally 12 + 5 - 3 = 14, where the last 5 is counted twice.
        S s = S(rx + 1) * S(first);
        for (uint64_t i = 0; i < rx; ++i)
            s += S(at(i));
        // Each step adds the entering sample and drops the leaving one; left of the image the leaving one is
        // the repeated first sample (the extra first sample above is dropped by the very first step).
        for (uint64_t x = 0; x <= rx; ++x) {
            // x + rx goes up to 2 rx here without a bounds test, which is the reason for the
            // minimum row width of 2 rx + 1.
            s += entering<S>(at(x + rx), first);
            o[x * channels] = s;
        }
        for (uint64_t x = rx + 1; x + rx < width; ++x) {
            s += entering<S>(at(x + rx), at(x - rx - 1));
            o[x * channels] = s;
        }
        // In a row of exactly 2 rx + 1 pixels the middle loop does not run, and both candidates
        // for the start equal rx + 1.
        for (uint64_t x = width - rx > rx + 1 ? width - rx : rx + 1; x < width; ++x) {
            s += entering<S>(last, at(x - rx - 1));
            o[x * channels] = s;
        }
    }
}

template <class T, class S> inline T fromSum(S sum, double scale, bool normalize) {
    if constexpr (std::is_same_v<T, float>) {
        return normalize ? float(double(sum) * scale) : float(sum);
    } else {
        constexpr S lo = S(std::numeric_limits<T>::lowest());
        constexpr S hi = S(std::numeric_limits<T>::max());
        if (normalize) {
            // The mean rounded to nearest, halves up. Negative means round the same way (a constant -25
            // stays -25); it lies in the range of T but for the rounding of the scale, which the clamp
            // absorbs.
            const double m = std::floor(double(sum) * scale + 0.5);
            // The limits are compared in double before the cast, because converting a double
            // outside the range of T to an integer is undefined.
            if (m <= double(lo))
                return T(lo);
            if (m >= double(hi))
                return T(hi);
            return T(m);
        }
        // Sums saturate instead of wrapping around.
        if (sum <= lo)
            return T(lo);
        if (sum >= hi)
            return T(hi);
        return T(sum);
    }
}

// Expects odd kx and ky no larger than the image, as boxFilter ensures: the start-up reads ry rows
// unconditionally.
template <class T, class S>
void boxFilterTyped(const any_image& src, any_image& dst, uint64_t kx, uint64_t ky, bool normalize) {
    const uint64_t width = src.width;
    const uint64_t height = src.height;
    const uint64_t channels = src.channels;
    const uint64_t n = width * channels;
    const uint64_t rx = (kx - 1) / 2;
    const uint64_t ry = (ky - 1) / 2;
    const double scale = 1.0 / (double(kx) * double(ky));

    auto srcRow = [&](uint64_t y) { return static_cast<const T*>(src.data) + y * src.stride; };
    auto dstRow = [&](uint64_t y) { return static_cast<T*>(dst.data) + y * dst.stride; };

    // Guards the size of the ring, ky * n sums, against overflow; n + 1 keeps the division defined
    // when n is 0.
    if (ky > std::numeric_limits<uint64_t>::max() / sizeof(S) / (n + 1))
        throw std::bad_alloc();
    // The zeros matter for ky = 1: no row is summed before the main loop, so its first subtraction
    // takes this initial content.
    std::vector<S> ring(ky * n, S(0));
    std::vector<S> acc(n, S(0));
    std::vector<const S*> window(ky);
    auto ringBuffer = [&](uint64_t i) { return ring.data() + i * n; };

    for (uint64_t r = 0; r < ry; ++r)
        rowSums(srcRow(r), ringBuffer(r), width, channels, rx);
    // The window starts as if centred on row -1. With ky = 5 its pointers stand for rows 0 0 0 0
    // 1, and the first step of the main loop turns them into 0 0 0 1 2, the window of output row
    // 0.
    for (uint64_t k = 0; k <= ry; ++k)
        window[k] = ringBuffer(0);
    for (uint64_t k = ry + 1; k < ky; ++k)
        window[k] = ringBuffer(k - ry - 1);
    for (uint64_t j = 0; j < n; ++j)
        acc[j] = S(ry + 1) * window[0][j];
    for (uint64_t k = ry + 1; k < ky; ++k)
        for (uint64_t j = 0; j < n; ++j)
            acc[j] += window[k][j];
    uint64_t nextRing = ry % ky;

    for (uint64_t y = 0; y < height; ++y) {
        // Subtraction has to come first: from y = ry + 1 on, the ring slot refilled below is the
        // very one that holds this leaving row.
        const S* leaving = window[0];
        for (uint64_t j = 0; j < n; ++j)
            acc[j] -= leaving[j];
        for (uint64_t k = 1; k < ky; ++k)
            window[k - 1] = window[k];
        if (y < height - ry) {
            // The source row is summed before output row y is written: this keeps filtering in place safe.
            S* buffer = ringBuffer(nextRing);
            nextRing = (nextRing + 1) % ky;
            rowSums(srcRow(y + ry), buffer, width, channels, rx);
            window[ky - 1] = buffer;
        } else {
            // Below the image the last row sum is repeated. Index ky - 2 is valid because ry is 0
            // when ky is 1, and then this branch is never reached.
            window[ky - 1] = window[ky - 2];
        }
        const S* entering = window[ky - 1];
        T* out = dstRow(y);
        for (uint64_t j = 0; j < n; ++j) {
            acc[j] += entering[j];
            out[j] = fromSum<T>(acc[j], scale, normalize);
        }
    }
}

// 32-bit sums serve while the largest possible window sum fits them; larger windows widen to 64 bits
// rather than wrap around.
template <class T>
void boxFilterNarrow(const any_image& src, any_image& dst, uint64_t kx, uint64_t ky, bool normalize) {
    // For uint8 the 32-bit path takes windows of up to 8421504 samples, such as 2901 x 2901. For
    // uint16 the bound is 32768 samples, so 181 x 181 stays narrow and 183 x 183 widens.
    const double largest = double(kx) * double(ky) * double(std::numeric_limits<T>::max());
    if (largest <= double(std::numeric_limits<int32_t>::max()))
        boxFilterTyped<T, int32_t>(src, dst, kx, ky, normalize);
    else
        boxFilterTyped<T, int64_t>(src, dst, kx, ky, normalize);
}

}  // namespace

void boxRowSums(const uint8_t* row, int32_t* sums, uint64_t width, uint64_t channels, uint64_t rx) {
    rowSums(row, sums, width, channels, rx);
}

// No wider type is chosen here as boxFilter would do: with full-range samples rx must not exceed
// 16383, since 32769 samples of 65535 pass the int32 limit.
void boxRowSums(const uint16_t* row, int32_t* sums, uint64_t width, uint64_t channels, uint64_t rx) {
    rowSums(row, sums, width, channels, rx);
}

void boxRowSums(const int32_t* row, int64_t* sums, uint64_t width, uint64_t channels, uint64_t rx) {
    rowSums(row, sums, width, channels, rx);
}

void boxRowSums(const float* row, double* sums, uint64_t width, uint64_t channels, uint64_t rx) {
    rowSums(row, sums, width, channels, rx);
}

void boxFilter(any_image& destination, const any_image& source, const int32_t kernel[2], bool normalize) {
    if (source.empty())
        throw empty_image();
    const any_image src = source;  // the destination may be the same object
    destination.create(src.width, src.height, src.channels, src.type);
    destination.setLayout(src.layout());
    destination.origin_x = src.origin_x;
    destination.origin_y = src.origin_y;

    if (src.type != DT_UINT8 && src.type != DT_UINT16 && src.type != DT_INT32 && src.type != DT_FLOAT32)
        throwUnsupportedDataType(src.type);
    if (kernel[0] % 2 == 0 || kernel[1] % 2 == 0)
        throw std::runtime_error("Kernel size must be odd");
    // A negative odd size passes the parity test (-3 % 2 is -1) and becomes a huge unsigned value,
    // so the next condition sends it to the copy.
    const uint64_t kx = uint64_t(int64_t(kernel[0]));
    const uint64_t ky = uint64_t(int64_t(kernel[1]));
    // Oversized windows end here, which gives rowSums and boxFilterTyped the minimum width and
    // height they rely on.
    if ((kx == 1 && ky == 1) || kx > src.width || ky > src.height) {
        const uint64_t rowBytes = src.width * src.channels * src.elem_size;
        for (uint64_t y = 0; y < src.height; ++y) {
            const void* from = src.rowAddress(y);
            void* to = destination.rowAddress(y);
            if (from != to)
                std::memmove(to, from, rowBytes);
        }
        return;
    }
    switch (src.type) {
    case DT_UINT8: boxFilterNarrow<uint8_t>(src, destination, kx, ky, normalize); break;
    case DT_UINT16: boxFilterNarrow<uint16_t>(src, destination, kx, ky, normalize); break;
    case DT_INT32: boxFilterTyped<int32_t, int64_t>(src, destination, kx, ky, normalize); break;
    default: boxFilterTyped<float, double>(src, destination, kx, ky, normalize); break;
    }
}

any_image boxFilter(const any_image& source, const int32_t kernel[2], bool normalize) {
    any_image result;
    boxFilter(result, source, kernel, normalize);
    return result;
}

any_image boxFilter(const any_image& source, int32_t size, bool normalize) {
    const int32_t kernel[2] = {size, size};
    return boxFilter(source, kernel, normalize);
}
