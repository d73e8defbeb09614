#pragma once

// The row loops of the pixel converter, one instance per pair of element types. Only the files that
// instantiate them include this header; the pairs are spread over several files so that they compile in
// parallel. Those files are compiled without floating-point contraction, so that v * M + 0.5 is always two
// roundings, as the value rules say.

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "image/pixel_converter.h"

namespace pixel_rows {

template <class T> inline constexpr bool is_float_kind = std::is_floating_point_v<T> || std::is_same_v<T, half>;

// The precision in which a floating sample is computed: single for half and float, double for double.
template <class T> using precision_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

template <class T> inline precision_t<T> widen(T v) {
    return precision_t<T>(v);
}

template <class T> inline T fromDouble(double v) {
    if constexpr (std::is_same_v<T, half>)
        return half(float(v));
    else
        return T(v);
}

template <class T> inline T fromFloat(float v) {
    if constexpr (std::is_same_v<T, half>)
        return half(v);
    else
        return T(v);
}

template <class T> inline T zeroValue() {
    if constexpr (std::is_same_v<T, half>)
        return half(0.0f);
    else
        return T(0);
}

template <class T> inline T opaqueValue() {
    if constexpr (is_float_kind<T>)
        return fromFloat<T>(1.0f);
    else
        return std::numeric_limits<T>::max();
}

// Integer to integer with range scaling: the value moves by the difference of the types' value bits.
template <class S, class T> inline T scaleInteger(S v) {
    constexpr int d = std::numeric_limits<T>::digits - std::numeric_limits<S>::digits;
    constexpr T maxT = std::numeric_limits<T>::max();
    if constexpr (d == 0) {
        return T(v);
    } else if constexpr (d > 0) {
        using U = std::make_unsigned_t<T>;
        if constexpr (std::is_signed_v<S> && std::is_unsigned_v<T>) {
            if (v < 0)
                return T(0);
        }
        // Shifting the two's complement pattern as unsigned multiplies by 2^d without signed overflow.
        return T(U(U(T(v)) << d));
    } else {
        constexpr int k = -d;
        if constexpr (std::is_unsigned_v<S>) {
            using W = std::conditional_t<(sizeof(S) < 8), uint64_t, unsigned __int128>;
            const W x = (W(v) + (W(1) << (k - 1))) >> k;
            return x > W(maxT) ? maxT : T(x);
        } else {
            using W = std::conditional_t<(sizeof(S) < 8), int64_t, __int128>;
            // Division, not a shift: the quotient truncates toward zero.
            const W x = (W(v) + (W(1) << (k - 1))) / (W(1) << k);
            if (x > W(maxT))
                return maxT;
            if constexpr (std::is_unsigned_v<T>) {
                if (x < 0)
                    return T(0);
            }
            return T(x);
        }
    }
}

template <class S, class T> inline T clampInteger(S v) {
    if (std::cmp_less(v, std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (std::cmp_greater(v, std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(v);
}

// Floating to integer: x = v * M + 0.5 (or v + 0.5 without scaling) in the source's precision, clamped and
// truncated toward zero. NaN gives 0.
template <class S, class T, bool Scale> inline T floatToInteger(S value) {
    using P = precision_t<S>;
    constexpr T maxT = std::numeric_limits<T>::max();
    constexpr T minT = std::numeric_limits<T>::min();
    constexpr P hi = P(maxT);
    const P v = widen(value);
    if constexpr (Scale) {
        const P x = v * hi + P(0.5);
        if constexpr (std::is_unsigned_v<T>) {
            if (!(x >= P(0)))
                return T(0);
        } else {
            if (x < -hi)
                return T(-hi);
            if (x != x)
                return T(0);
        }
        if (x >= hi)
            return maxT;
        return T(x);
    } else {
        const P x = v + P(0.5);
        if (!(x >= P(minT)))
            return x != x ? T(0) : minT;
        if (x >= hi)
            return maxT;
        return T(x);
    }
}

template <class S, class T, bool Scale> inline T convertValue(S v) {
    if constexpr (std::is_same_v<S, T>) {
        return v;
    } else if constexpr (!is_float_kind<S> && !is_float_kind<T>) {
        if constexpr (Scale)
            return scaleInteger<S, T>(v);
        else
            return clampInteger<S, T>(v);
    } else if constexpr (!is_float_kind<S>) {
        if constexpr (Scale) {
            constexpr double m = double(std::numeric_limits<S>::max());
            return fromDouble<T>(double(v) / m);
        } else if constexpr (std::is_same_v<T, double>) {
            return double(v);
        } else {
            return fromFloat<T>(float(v));
        }
    } else if constexpr (!is_float_kind<T>) {
        return floatToInteger<S, T, Scale>(v);
    } else if constexpr (std::is_same_v<S, double>) {
        return fromDouble<T>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return double(float(v));
    } else {
        return fromFloat<T>(float(v));
    }
}

template <class S> inline double asDouble(S v) {
    if constexpr (std::is_same_v<S, half>)
        return double(float(v));
    else
        return double(v);
}

// The luma of one pixel, brought back to the source type.
template <class S> inline S lumaOf(const S* pixel, int64_t r, int64_t g, int64_t b) {
    const double l = 0.299 * asDouble(pixel[r]) + 0.587 * asDouble(pixel[g]) + 0.114 * asDouble(pixel[b]);
    if constexpr (is_float_kind<S>) {
        return fromDouble<S>(l);
    } else {
        // The weights sum to one, but rounding may carry the sum past the type's range.
        if (l >= double(std::numeric_limits<S>::max()))
            return std::numeric_limits<S>::max();
        if (l <= double(std::numeric_limits<S>::min()))
            return std::numeric_limits<S>::min();
        return S(l);
    }
}

struct RowPlan {
    const int64_t* map;
    uint64_t sourceCount;
    uint64_t destinationCount;
    int64_t lumaR;
    int64_t lumaG;
    int64_t lumaB;
    bool identity;
    bool reverseWithAlpha;
};

template <class S, class T, bool Scale>
void convertRowWith(const RowPlan& plan, const S* source, T* destination, uint64_t width) {
    const uint64_t ns = plan.sourceCount;
    const uint64_t nd = plan.destinationCount;
    if (plan.identity) {
        const uint64_t n = width * nd;
        if constexpr (std::is_same_v<S, T>) {
            if (n)
                std::memcpy(destination, source, n * sizeof(T));
        } else {
            for (uint64_t i = 0; i < n; ++i)
                destination[i] = convertValue<S, T, Scale>(source[i]);
        }
        return;
    }
    if (Scale && plan.reverseWithAlpha) {
        const T opaque = opaqueValue<T>();
        for (uint64_t x = 0; x < width; ++x) {
            const S* p = source + 3 * x;
            T* q = destination + 4 * x;
            q[0] = convertValue<S, T, Scale>(p[2]);
            q[1] = convertValue<S, T, Scale>(p[1]);
            q[2] = convertValue<S, T, Scale>(p[0]);
            q[3] = opaque;
        }
        return;
    }
    // One pass per destination channel keeps the inner loops free of any decision.
    for (uint64_t c = 0; c < nd; ++c) {
        const int64_t m = plan.map[c];
        T* out = destination + c;
        if (m >= 0) {
            const S* in = source + m;
            for (uint64_t x = 0; x < width; ++x)
                out[x * nd] = convertValue<S, T, Scale>(in[x * ns]);
        } else if (m == PixelConverter::kLuma) {
            for (uint64_t x = 0; x < width; ++x)
                out[x * nd] = convertValue<S, T, Scale>(lumaOf(source + x * ns, plan.lumaR, plan.lumaG, plan.lumaB));
        } else {
            const T fill = m == PixelConverter::kOpaque ? opaqueValue<T>() : zeroValue<T>();
            for (uint64_t x = 0; x < width; ++x)
                out[x * nd] = fill;
        }
    }
}

}  // namespace pixel_rows

template <class S, class T>
void PixelConverter::convertRow(const S* source, T* destination, uint64_t width, bool scale) const {
    const pixel_rows::RowPlan plan{map_.data(), sourceCount_, destinationCount_, lumaR_,
                                   lumaG_,      lumaB_,       identity_,         reverseWithAlpha_};
    if (scale)
        pixel_rows::convertRowWith<S, T, true>(plan, source, destination, width);
    else
        pixel_rows::convertRowWith<S, T, false>(plan, source, destination, width);
}

#define CORVANTIS_CONVERT_ROW_PAIR(S, T) \
    template void PixelConverter::convertRow<S, T>(const S*, T*, uint64_t, bool) const;
#define CORVANTIS_CONVERT_ROW_FROM(S)          \
    CORVANTIS_CONVERT_ROW_PAIR(S, int8_t)      \
    CORVANTIS_CONVERT_ROW_PAIR(S, uint8_t)     \
    CORVANTIS_CONVERT_ROW_PAIR(S, int16_t)     \
    CORVANTIS_CONVERT_ROW_PAIR(S, uint16_t)    \
    CORVANTIS_CONVERT_ROW_PAIR(S, half)        \
    CORVANTIS_CONVERT_ROW_PAIR(S, int32_t)     \
    CORVANTIS_CONVERT_ROW_PAIR(S, uint32_t)    \
    CORVANTIS_CONVERT_ROW_PAIR(S, float)       \
    CORVANTIS_CONVERT_ROW_PAIR(S, int64_t)     \
    CORVANTIS_CONVERT_ROW_PAIR(S, uint64_t)    \
    CORVANTIS_CONVERT_ROW_PAIR(S, double)
