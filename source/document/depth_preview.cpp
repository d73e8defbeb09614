/*
 * Turns depths into an 8-bit grey or heat-coloured picture and computes weights that fade towards
 * missing pixels; a depth of zero counts as missing throughout. The preview scans the depths for
 * their extremes, raises the low end with a histogram and then maps each row on its own, which
 * allows the parallel loop. featherWeights is separate and uses the caller's buffer for both its
 * working values and its result.
 */
#include "document/depth_preview.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "image/channel_layout.h"
#include "image/colour/heat_color.h"
#include "image/filters/distance_transform.h"

namespace {

constexpr float kTiny = 1.1920928955078125e-7f;
constexpr float kInverseOfTiny = 8388608.0f;

// The cap 8388608 equals 1 / kTiny, so the curve has no jump there. Zero and negative values get
// the cap too.
float inverted(float v) {
    return v < kTiny ? kInverseOfTiny : 1.0f / v;
}

}  // namespace

typed_image<unsigned char> renderDepthPreview(const float* depths, std::uint64_t width, std::uint64_t height,
                                              int channels, bool inverse) {
    if (!depths || (channels != 1 && channels != 3)) return typed_image<unsigned char>();
    const std::uint64_t n = width * height;
    float lowest = 3.4028235e38f, highest = -3.4028235e38f;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = depths[i];
        if (v == 0.0f) continue;
        ++count;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    float lower = lowest, upper = highest;
    const float span = highest - lowest;
    if (count > 0 && span > 0.0f) {
        std::array<std::uint64_t, 100> bins{};
        for (std::uint64_t i = 0; i < n; ++i) {
            const float v = depths[i];
            if (v == 0.0f) continue;
            // For depths from 2 to 12, a depth of 7 falls in bin 50; 12 itself gives 100 and is
            // clamped to bin 99.
            const float position = (v - lowest) * 100.0f / span;
            const int bin = std::isnan(position) ? 0 : std::clamp(static_cast<int>(position), 0, 99);
            ++bins[std::size_t(bin)];
        }
        // The low end moves to the first bin where a thousandth of the depths is reached. With
        // 5000 depths from 2 to 12, three in bin 0 and the next in bin 20, it becomes 4. Below
        // 1000 depths the threshold is 0 and the minimum stays.
        const std::uint64_t threshold = count / 1000;
        int j = 100;
        std::uint64_t sum = 0;
        for (int b = 0; b < 100; ++b) {
            sum += bins[std::size_t(b)];
            if (sum >= threshold) {
                j = b;
                break;
            }
        }
        lower = float(j) * span / 100.0f + lowest;
    }
    if (inverse) {
        lower = inverted(lower);
        upper = inverted(upper);
    }
    // Inverting reverses the order: 2 and 12 become 0.5 and about 0.083.
    if (lower > upper) std::swap(lower, upper);
    // All depths equal: no range to spread them over, so every one shows at the bottom of the ramp.
    const float range = upper - lower;
    typed_image<unsigned char> out(width, height, std::uint64_t(channels));
    if (channels == 3) out.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t y = 0; y < std::int64_t(height); ++y) {
        const float* row = depths + std::uint64_t(y) * width;
        unsigned char* target = out.row(std::uint64_t(y));
        for (std::uint64_t x = 0; x < width; ++x) {
            const float d = row[x];
            const float v = inverse ? inverted(d) : d;
            float h = range > 0.0f && std::isfinite(range) ? (v - lower) / range : 0.0f;
            // Written as a negation so that NaN also becomes 0, along with depths under the raised
            // low end.
            if (!(h >= 0.0f)) h = 0.0f;
            if (h > 1.0f) h = 1.0f;
            if (channels == 1) {
                target[x] = d != 0.0f ? static_cast<unsigned char>(255.0f * h) : 0;
            } else {
                // The lowest byte of the colour is red, matching the RGB layout set above.
                const std::uint32_t c = d != 0.0f ? heatColor(128, h) : 0u;
                target[3 * x] = static_cast<unsigned char>(c & 0xFF);
                target[3 * x + 1] = static_cast<unsigned char>((c >> 8) & 0xFF);
                target[3 * x + 2] = static_cast<unsigned char>((c >> 16) & 0xFF);
            }
        }
    }
    return out;
}

typed_image<unsigned char> renderDepthPreview(const any_image& image, int channels, bool inverse) {
    if (image.empty()) return typed_image<unsigned char>();
    const typed_image<float> depth(image.clone());
    return renderDepthPreview(static_cast<const float*>(depth.data), depth.width, depth.height, channels, inverse);
}

void featherWeights(const typed_image<float>& image, float* weights) {
    if (image.empty() || !weights) return;
    const std::uint64_t w = image.width, h = image.height;
    for (std::uint64_t y = 0; y < h; ++y) {
        const float* row = image.row(y);
        // Missing pixels are the zeros from which the transform measures, so each weight becomes
        // the squared distance to the nearest of them. The buffer must hold width times height
        // floats.
        for (std::uint64_t x = 0; x < w; ++x) weights[y * w + x] = row[x] != 0.0f ? 1000000.0f : 0.0f;
    }
    any_image field(DT_FLOAT32, weights, w, h, 1, w);
    squaredDistanceTransform(field, 3.4028235e38f);
    // Weights reach 1 at a fiftieth of the width: at 1000 pixels wide, a distance of 5 gives 0.25
    // and 20 gives 1. The lower clamp keeps every weight above zero.
    const float scale = 50.0f / float(w);
    for (std::uint64_t i = 0; i < w * h; ++i) {
        const float d = std::min(weights[i], 1000000.0f);
        weights[i] = std::clamp(std::sqrt(d) * scale, 0.000001f, 1.0f);
    }
}
