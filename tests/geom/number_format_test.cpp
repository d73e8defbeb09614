/*
 * Checks rounding-up division with overflow detection, and conversions between 32-bit floats,
 * 16-bit halves and 24-bit floats. The conversions are compared as integer bit patterns, because
 * comparing values would hide the sign of zero and could not match NaNs. They are tested with
 * hand-picked patterns, then with a round trip of every narrow pattern, then against numpy, which
 * exchanges raw binary files with the test through a temporary directory.
 */
#include "geom/number_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/exceptions.h"
#include "support/test_support.h"

using namespace geom;
using testing_support::TempDir;

namespace {

// Turns the outcome of a call into text. A call that fails to throw yields "no exception", which
// then shows up as an ordinary mismatch; exceptions of other types pass through.
template <class F> std::string assertionText(F&& call) {
    try {
        call();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "no exception";
}

// These messages are compared whole, so altering the quoted text or the line number raised by the
// division functions breaks the tests.
const char* const kZeroDivisor = "Assertion \"237281390023106\" failed at line 9";
const char* const kOverflow = "Assertion \"23819230180012306\" failed at line 10";

TEST(DivCeilTest, RoundsUpAndRefusesZeroDivisorsAndOverflow) {
    EXPECT_EQ(divCeilChecked(0, 8), 0u);
    EXPECT_EQ(divCeilChecked(1, 8), 1u);
    EXPECT_EQ(divCeilChecked(8, 8), 1u);
    EXPECT_EQ(divCeilChecked(9, 8), 2u);
    // This is the largest dividend accepted for divisor 8: adding 7 just reaches UINT64_MAX, and
    // the quotient is 2^61 - 1. One more would wrap and is refused below. Divisor 1 adds nothing,
    // so even UINT64_MAX passes.
    EXPECT_EQ(divCeilChecked(UINT64_MAX - 7, 8), (uint64_t(1) << 61) - 1);
    EXPECT_EQ(divCeilChecked(UINT64_MAX, 1), UINT64_MAX);
    EXPECT_EQ(assertionText([] { divCeilChecked(UINT64_MAX - 6, 8); }), kOverflow);
    EXPECT_EQ(assertionText([] { divCeilChecked(5, 0); }), kZeroDivisor);

    EXPECT_EQ(divCeilCheckedUInt(UINT32_MAX - 7, 8), (uint32_t(1) << 29) - 1);
    EXPECT_EQ(assertionText([] { divCeilCheckedUInt(UINT32_MAX - 6, 8); }), kOverflow);
    EXPECT_EQ(assertionText([] { divCeilCheckedUInt(1, 0); }), kZeroDivisor);

    EXPECT_EQ(divCeilCheckedInt(9, 4), 3);
    EXPECT_EQ(divCeilCheckedInt(INT32_MAX - 3, 4), (1 << 29) - 1);
    EXPECT_EQ(assertionText([] { divCeilCheckedInt(INT32_MAX - 2, 4); }), kOverflow);
    // In the signed version a negative dividend or divisor gives the same message as a zero
    // divisor, not the overflow one.
    EXPECT_EQ(assertionText([] { divCeilCheckedInt(-1, 4); }), kZeroDivisor);
    EXPECT_EQ(assertionText([] { divCeilCheckedInt(4, -1); }), kZeroDivisor);
}

uint32_t floatBits(float value) {
    uint32_t bits;
    // Copying the bytes reads the pattern without breaking the aliasing rules, as a pointer cast
    // would.
    std::memcpy(&bits, &value, 4);
    return bits;
}

TEST(FloatFormatTest, KnownPatterns) {
    EXPECT_EQ(halfBitsToFloatBits(0x3C00), 0x3F800000u);
    // The smallest subnormal half is 2^-24, which is a normal float with exponent field 127 - 24 =
    // 103.
    EXPECT_EQ(halfBitsToFloatBits(0x0001), 0x33800000u);
    EXPECT_EQ(halfBitsToFloatBits(0x7C00), 0x7F800000u);
    EXPECT_EQ(halfBitsToFloatBits(0xFC00), 0xFF800000u);
    EXPECT_EQ(halfBitsToFloatBits(0x8000), 0x80000000u);
    EXPECT_EQ(floatBitsToHalfBits(0x3F800000), 0x3C00);
    // The 24-bit format has a sign, 7 exponent bits with bias 63 and 16 fraction bits, so 1.0 is
    // 63 << 16.
    EXPECT_EQ(floatBitsToFloat24Bits(0x3F800000), 0x3F0000u);
    // The largest finite half is 65504 and the next step would be 65536. 65520 lies halfway, and
    // the tie goes to the even pattern, which is infinity; 65519 rounds down.
    EXPECT_EQ(floatBitsToHalfBits(floatBits(65520.0f)), 0x7C00);
    EXPECT_EQ(floatBitsToHalfBits(floatBits(65519.0f)), 0x7BFF);
    // 2^-25 is half the smallest subnormal, so the tie goes to zero, while 1.5 times as much
    // rounds up to it. The tiny negative value becomes zero but keeps its sign.
    EXPECT_EQ(floatBitsToHalfBits(floatBits(0x1p-25f)), 0x0000);
    EXPECT_EQ(floatBitsToHalfBits(floatBits(1.5f * 0x1p-25f)), 0x0001);
    EXPECT_EQ(floatBitsToHalfBits(floatBits(-0x1p-26f)), 0x8000);
    // A NaN whose fraction lies below the half's fraction bits stays a NaN.
    EXPECT_EQ(floatBitsToHalfBits(0x7F800001), 0x7C01);
    // Merely dropping the low fraction bits would leave 0xFF0000, which is minus infinity.
    EXPECT_EQ(floatBitsToFloat24Bits(0xFF800001), 0xFF0001u);
    EXPECT_EQ(float24BitsToFloatBits(0x000001), 0x18800000u);  // 2^-78
    EXPECT_EQ(float24BitsToFloatBits(0x7F0000), 0x7F800000u);
}

TEST(FloatFormatTest, EveryNarrowPatternSurvivesWideningAndNarrowing) {
    // Widening loses nothing, so narrowing must restore each pattern, NaNs included. ASSERT stops
    // at the first mismatch instead of reporting millions.
    for (uint32_t bits = 0; bits < 0x10000; ++bits)
        ASSERT_EQ(floatBitsToHalfBits(halfBitsToFloatBits(uint16_t(bits))), bits) << std::hex << bits;
    for (uint32_t bits = 0; bits < 0x1000000; ++bits)
        ASSERT_EQ(floatBitsToFloat24Bits(float24BitsToFloatBits(bits)), bits) << std::hex << bits;
    // Every half is a 24-bit float exactly.
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        const uint32_t wide = halfBitsToFloatBits(uint16_t(bits));
        if ((wide & 0x7F800000u) == 0x7F800000u && (wide & 0x7FFFFFu))
            continue;  // NaN payloads move to other fraction bits
        ASSERT_EQ(float24BitsToFloatBits(floatBitsToFloat24Bits(wide)), wide) << std::hex << bits;
    }
}

// Every half pattern widened, plus values on and next to the rounding boundaries between neighbouring halves,
// compared with numpy's float16.
TEST(FloatFormatTest, AgreesWithNumpyOnEveryHalf) {
    ASSERT_TRUE(testing_support::haveTool(testing_support::systemPython()));
    std::vector<uint32_t> narrowInputs;
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        const uint32_t wide = halfBitsToFloatBits(uint16_t(bits));
        narrowInputs.push_back(wide);
        // Infinities and NaNs have no next half to form a midpoint with.
        if ((bits & 0x7C00) == 0x7C00)
            continue;
        // The midpoint to the next half up in magnitude and its two float neighbours.
        float here, next;
        const uint32_t nextWide = halfBitsToFloatBits(uint16_t(bits + 1));
        std::memcpy(&here, &wide, 4);
        std::memcpy(&next, &nextWide, 4);
        // Exact in float: between 1 and 1 + 2^-10 it gives 1 + 2^-11. Above the largest finite
        // half the next value is infinity, so the middle is infinity too, and its two neighbours
        // are a NaN and the largest float.
        const float middle = here + (next - here) / 2;
        const uint32_t middleBits = floatBits(middle);
        // Adding or subtracting 1 on the pattern gives the adjacent float, so rounding is tried on
        // the tie and just to each side of it.
        narrowInputs.push_back(middleBits);
        narrowInputs.push_back(middleBits + 1);
        narrowInputs.push_back(middleBits - 1);
    }
    TempDir dir;
    testing_support::writeFileBytes(
        dir.file("in.bin"),
        std::string(reinterpret_cast<const char*>(narrowInputs.data()), narrowInputs.size() * 4));
    const std::string script =
        "import numpy as np, sys\n"
        "d = sys.argv[1]\n"
        "np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32)"
        ".view(np.uint32).tofile(d + '/wide.bin')\n"
        "np.fromfile(d + '/in.bin', dtype=np.float32).astype(np.float16).view(np.uint16).tofile(d + '/narrow.bin')\n";
    testing_support::writeFileBytes(dir.file("check.py"), script);
    // The option keeps numpy's warnings, such as overflow in the cast, out of the output shown on
    // failure.
    const auto run = testing_support::runCommand(std::string(testing_support::systemPython()) + " -W ignore " +
                                                 dir.file("check.py") + " " + dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.output;

    const std::string wide = testing_support::readFileBytes(dir.file("wide.bin"));
    const std::string narrow = testing_support::readFileBytes(dir.file("narrow.bin"));
    // The sizes are settled first because the loops below copy from computed offsets without
    // further checks.
    ASSERT_EQ(wide.size(), 65536u * 4);
    ASSERT_EQ(narrow.size(), narrowInputs.size() * 2);
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        uint32_t expected;
        std::memcpy(&expected, wide.data() + bits * 4, 4);
        const uint32_t got = halfBitsToFloatBits(uint16_t(bits));
        const bool nan = (expected & 0x7F800000u) == 0x7F800000u && (expected & 0x7FFFFFu);
        if (nan) {  // numpy may quieten a signalling NaN; the sign and the NaN-ness must agree
            ASSERT_TRUE((got & 0x7F800000u) == 0x7F800000u && (got & 0x7FFFFFu) && (got >> 31) == (expected >> 31));
        } else {
            ASSERT_EQ(got, expected) << std::hex << bits;
            // numpy's value of every half passes through the 24-bit format unchanged.
            ASSERT_EQ(float24BitsToFloatBits(floatBitsToFloat24Bits(expected)), expected) << std::hex << bits;
        }
    }
    // Entry i of narrow.bin answers narrowInputs[i], since numpy keeps the order of the input
    // file.
    for (size_t i = 0; i < narrowInputs.size(); ++i) {
        uint16_t expected;
        std::memcpy(&expected, narrow.data() + i * 2, 2);
        const uint16_t got = floatBitsToHalfBits(narrowInputs[i]);
        // NaN results need to agree only in sign and in being NaN, as the payload may differ
        // between implementations.
        const bool nan = (expected & 0x7C00) == 0x7C00 && (expected & 0x3FF);
        if (nan)
            ASSERT_TRUE((got & 0x7C00) == 0x7C00 && (got & 0x3FF) && (got >> 15) == (expected >> 15));
        else
            ASSERT_EQ(got, expected) << std::hex << narrowInputs[i];
    }
}

}  // namespace
