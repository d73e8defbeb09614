#pragma once

// The colour maps that the elevation colouring and the ramp images stand on: palette tables, hillshade
// darkening and the heat and grey ramps. The pixel-kernel colour maps implement them and register the
// implementation at start-up; the functions that need one throw when none is registered.
// Packed colours keep red in the lowest byte, then green, then blue.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/palette.h"
#include "geom/vector.h"

class ColourMapServices {
public:
    virtual ~ColourMapServices() = default;
    // The 256-entry table of float RGB colours (0..255) spanning the palette's value range, interpolated
    // between the stops when `interpolate` is set.
    virtual std::vector<vector3<float>> paletteTable(const Palette& palette, bool interpolate) const = 0;
    // The colour darkened for hillshading: unchanged for exactly 1, else its HSL lightness times the factor.
    virtual uint32_t shadeColor(uint8_t red, uint8_t green, uint8_t blue, double factor) const = 0;
    // Blue at 0 through red at 1, lightness on a scale of 240.
    virtual uint32_t heatColor(int lightness, double x) const = 0;
    virtual uint32_t grayRamp(double x) const = 0;
};

// Installs the implementation (an empty pointer removes it). Thread-safe.
void setColourMapServices(std::shared_ptr<const ColourMapServices> services);
// Throws std::logic_error "Colour map services are not registered" when there is none.
std::shared_ptr<const ColourMapServices> colourMapServices();

// Entry min(trunc(t * (n - 1)), n - 1) of a palette table, t clamped to [0, 1]; black for an empty table.
vector3<float> paletteTableColor(const std::vector<vector3<float>>& table, double t);
