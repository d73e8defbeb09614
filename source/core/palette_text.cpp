#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/palette.h"

void paletteValueRange(const Palette& palette, float* min, float* max) {
    float lo = std::numeric_limits<float>::max(), hi = -std::numeric_limits<float>::max();
    for (const PaletteEntry& e : palette.entries) {
        if (e.value < lo) lo = e.value;
        if (e.value > hi) hi = e.value;
    }
    if (min) *min = lo;
    if (max) *max = hi;
}

bool writePalette(const Palette& palette, std::ostream& out) {
    out << "ColorMap 1 1\n";
    for (const PaletteEntry& e : palette.entries) {
        const float percent = e.value * 100.0f;
        out << double(percent) << ' ' << int(e.red) << ' ' << int(e.green) << ' ' << int(e.blue) << '\n';
    }
    return !out.fail();
}

bool writePaletteFile(const Palette& palette, std::ofstream& out) {
    if (out.fail()) return false;
    return writePalette(palette, out);
}

bool readPalette(Palette& palette, std::istream& in) {
    std::vector<PaletteEntry> read;
    bool headerSeen = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!headerSeen) {
            std::string word;
            int version = 0;
            // The number after the version is not used.
            fields >> word >> version;
            if (fields.fail() || word != "ColorMap" || version < 1 || version > 3) return false;
            headerSeen = true;
            continue;
        }
        float v = 0;
        int r = 0, g = 0, b = 0;
        fields >> v >> r >> g >> b;
        // NaN and infinite values have no place on a value axis; such lines are skipped like garbage.
        if (fields.fail() || !std::isfinite(v)) continue;
        read.push_back({v * 0.01f, uint8_t(r & 0xff), uint8_t(g & 0xff), uint8_t(b & 0xff)});
    }
    if (!headerSeen) return true;
    // Values that all lie within +-1.01 were written as fractions: scale them back to their written numbers.
    // Judging by the largest magnitude keeps a descending palette that ends at 0 intact.
    float largest = 0;
    for (const PaletteEntry& e : read) largest = std::max(largest, std::fabs(e.value));
    if (!read.empty() && largest <= 0.0101f)
        for (PaletteEntry& e : read) e.value *= 100.0f;
    palette.entries = std::move(read);
    return true;
}

Palette paletteFromString(const std::string& text) {
    Palette palette;
    std::istringstream in(text);
    if (!readPalette(palette, in)) return Palette();
    return palette;
}

std::string paletteToString(const Palette& palette) {
    std::ostringstream out;
    if (!writePalette(palette, out)) return std::string();
    return out.str();
}
