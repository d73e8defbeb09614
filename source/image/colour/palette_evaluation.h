#pragma once

// Turning values into colours: the 256-entry table of a palette, the built-in palettes, the HSL colour
// model with the heat, shade and grey ramps, and logarithmically spaced colour lists. Packed colours keep
// red in bits 0-7, green in 8-15 and blue in 16-23.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/palette.h"
#include "geom/vector.h"
#include "image/colour/colour_map_services.h"
#include "image/colour/heat_color.h"

struct PaletteEvaluator {
    // Exactly 256 entries once built, components 0-255; entry j stands for min + j (max - min) / 255.
    std::vector<vector3<float>> colors;
    float min = 0;
    float max = 0;

    // Entry trunc((n - 1) clamp(t, 0, 1)); black for an empty table.
    vector3<float> colorAt(double t) const;
    // The entry below the value; the last entry when min >= max; black for an empty table.
    vector3<float> color(double value) const;
};

// Builds the table from a sorted copy of the palette: interpolated between entries, or in steps (each
// entry's colour up to the next one).
void paletteColorize(PaletteEvaluator& evaluator, const Palette& palette, bool interpolate);

// 0 "NDVI", 1 "Heat", 2 "Gray", 3 "Default"; any other kind gives an empty palette.
Palette makePalette(int kind);

struct hsl_color {
    double hue = 0;  // 0 red, 1/3 green, 2/3 blue
    double saturation = 0;
    double lightness = 0;
};

hsl_color rgbToHsl(uint8_t red, uint8_t green, uint8_t blue);
// Chromatic channels scale by 256 and saturate, the grey case scales by 255.
uint32_t hslToRgb(const hsl_color& colour);
// Unchanged for a factor of exactly 1; else the HSL lightness times the factor clamped to [0, 1].
uint32_t shadeColor(uint8_t red, uint8_t green, uint8_t blue, double factor);
// Black below 0, white above 1, else grey trunc(255 x).
uint32_t grayRamp(double x);

// `count` colours of the built-in palette `kind` at ln(i) / ln(count) (reversed: 1 minus that).
void makeLogColorTable(std::vector<vector3<unsigned char>>& table, int count, int kind, bool reverse);

// The colour maps above as the services that ramp images and elevation colouring call through.
std::shared_ptr<const ColourMapServices> makeColourMapServices();
// Registers them (setColourMapServices); programs call it once at start-up.
void installColourMaps();
