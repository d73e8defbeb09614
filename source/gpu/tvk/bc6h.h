#pragma once

// The BC6H (unsigned half float) block encoder of the texture page compression, and the float to half
// conversion its input is packed with.
//
// The encoder fits each 4 x 4 block with one line through colour space and tries the four one-region modes
// (10-bit endpoints, and 11, 12 or 16-bit base endpoints with 9, 8 or 4-bit deltas), then, for blocks no
// one line fits, the 32 two-region partitions of the modes with 10-bit bases and 5-bit deltas (regions within
// about half an octave of each other) and 7-bit bases with 6-bit deltas (further apart); it keeps the
// encoding with the least squared error in linear values.

#include <cstdint>
#include <cstring>

#include "geom/number_format.h"

namespace tvk::bc6h {

// IEEE binary32 to binary16 bits, rounding to nearest with ties to even: too large gives infinity, NaN
// keeps its top ten mantissa bits (the lowest set when they are all zero), 2^-25 and below gives zero.
inline uint16_t floatToHalf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return geom::floatBitsToHalfBits(bits);
}
inline float halfToFloat(uint16_t half) {
    const uint32_t bits = geom::halfBitsToFloatBits(half);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Encodes one block: `texels` are 16 RGBA half texels (alpha ignored) in row order, `block` receives 16
// bytes. Negative values and NaN encode as 0, infinity as the largest half.
void encodeBlock(const uint16_t texels[16][4], uint8_t block[16]);

// Encodes every 4 x 4 block of a half RGBA surface (8 bytes per texel, `stride` bytes between rows; width
// and height multiples of 4) into consecutive blocks, block rows top to bottom.
void encodeSurface(const uint8_t* surface, uint32_t width, uint32_t height, uint32_t stride, uint8_t* blocks);

// Decodes one block of the modes the encoder writes (an encoder check and the tests' reference;
// the GPU decodes for rendering). Other modes give false.
bool decodeBlock(const uint8_t block[16], uint16_t texels[16][3]);

}  // namespace tvk::bc6h
