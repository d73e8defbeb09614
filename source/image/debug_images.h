#pragma once

// Image helpers of the debug output: the hooks through which engines name their intermediate images, and
// visualisations of float and masked images.

#include <array>
#include <string>
#include <vector>

#include "image/any_image.h"

// Hooks that engines call with the names of their intermediate images; they write nothing.
void debugSaveImage(const std::string& fileName, const any_image& image, bool flag1 = false, bool flag2 = false);
void debugSaveLinesImage(const std::string& fileName, const any_image& image,
                         const std::vector<std::array<float, 4>>& lines);

// The first channel of a float32 image as 8-bit grey stretched over its value range; pixels equal to
// `nodata`, and NaN pixels, pure green.
void floatImageToRgb(any_image& output, const any_image& input, float nodata);

// A copy of an 8-bit image whose samples under the mask (non-zero) are multiplied by `scale`, clamped to
// 0..255 and truncated. The mask must be one 8-bit channel of the image's size, else "Wrong mask size".
typed_image<uint8_t> scaledMaskedCopy(const typed_image<uint8_t>& input, const typed_image<uint8_t>& mask, float scale);
