/*
 * Computes a heat ramp colour by the usual HSL conversion: heatColor derives the channel bounds p
 * and q, hueChannel evaluates each channel at a hue shifted by a third, and byteOf quantises it.
 */
#include "image/colour/heat_color.h"

#include <algorithm>
#include <cmath>

namespace {

double hueChannel(double p, double q, double t) {
    // One wrap is enough, as the shifted hues stay within -1/3..1.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6.0) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6;
    return p;
}

// Chromatic channels scale by 256 and saturate at 255 (so that full intensity reaches 255).
std::uint32_t byteOf(double v) {
    const double s = v * 256.0;
    if (s > 255.0) return 255;
    return s > 0.0 ? static_cast<std::uint32_t>(s) : 0;
}

}  // namespace

std::uint32_t heatColor(int lightness, double x) {
    // The negated test also catches NaN, which becomes 0 (blue).
    if (!(x >= 0.0)) x = 0.0;
    if (x > 1.0) x = 1.0;
    const double h = (1.0 - x) * 2.0 / 3.0;
    const double s = 172.0 / 240.0;
    const double l = std::clamp(double(lightness) / 240.0, 0.0, 1.0);
    const double q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    const std::uint32_t r = byteOf(hueChannel(p, q, h + 1.0 / 3.0));
    const std::uint32_t g = byteOf(hueChannel(p, q, h));
    const std::uint32_t b = byteOf(hueChannel(p, q, h - 1.0 / 3.0));
    return r | (g << 8) | (b << 16);
}
