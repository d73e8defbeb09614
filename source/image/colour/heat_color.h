#pragma once

#include <cstdint>

// The heat ramp: the HSL colour of hue (1 - x) * 2/3 of the circle (x clamped to 0..1: blue at 0, red at 1),
// saturation 172/240 and lightness lightness/240, packed with red in the lowest byte, then green, then blue.
std::uint32_t heatColor(int lightness, double x);
