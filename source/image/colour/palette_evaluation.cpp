/*
 * Builds 256-entry colour tables from palettes and converts colours between RGB and HSL for
 * shading. paletteColorize must fill an evaluator before its lookups return palette colours;
 * makeLogColorTable shows the whole path from built-in palette to table to sampled colours.
 * PixelColourMaps offers these functions through the ColourMapServices interface, and
 * installColourMaps registers it for callers such as the elevation colouring.
 */
#include "image/colour/palette_evaluation.h"

#include <algorithm>
#include <cmath>
#include <tuple>

vector3<float> PaletteEvaluator::colorAt(double t) const {
    return paletteTableColor(colors, t);
}

vector3<float> PaletteEvaluator::color(double value) const {
    if (colors.empty()) return vector3<float>();
    // An empty range would divide by zero below, so the last colour stands for every value.
    if (min >= max) return colors.back();
    const float range = max - min;
    double t = (value - double(min)) / double(range);
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    return colorAt(t);
}

void paletteColorize(PaletteEvaluator& evaluator, const Palette& palette, bool interpolate) {
    std::vector<PaletteEntry> sorted = palette.entries;
    // Entries of equal value are ordered by colour, so the table does not depend on the order in
    // which the palette lists them.
    std::sort(sorted.begin(), sorted.end(), [](const PaletteEntry& a, const PaletteEntry& b) {
        // NaN values go last, so that the order stays a strict weak ordering for the sort.
        const bool an = std::isnan(a.value), bn = std::isnan(b.value);
        return std::tie(an, a.value, a.red, a.green, a.blue) < std::tie(bn, b.value, b.red, b.green, b.blue);
    });
    paletteValueRange(palette, &evaluator.min, &evaluator.max);
    const auto colourOf = [](const PaletteEntry& e) { return vector3<float>(e.red, e.green, e.blue); };
    evaluator.colors.assign(256, vector3<float>());
    if (sorted.empty()) return;
    // With no range to spread over, the whole table takes the last sorted colour, and the loop
    // below can rely on having at least two entries.
    if (sorted.size() == 1 || evaluator.min >= evaluator.max) {
        evaluator.colors.assign(256, colourOf(sorted.back()));
        return;
    }
    const float lo = evaluator.min, range = evaluator.max - evaluator.min;
    std::size_t k = 0;
    // As t grows with j, k only moves forward, and the k + 2 test keeps sorted[k + 1] in bounds.
    // In palette 1, j = 100 gives t = 0.392 between 0.25 and 0.5, so w = 0.569 and blue falls from
    // 255 to about 110.
    for (int j = 0; j < 256; ++j) {
        const float t = float(j) * range / 255.0f + lo;
        while (k + 2 < sorted.size() && t > sorted[k + 1].value) ++k;
        const PaletteEntry& a = sorted[k];
        const PaletteEntry& b = sorted[k + 1];
        vector3<float>& out = evaluator.colors[std::size_t(j)];
        // Entries sharing a value would make the weight divide by zero; the later one wins.
        if (a.value == b.value) {
            out = colourOf(b);
        } else if (interpolate) {
            const float w = (t - a.value) / (b.value - a.value);
            out = vector3<float>(float(b.red) * w + float(a.red) * (1 - w), float(b.green) * w + float(a.green) * (1 - w),
                                 float(b.blue) * w + float(a.blue) * (1 - w));
        } else {
            // In steps, the last slot takes the upper entry, whose colour would otherwise not
            // appear at the top of the table.
            out = colourOf(j == 255 ? b : a);
        }
    }
}

Palette makePalette(int kind) {
    Palette p;
    const auto add = [&p](float v, uint8_t r, uint8_t g, uint8_t b) { p.entries.push_back({v, r, g, b}); };
    switch (kind) {
        case 0:
            add(-1, 5, 24, 82);
            add(0, 255, 255, 255);
            add(0.1f, 191, 165, 127);
            add(0.3f, 135, 184, 0);
            add(0.6f, 0, 115, 0);
            add(1, 0, 0, 0);
            break;
        case 1:
            add(0, 0, 0, 255);
            add(0.25f, 0, 255, 255);
            add(0.5f, 0, 255, 0);
            add(0.75f, 255, 255, 0);
            add(1, 255, 0, 0);
            break;
        case 2:
            add(0, 0, 0, 0);
            add(1, 255, 255, 255);
            break;
        case 3: {
            // The hues heatColor uses at x = 0, 0.25, 0.5, 0.75 and 1, here at lightness 128.
            // Between these five entries an interpolated table blends in RGB rather than along the
            // hue.
            const double hues[5] = {2.0 / 3.0, 0.5, 1.0 / 3.0, 1.0 / 6.0, 0.0};
            for (int i = 0; i < 5; ++i) {
                const uint32_t c = hslToRgb({hues[i], 172.0 / 240.0, 128.0 / 240.0});
                add(float(i) * 0.25f, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16));
            }
            break;
        }
        default: break;
    }
    return p;
}

hsl_color rgbToHsl(uint8_t red, uint8_t green, uint8_t blue) {
    const double r = std::min(1.0, red / 255.0), g = std::min(1.0, green / 255.0), b = std::min(1.0, blue / 255.0);
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    hsl_color c;
    c.lightness = (mx + mn) / 2;
    // Greys keep hue and saturation 0; leaving here also keeps the divisions by d and by 2 - mx -
    // mn away from zero.
    if (mx == mn) return c;
    const double d = mx - mn;
    c.saturation = c.lightness <= 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
    if (mx == r)
        c.hue = (g - b) / d;
    else if (mx == g)
        c.hue = (b - r) / d + 2;
    else
        c.hue = (r - g) / d + 4;
    c.hue /= 6;
    // Reds leaning to blue come out negative: (255, 0, 128) gives -0.084, which wraps to 0.916.
    if (c.hue < 0) c.hue += 1;
    if (c.hue > 1) c.hue -= 1;
    return c;
}

namespace {

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

uint32_t hueByte(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    double v;
    if (6 * t < 1)
        v = p + (q - p) * 6 * t;
    else if (2 * t < 1)
        v = q;
    else if (3 * t < 2)
        v = p + (q - p) * (2.0 / 3.0 - t) * 6;
    else
        v = p;
    if (v * 256 > 255) return 255;
    return v > 0 ? uint32_t(v * 256) : 0;
}

}  // namespace

uint32_t hslToRgb(const hsl_color& colour) {
    const double h = clamp01(colour.hue), s = clamp01(colour.saturation), l = clamp01(colour.lightness);
    if (s == 0) {
        const uint32_t v = uint32_t(l * 255);
        return v | v << 8 | v << 16;
    }
    // q is the highest channel level and p the lowest, with l midway between them; l = 0.5 and s =
    // 1 give 1 and 0.
    const double q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    return hueByte(p, q, h + 1.0 / 3.0) | hueByte(p, q, h) << 8 | hueByte(p, q, h - 1.0 / 3.0) << 16;
}

uint32_t shadeColor(uint8_t red, uint8_t green, uint8_t blue, double factor) {
    // Skips the HSL round trip, so unshaded colours keep their exact bytes.
    if (factor == 1.0) return uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16;
    hsl_color c = rgbToHsl(red, green, blue);
    // The clamp means shading can darken but not brighten. Red (255, 0, 0) at factor 0.5 drops
    // from lightness 0.5 to 0.25 and becomes (128, 0, 0).
    c.lightness *= clamp01(factor);
    return hslToRgb(c);
}

uint32_t grayRamp(double x) {
    if (x < 0) return 0;
    if (x > 1) return 0xffffff;
    const uint32_t v = uint32_t(x * 255);
    return v | v << 8 | v << 16;
}

void makeLogColorTable(std::vector<vector3<unsigned char>>& table, int count, int kind, bool reverse) {
    // A negative count gives an empty table.
    table.resize(std::size_t(std::max(count, 0)));
    PaletteEvaluator evaluator;
    paletteColorize(evaluator, makePalette(kind), true);
    for (int i = 0; i < count; ++i) {
        // Index 0 is set by hand because log(0) is minus infinity. With count = 256, index 16
        // lands at 0.5, so the low indices spread over much of the palette; index 1 shares x = 0
        // with index 0.
        double x = i == 0 ? 0.0 : std::log(double(i)) / std::log(double(count));
        // A single entry divides 0 by 0: it takes the first colour.
        if (std::isnan(x)) x = 0;
        if (reverse) x = 1 - x;
        // x is looked up as a palette value, not as a position in the table, so entries of palette
        // 0 below 0 are not reached from here.
        const vector3<float> c = evaluator.color(clamp01(x));
        table[std::size_t(i)] = vector3<unsigned char>((unsigned char)c.x, (unsigned char)c.y, (unsigned char)c.z);
    }
}

namespace {

class PixelColourMaps : public ColourMapServices {
public:
    // Builds a new table on each call, so callers should fetch it once per image rather than per
    // pixel.
    std::vector<vector3<float>> paletteTable(const Palette& palette, bool interpolate) const override {
        PaletteEvaluator evaluator;
        paletteColorize(evaluator, palette, interpolate);
        return evaluator.colors;
    }
    uint32_t shadeColor(uint8_t red, uint8_t green, uint8_t blue, double factor) const override {
        // The leading :: selects the free function; without it this method would call itself.
        return ::shadeColor(red, green, blue, factor);
    }
    uint32_t heatColor(int lightness, double x) const override { return ::heatColor(lightness, x); }
    uint32_t grayRamp(double x) const override { return ::grayRamp(x); }
};

}  // namespace

std::shared_ptr<const ColourMapServices> makeColourMapServices() { return std::make_shared<PixelColourMaps>(); }

void installColourMaps() { setColourMapServices(makeColourMapServices()); }
