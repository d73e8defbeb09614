/*
 * Resizes images in two separable passes driven by precomputed weights. resizeWith builds one Taps
 * table per axis with the function it is given, areaTaps or linearTaps, and resample applies both
 * tables in the sample's own type. The tables hold positions in pixels, so one entry serves all
 * channels. downscale crops to a multiple of the factor and then uses the area path.
 */
#include "image/resampling/resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "image/kernels/kernel_dispatch.h"

namespace {

// One target sample along an axis: the source samples it reads with their weights.
struct Taps {
    std::vector<uint64_t> first;   // first source sample of each target sample
    std::vector<uint32_t> count;   // how many consecutive source samples
    std::vector<uint64_t> offset;  // where its weights start in `weights`
    // The weights of all target samples one after another; each target's share adds up to 1, so
    // flat areas keep their value.
    std::vector<double> weights;
};

// Target i covers the source span from i * scale to (i + 1) * scale. From 5 samples to 2 the scale
// is 2.5: target 0 overlaps samples 0, 1 and 2 by 1, 1 and 0.5, giving weights 0.4, 0.4 and 0.2;
// target 1 gets 0.2, 0.4 and 0.4 on samples 2 to 4.
Taps areaTaps(uint64_t source, uint64_t target) {
    Taps t;
    const double scale = double(source) / double(target);
    for (uint64_t i = 0; i < target; ++i) {
        const double a = double(i) * scale, b = double(i + 1) * scale;
        uint64_t s0 = static_cast<uint64_t>(std::floor(a));
        // Capped because (i + 1) * scale may round to just above the source size, and the ceiling
        // would then name a sample past the end.
        uint64_t s1 = std::min<uint64_t>(source, static_cast<uint64_t>(std::ceil(b)));
        if (s1 <= s0) s1 = std::min<uint64_t>(source, s0 + 1);
        s0 = std::min<uint64_t>(s0, source - 1);
        t.first.push_back(s0);
        t.offset.push_back(t.weights.size());
        double total = 0;
        const size_t begin = t.weights.size();
        for (uint64_t s = s0; s < s1; ++s) {
            const double w = std::min(b, double(s + 1)) - std::max(a, double(s));
            t.weights.push_back(w > 0 ? w : 0);
            total += t.weights.back();
        }
        // Divides by the overlap actually collected, not by scale, so rounding at the ends of the
        // span does not shift the brightness.
        for (size_t k = begin; k < t.weights.size(); ++k) t.weights[k] /= total;
        t.count.push_back(static_cast<uint32_t>(t.weights.size() - begin));
    }
    return t;
}

Taps linearTaps(uint64_t source, uint64_t target) {
    Taps t;
    const double scale = double(source) / double(target);
    const int64_t last = static_cast<int64_t>(source) - 1;
    for (uint64_t i = 0; i < target; ++i) {
        // From 2 samples to 4 the scale is 0.5. Target 1 lies at 0.25 and takes 0.75 of sample 0
        // and 0.25 of sample 1; target 0 lies at -0.25, where both neighbours clamp to sample 0
        // and a single weight of 1 is stored.
        const double p = (double(i) + 0.5) * scale - 0.5;
        const double fl = std::floor(p);
        const double f = p - fl;
        const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(fl), 0, last);
        const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(fl) + 1, 0, last);
        t.offset.push_back(t.weights.size());
        if (a == b) {
            t.first.push_back(static_cast<uint64_t>(a));
            t.count.push_back(1);
            t.weights.push_back(1.0);
        } else {
            t.first.push_back(static_cast<uint64_t>(a));
            t.count.push_back(2);
            t.weights.push_back(1.0 - f);
            t.weights.push_back(f);
        }
    }
    return t;
}

template <class T>
T storeRounded(double v) {
    // Adding 0.5 before the floor rounds halves upward: 2.5 becomes 3 and -2.5 becomes -2.
    if constexpr (std::is_integral_v<T>)
        return image_kernels::truncateTo<T>(std::floor(v + 0.5));
    else
        return image_kernels::truncateTo<T>(v);
}

// For each target row, the source rows it needs are first blended into one row of doubles at
// source width; the target pixels are then summed from that row. Rounding happens once, at the
// final store.
template <class T>
void resample(const any_image& src, any_image& dst, const Taps& tx, const Taps& ty) {
    const uint64_t W = dst.width, H = dst.height, c = src.channels;
    const int team = image_kernels::teamSize(W * H * c);
#pragma omp parallel num_threads(team)
    {
        // Declared inside the parallel region so that each thread has its own buffer, which it
        // reuses from row to row and therefore clears each time.
        std::vector<double> row(src.width * c);
#pragma omp for schedule(static)
        for (int64_t yy = 0; yy < static_cast<int64_t>(H); ++yy) {
            const uint64_t y = static_cast<uint64_t>(yy);
            std::fill(row.begin(), row.end(), 0.0);
            for (uint32_t k = 0; k < ty.count[y]; ++k) {
                const double w = ty.weights[ty.offset[y] + k];
                const T* s = static_cast<const T*>(src.rowAddress(ty.first[y] + k));
                for (uint64_t i = 0; i < src.width * c; ++i) row[i] += w * image_kernels::toDouble(s[i]);
            }
            T* d = static_cast<T*>(dst.rowAddress(y));
            for (uint64_t x = 0; x < W; ++x) {
                for (uint64_t ch = 0; ch < c; ++ch) {
                    double v = 0;
                    for (uint32_t k = 0; k < tx.count[x]; ++k)
                        v += tx.weights[tx.offset[x] + k] * row[(tx.first[x] + k) * c + ch];
                    d[x * c + ch] = storeRounded<T>(v);
                }
            }
        }
    }
}

any_image resizeWith(const any_image& image, uint64_t width, uint64_t height, Taps (*taps)(uint64_t, uint64_t)) {
    // The zero tests also protect the taps functions, which divide by the target size and use
    // source - 1.
    if (image.empty() || width == 0 || height == 0) return any_image();
    any_image out(width, height, image.channels, image.type);
    out.setLayout(image.layout());
    const Taps tx = taps(image.width, width), ty = taps(image.height, height);
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        resample<T>(image, out, tx, ty);
    });
    return out;
}

}  // namespace

any_image resizeArea(const any_image& image, uint64_t width, uint64_t height) {
    return resizeWith(image, width, height, areaTaps);
}

any_image resizeLinear(const any_image& image, uint64_t width, uint64_t height) {
    return resizeWith(image, width, height, linearTaps);
}

any_image downscale(const any_image& image, int32_t factor) {
    if (factor < 1) throw std::runtime_error("Invalid downscale factor");
    const uint64_t f = static_cast<uint64_t>(factor);
    // A 10 x 7 image with factor 4 gives 2 x 1 pixels, read from the first 8 columns and 4 rows.
    const uint64_t w = image.width / f, h = image.height / f;
    if (image.empty() || w == 0 || h == 0) return any_image();
    // The crop is a view: only the first w * f columns and h * f rows are read.
    any_image crop = image;
    crop.width = w * f;
    crop.height = h * f;
    // With the sides cropped to multiples of f, the scale is exactly f and each source pixel of a
    // block gets the same weight.
    return resizeArea(crop, w, h);
}
