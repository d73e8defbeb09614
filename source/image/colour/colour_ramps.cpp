/*
 * Generates legend ramps and reproducible sets of distinct colours. The grey, heat and palette
 * ramps each build a colour function on the registered colour map services and pass it to the
 * general colorRampImage, which evaluates it once per row and fills that row with the result.
 * randomColors stands apart and draws candidates from a small generator with a fixed start value.
 */
#include "image/colour/colour_ramps.h"

#include <new>
#include <set>
#include <stdexcept>

#include "image/colour/colour_map_services.h"

typed_image<uint8_t> colorRampImage(uint64_t width, uint64_t height, const ColorFunction& f) {
    if (!f || width == 0 || height == 0) return typed_image<uint8_t>();
    typed_image<uint8_t> image(width, height, 3);
    image.setLayout(ChannelLayout::fromFormat(2));
    // Five rows give 1, 0.75, 0.5, 0.25 and 0; a single row shows f(1), as the divisor is then 1
    // instead of 0.
    const double d = height < 2 ? 1.0 : double(height - 1);
    for (uint64_t i = 0; i < height; ++i) {
        const uint32_t c = f(1.0 - double(i) / d);
        uint8_t* row = image.row(i);
        for (uint64_t x = 0; x < width; ++x) {
            row[3 * x] = uint8_t(c);
            row[3 * x + 1] = uint8_t(c >> 8);
            row[3 * x + 2] = uint8_t(c >> 16);
        }
    }
    return image;
}

typed_image<uint8_t> colorRampImage(uint64_t width, uint64_t height, bool grey) {
    const std::shared_ptr<const ColourMapServices> maps = colourMapServices();
    if (grey) return colorRampImage(width, height, [&](double x) { return maps->grayRamp(x); });
    return colorRampImage(width, height, [&](double x) { return maps->heatColor(128, x); });
}

typed_image<uint8_t> paletteRampImage(uint64_t width, uint64_t height, const Palette& palette) {
    const std::vector<vector3<float>> table = colourMapServices()->paletteTable(palette, true);
    const auto byte = [](float v) { return uint32_t(v <= 0 ? 0 : (v >= 255 ? 255 : v)); };
    return colorRampImage(width, height, [&](double x) {
        const vector3<float> c = paletteTableColor(table, x);
        return byte(c.x) | byte(c.y) << 8 | byte(c.z) << 16;
    });
}

std::vector<std::array<uint8_t, 3>> randomColors(uint64_t n, int minBrightness) {
    std::vector<std::array<uint8_t, 3>> colors;
    if (n == 0) return colors;
    if (n > colors.max_size()) throw std::bad_alloc();
    colors.reserve(n);
    // A xorshift generator must not start at zero, because shifts and exclusive ors would keep it
    // there.
    uint64_t state = 1;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::set<uint32_t> seen;
    int failures = 0;
    while (colors.size() < n) {
        const uint64_t o1 = next(), o2 = next(), o3 = next();
        const std::array<uint8_t, 3> c = {uint8_t(o3), uint8_t(o2), uint8_t(o1)};
        const uint32_t key = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16;
        // The mean is an integer division: with a minimum of 100, a channel sum of 302 gives 100
        // and is rejected, while 303 passes.
        if (seen.count(key) || (int(c[0]) + int(c[1]) + int(c[2])) / 3 <= minBrightness) {
            if (++failures > 10000) throw std::runtime_error("Can't get random colors");
            continue;
        }
        seen.insert(key);
        colors.push_back(c);
        failures = 0;
    }
    return colors;
}
