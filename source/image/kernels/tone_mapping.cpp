/*
 * Converts sample values for display in two ways. gammaEncodeToUint8 turns floating images into
 * bytes: it builds a 512-entry table once per call, then sends colours through it and scales alpha
 * linearly. adjustBrightnessContrast keeps the element type and applies one linear formula to each
 * colour sample, with adjustedSample fitting the result to the type. Both write a new image, copy
 * the channel layout to it, and have untyped members that choose the element type.
 */
#include "image/kernels/tone_mapping.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "image/kernels/kernel_dispatch.h"

using image_kernels::toDouble;
using image_kernels::truncateTo;

namespace {

// Truncation toward zero then clamping to lo..hi; NaN and values far out of range end at a bound.
inline int truncClamp(double v, int lo, int hi) {
    const int32_t t = truncateTo<int32_t>(v);
    return t < lo ? lo : (t > hi ? hi : t);
}

// The single-precision table of the colour path.
void gammaTable(uint8_t table[512], double gamma) {
    const float exponent = 1.0f / float(gamma);
    for (int i = 0; i < 512; ++i) {
        // The factor is 1 / 512. With gamma 2, entry 128 is 0.25 to the power 0.5, times 255 =
        // 127.5, stored as 127. The last entry stands for 511 / 512, not for 1.
        const float x = float(i) * 0.001953125f;
        const float t = std::pow(x, exponent);
        table[i] = uint8_t(truncClamp(double(t * 255.0f), 0, 255));
    }
}

inline half clampHalf01(half h) {
    const float f = float(h);
    if (f < 0.0f)
        return half(0.0f);
    if (f > 1.0f)
        return half(1.0f);
    return h;
}

template <class T> inline uint8_t colourSample(T v, float scale, const uint8_t* table) {
    if constexpr (std::is_same_v<T, half>) {
        // The scaled value is rounded back to half before the lookup, so the index can differ from
        // the one a float of the same value would get.
        const half w = clampHalf01(half(float(v) * scale));
        return table[truncClamp(double(float(w) * 512.0f), 0, 511)];
    } else if constexpr (std::is_same_v<T, float>) {
        const float w = v * scale;
        // Testing the range first keeps huge values out of the integer conversion. Exactly 1 gives
        // 512, which truncClamp lowers to 511; NaN fails both tests and goes to truncClamp as
        // well.
        const int i = w < 0.0f ? 0 : (w > 1.0f ? 511 : truncClamp(double(w * 512.0f), 0, 511));
        return table[i];
    } else {
        const double w = v * double(scale);
        const int i = w < 0.0 ? 0 : (w > 1.0 ? 511 : truncClamp(w * 512.0, 0, 511));
        return table[i];
    }
}

// Alpha gets neither the scale nor the gamma table: 0.5 becomes 127, and 1 or more becomes 255.
template <class T> inline uint8_t alphaSample(T v) {
    if constexpr (std::is_same_v<T, half>) {
        return uint8_t(truncClamp(double(float(clampHalf01(v)) * 255.0f), 0, 255));
    } else if constexpr (std::is_same_v<T, float>) {
        return v < 0.0f ? 0 : (v > 1.0f ? 255 : uint8_t(truncClamp(double(v * 255.0f), 0, 255)));
    } else {
        return v < 0.0 ? 0 : (v > 1.0 ? 255 : uint8_t(truncClamp(v * 255.0, 0, 255)));
    }
}

// Limits differ by type. Double passes through unbounded, negatives included; float and half are
// held between 0 and their largest finite value, 65504 for half; integers have negatives raised to
// 0, even in signed types.
template <class T> inline T adjustedSample(double r) {
    if constexpr (std::is_same_v<T, double>) {
        return r;
    } else if constexpr (std::is_same_v<T, float>) {
        if (r < 0.0)
            return 0.0f;
        if (r > double(std::numeric_limits<float>::max()))
            return std::numeric_limits<float>::max();
        return float(r);
    } else if constexpr (std::is_same_v<T, half>) {
        if (r < 0.0)
            return half(0.0f);
        if (r > 65504.0)
            return half(65504.0f);
        return half(float(r));
    } else {
        return r < 0.0 ? T(0) : truncateTo<T>(r);
    }
}

}  // namespace

template <class T> typed_image<uint8_t> gammaEncodeToUint8(const typed_image<T>& src, double gamma, double midLevel) {
    if (src.empty())
        return typed_image<uint8_t>();
    uint8_t table[512];
    gammaTable(table, gamma);
    // Brings midLevel to 0.5 before the gamma curve. With midLevel 0.25 the scale is 2, so a
    // sample of 0.25 reads entry 256, which is 180 at gamma 2.
    const float scale = float(0.5 / midLevel);
    const uint64_t W = src.width, H = src.height, c = src.channels;
    typed_image<uint8_t> out(W, H, c);
    const int64_t alpha = src.role(ChannelRole::A);
#pragma omp parallel for schedule(static)
    // Rows are independent: they share the finished table and write to their own output row.
    for (int64_t y = 0; y < int64_t(H); ++y) {
        const T* s = src.row(uint64_t(y));
        uint8_t* o = out.row(uint64_t(y));
        for (uint64_t x = 0; x < W; ++x)
            for (uint64_t k = 0; k < c; ++k) {
                const uint64_t i = x * c + k;
                o[i] = int64_t(k) == alpha ? alphaSample<T>(s[i]) : colourSample<T>(s[i], scale, table);
            }
    }
    out.setLayout(src.layout());
    return out;
}

// These three instances match the cases of the switch below; a further type needs both.
template typed_image<uint8_t> gammaEncodeToUint8<half>(const typed_image<half>&, double, double);
template typed_image<uint8_t> gammaEncodeToUint8<float>(const typed_image<float>&, double, double);
template typed_image<uint8_t> gammaEncodeToUint8<double>(const typed_image<double>&, double, double);

any_image gammaEncodeToUint8(const any_image& src, double gamma, double midLevel) {
    // An empty source gives an empty byte image whatever its type, even one the switch would
    // reject.
    if (src.empty())
        return typed_image<uint8_t>();
    switch (src.type) {
    case DT_FLOAT16: return gammaEncodeToUint8<half>(typed_image<half>(src), gamma, midLevel);
    case DT_FLOAT32: return gammaEncodeToUint8<float>(typed_image<float>(src), gamma, midLevel);
    case DT_FLOAT64: return gammaEncodeToUint8<double>(typed_image<double>(src), gamma, midLevel);
    default: throwUnsupportedDataType(src.type);
    }
}

template <class T>
typed_image<T> adjustBrightnessContrast(const typed_image<T>& src, double brightness, double contrast, double level) {
    // Neutral settings skip the arithmetic, so values that adjustedSample would clip, such as
    // negative ones, are kept.
    if (src.empty() || (brightness == 1.0 && contrast == 1.0))
        return typed_image<T>(static_cast<const any_image&>(src));
    const uint64_t W = src.width, H = src.height, c = src.channels;
    typed_image<T> out(W, H, c);
    const int64_t alpha = src.role(ChannelRole::A);
    // Makes level the pivot of the contrast. With full scale 1, level 0.5 and contrast 2 the
    // offset is -0.5: a brightened value of 0.5 stays 0.5, while 0.75 becomes 1.
    const double offset = (level * image_kernels::fullScale<T>()) * (1.0 - contrast);
    for (uint64_t y = 0; y < H; ++y) {
        const T* s = src.row(y);
        T* o = out.row(y);
        for (uint64_t i = 0; i < W * c; ++i) {
            // The index runs over samples, so i % c is the channel. Alpha is copied unchanged, and
            // a negative role matches no channel.
            if (int64_t(i % c) == alpha)
                o[i] = s[i];
            else
                o[i] = adjustedSample<T>(((toDouble(s[i]) * brightness) * contrast) + offset);
        }
    }
    out.setLayout(src.layout());
    return out;
}

#define CORVANTIS_INSTANTIATE(T) \
    template typed_image<T> adjustBrightnessContrast<T>(const typed_image<T>&, double, double, double);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE

any_image adjustBrightnessContrast(const any_image& src, double brightness, double contrast, double level) {
    if (src.empty())
        return src;
    return image_kernels::dispatchAllTypes(src.type, [&](auto tag) -> any_image {
        using T = typename decltype(tag)::type;
        return adjustBrightnessContrast<T>(typed_image<T>(src), brightness, contrast, level);
    });
}
