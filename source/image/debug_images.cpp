/*
 * Stretches a float image into a viewable RGB picture and scales the masked part of an 8-bit
 * image; the two save hooks have empty bodies. The functions share no state and can be called in
 * any order.
 */
#include "image/debug_images.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "image/resampling/image_fill.h"

void debugSaveImage(const std::string&, const any_image&, bool, bool) {}

void debugSaveLinesImage(const std::string&, const any_image&, const std::vector<std::array<float, 4>>&) {}

void floatImageToRgb(any_image& output, const any_image& input, float nodata) {
    const typed_image<float> in(input);
    output.create(in.width, in.height, 3, DT_UINT8);
    fillZero(output, true);
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    bool counted = false;
    // A first pass finds the value range. Missing pixels are left out, since a far-off no-data
    // value would flatten the contrast of the rest.
    for (uint64_t y = 0; y < in.height; ++y)
        for (uint64_t x = 0; x < in.width; ++x) {
            const float v = in.at(x, y, 0);
            if (v == nodata || std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            counted = true;
        }
    // Without a counted pixel the range becomes 0..1. A constant image of 5 gets the range 5..6,
    // so its pixels map to 0.
    if (!counted) lo = 0.0f;
    if (!counted || lo == hi) hi = lo + 1.0f;
    for (uint64_t y = 0; y < in.height; ++y) {
        uint8_t* o = static_cast<uint8_t*>(output.rowAddress(y));
        for (uint64_t x = 0; x < in.width; ++x, o += 3) {
            const float v = in.at(x, y, 0);
            // NaN marks a missing value as much as the no-data value does.
            if (v == nodata || std::isnan(v)) {
                // Red and blue stay 0 from the fill above, so setting green alone gives the marker
                // colour.
                o[1] = 255;
                continue;
            }
            // In a range of 10..30 the value 15 gives 5 * 255 / 20 = 63.75, stored as 64.
            const double g = std::round(double(v - lo) * 255.0 / double(hi - lo));
            const uint8_t b = uint8_t(std::clamp(g, 0.0, 255.0));
            o[0] = o[1] = o[2] = b;
        }
    }
}

typed_image<uint8_t> scaledMaskedCopy(const typed_image<uint8_t>& input, const typed_image<uint8_t>& mask,
                                      float scale) {
    if (mask.width != input.width || mask.height != input.height || mask.channels != 1)
        throw std::runtime_error("Wrong mask size");
    typed_image<uint8_t> out(input.width, input.height, input.channels);
    const int64_t h = int64_t(input.height);
    const uint64_t c = input.channels;
#pragma omp parallel for if (input.width * input.height * c >= (uint64_t(1) << 15))
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* s = input.row(uint64_t(y));
        const uint8_t* m = mask.row(uint64_t(y));
        uint8_t* o = out.row(uint64_t(y));
        for (uint64_t x = 0; x < input.width; ++x)
            for (uint64_t k = 0; k < c; ++k) {
                float t = s[x * c + k];
                if (m[x] != 0) {
                    t = t * scale;
                    if (t < 0) t = 0;
                }
                // With scale 1.5 a masked 101 becomes 151.5 and is stored as 151, while 200
                // becomes 300 and is capped at 255. Unmasked samples pass through the float
                // unchanged.
                o[x * c + k] = t > 255.0f ? 255 : uint8_t(t);
            }
    }
    return out;
}
