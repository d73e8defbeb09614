/*
 * Divides with rounding up after checking that the intermediate sum fits, and converts float bit
 * patterns between widths. The public functions only choose the type or the field widths; the
 * templates divCeilUnsigned, widen and narrow do the work. Conversions use integer operations
 * alone, so the floating-point rounding mode has no influence on them.
 */
#include "geom/number_format.h"

#include <limits>

#include "core/exceptions.h"

namespace geom {

namespace {

// The check codes and line numbers are part of the messages that callers and logs compare against.
constexpr int64_t kZeroDivisorCode = 237281390023106LL;
constexpr int64_t kOverflowCode = 23819230180012306LL;
constexpr int kZeroDivisorLine = 9;
constexpr int kOverflowLine = 10;

template <class U> U divCeilUnsigned(U value, U divisor) {
    if (divisor == 0)
        throwAssertionError(kZeroDivisorCode, kZeroDivisorLine);
    // The zero test has to come first, as a zero divisor would make this limit wrap to 0. For 32
    // bits and divisor 4 the largest accepted value is 4294967292, whose sum with 3 just fits.
    if (value > std::numeric_limits<U>::max() - divisor + 1)
        throwAssertionError(kOverflowCode, kOverflowLine);
    return U((value + (divisor - 1)) / divisor);
}

// Shared by the 16-bit and 24-bit formats, which differ only in their field widths.
template <int ExponentBits, int FractionBits> uint32_t widen(uint32_t bits) {
    constexpr int bias = (1 << (ExponentBits - 1)) - 1;
    constexpr uint32_t exponentMax = (1u << ExponentBits) - 1;
    constexpr uint32_t fractionMask = (1u << FractionBits) - 1;
    constexpr int shift = 23 - FractionBits;
    const uint32_t sign = (bits >> (ExponentBits + FractionBits)) & 1u;
    const uint32_t exponent = (bits >> FractionBits) & exponentMax;
    uint32_t fraction = bits & fractionMask;
    uint32_t result = sign << 31;
    if (exponent == 0) {
        if (fraction == 0)
            return result;
        int s = 0;
        // A subnormal has no implicit leading one, so the fraction is shifted until one appears
        // and the exponent drops by the same count. Half 0x0001 takes 10 shifts, giving exponent
        // 127 - 15 + 1 - 10 = 103 and the result 0x33800000, which is 2^-24.
        while ((fraction & (1u << FractionBits)) == 0) {
            fraction <<= 1;
            ++s;
        }
        fraction &= fractionMask;
        const uint32_t e = uint32_t(127 - bias + 1 - s);
        return result | (e << 23) | (fraction << shift);
    }
    if (exponent == exponentMax)
        return result | 0x7F800000u | (fraction << shift);
    return result | ((exponent + 127 - bias) << 23) | (fraction << shift);
}

template <int ExponentBits, int FractionBits> uint32_t narrow(uint32_t bits) {
    constexpr int bias = (1 << (ExponentBits - 1)) - 1;
    constexpr int exponentMax = (1 << ExponentBits) - 1;
    constexpr int shift = 23 - FractionBits;
    constexpr uint32_t infinity = uint32_t(exponentMax) << FractionBits;
    const uint32_t sign = (bits >> 31) << (ExponentBits + FractionBits);
    const int E = int((bits >> 23) & 0xFF);
    const uint32_t m = bits & 0x7FFFFF;
    int e = E - (127 - bias);
    if (E == 255) {
        if (m == 0)
            return sign | infinity;
        uint32_t fraction = m >> shift;
        // A NaN whose set bits are all shifted out would turn into infinity, so one bit is kept:
        // 0x7F800001 becomes half 0x7C01.
        if (fraction == 0)
            fraction = 1;
        return sign | infinity | fraction;
    }
    if (e <= 0) {
        // Such a value is below half the smallest subnormal and rounds to a signed zero. The test
        // also keeps the shift t at 24 or less.
        if (e < -FractionBits)
            return sign;
        const uint32_t M = m | 0x800000u;
        const int t = shift + 1 - e;
        // Adding half a unit less one, plus the lowest kept bit, rounds ties to even. A carry out
        // of the fraction yields the pattern of the smallest normal number without further work.
        return sign | ((M + (1u << (t - 1)) - 1 + ((M >> t) & 1u)) >> t);
    }
    uint32_t rounded = m + ((1u << (shift - 1)) - 1) + ((m >> shift) & 1u);
    if (rounded & 0x800000u) {
        rounded = 0;
        ++e;
    }
    // The test follows the rounding carry because that can raise the exponent. For half, 65520 has
    // e = 30 and fraction 0x7FF000; rounding carries, e becomes 31 and the result is infinity.
    if (e > exponentMax - 1)
        return sign | infinity;
    return sign | (uint32_t(e) << FractionBits) | (rounded >> shift);
}

}  // namespace

uint64_t divCeilChecked(uint64_t value, uint64_t divisor) {
    return divCeilUnsigned<uint64_t>(value, divisor);
}

uint32_t divCeilCheckedUInt(uint32_t value, uint32_t divisor) {
    return divCeilUnsigned<uint32_t>(value, divisor);
}

int32_t divCeilCheckedInt(int32_t value, int32_t divisor) {
    if (value < 0 || divisor <= 0)
        throwAssertionError(kZeroDivisorCode, kZeroDivisorLine);
    // The limit is computed in 64 bits because 2^31 does not fit int32_t.
    if (int64_t(value) > (int64_t(1) << 31) - divisor)
        throwAssertionError(kOverflowCode, kOverflowLine);
    return (value + (divisor - 1)) / divisor;
}

uint32_t halfBitsToFloatBits(uint16_t bits) {
    return widen<5, 10>(bits);
}

uint16_t floatBitsToHalfBits(uint32_t bits) {
    return uint16_t(narrow<5, 10>(bits));
}

uint32_t float24BitsToFloatBits(uint32_t bits) {
    // The top byte is dropped, so stray bits above the 24-bit sample do not reach the sign.
    return widen<7, 16>(bits & 0xFFFFFFu);
}

uint32_t floatBitsToFloat24Bits(uint32_t bits) {
    return narrow<7, 16>(bits);
}

}  // namespace geom
