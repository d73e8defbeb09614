#pragma once

// Rounded-up division that refuses a zero divisor and a sum that would overflow, and bit-exact conversions
// between the 32-bit IEEE float format and the 16-bit and 24-bit float formats of image samples.

#include <cstdint>

namespace geom {

// (value + divisor - 1) / divisor. Throws assertion_error for a zero divisor and for a value so large that
// value + divisor - 1 does not fit the type; the largest accepted value is the type's maximum - divisor + 1.
uint64_t divCeilChecked(uint64_t value, uint64_t divisor);
uint32_t divCeilCheckedUInt(uint32_t value, uint32_t divisor);
// The signed form also refuses a negative value and a divisor below 1.
int32_t divCeilCheckedInt(int32_t value, int32_t divisor);

// The conversions work on bit patterns only and accept every pattern. Widening is exact; narrowing rounds
// to the nearest value, ties to even, overflows to infinity and keeps NaNs NaN (their fraction shifted).
uint32_t halfBitsToFloatBits(uint16_t bits);
uint16_t floatBitsToHalfBits(uint32_t bits);
// 24-bit floats: sign bit 23, 7 exponent bits (bias 63), 16 fraction bits, in the low 24 bits.
uint32_t float24BitsToFloatBits(uint32_t bits);
uint32_t floatBitsToFloat24Bits(uint32_t bits);

}  // namespace geom
