#pragma once

// Binary masks kept as bits: row by row, ceil(W / 32) 32-bit words per row, pixel x of row y in bit
// (x mod 32) of word y * ceil(W / 32) + x / 32, least significant bit first; the bits of a row's last word
// beyond W are 0. W and H are not stored.

#include <cstdint>
#include <vector>

#include "image/any_image.h"

namespace gpu {

// The mask image's first byte per pixel must be 0 or the mask value.
std::vector<uint32_t> packMask(const any_image& mask, uint64_t width, uint64_t height, uint8_t maskValue);
// Makes `output` a W x H single-channel uint8 image of the mask value and 0. A packed mask of another
// length than H * ceil(W / 32) words is refused before the output is touched.
void unpackMask(any_image& output, const std::vector<uint32_t>& packed, uint64_t width, uint64_t height,
                uint8_t maskValue);
// output = a^2 + b^2 for two single-channel float32 images of one size.
void squaredMagnitude(any_image& output, const any_image& a, const any_image& b);

}  // namespace gpu
