#pragma once

// Small generated colour images for legends, and sets of distinct colours for labels.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/palette.h"
#include "image/any_image.h"

// A colour function: value to packed RGB (red in the lowest byte).
using ColorFunction = std::function<uint32_t(double)>;

// A vertical 8-bit RGB ramp: row 0 shows f(1), the bottom row f(0). An empty function or size gives an
// empty image.
typed_image<uint8_t> colorRampImage(uint64_t width, uint64_t height, const ColorFunction& f);
// The grey ramp when `grey` is set, else the heat ramp (blue at 0 to red at 1).
typed_image<uint8_t> colorRampImage(uint64_t width, uint64_t height, bool grey);
typed_image<uint8_t> paletteRampImage(uint64_t width, uint64_t height, const Palette& palette);

// n distinct colours whose integer channel mean exceeds `minBrightness`, always the same for the same
// arguments. Throws "Can't get random colors" after more than 10000 rejected candidates in a row.
std::vector<std::array<uint8_t, 3>> randomColors(uint64_t n, int minBrightness);
