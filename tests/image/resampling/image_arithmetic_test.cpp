/*
 * Checks image arithmetic at two scales: single samples for the numeric rules, and whole images
 * for headers, storage, row strides and mismatched operands. For the numeric rules, binary and
 * scalar wrap their operands in 1 x 1 x 1 images, call the operation through a function pointer
 * and read one sample back. The expected values describe a computation in floating point followed
 * by a conversion that saturates, truncates toward zero for integers and keeps floating results
 * finite. Bitwise operations are the exception and work on the stored bits.
 */
#include "image/resampling/image_arithmetic.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/omp_toggle.h"
#include "image/array_reference.h"

using image_test::randomImage;
using image_test::sameSamples;

namespace {

template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// The image must hold at least one sample of type T; neither condition is checked here.
template <class T> T one(const any_image& image) { return *static_cast<const T*>(image.data); }

template <class T> T binary(any_image (*op)(const any_image&, const any_image&), T a, T b) {
    return one<T>(op(imageOf<T>(1, 1, 1, {a}), imageOf<T>(1, 1, 1, {b})));
}

template <class T> T scalar(any_image (*op)(const any_image&, double), T a, double v) {
    return one<T>(op(imageOf<T>(1, 1, 1, {a}), v));
}

using Binary = any_image (*)(const any_image&, const any_image&);
using Scalar = any_image (*)(const any_image&, double);
// imageAdd, imageMultiply and imageDivide are overloaded for a second image and for a number; the
// declared pointer type selects which one each constant refers to.
const Binary add = imageAdd, subtract = imageSubtract, multiply = imageMultiply, divide = imageDivide;
const Binary bitAnd = imageBitwiseAnd, bitXor = imageBitwiseXor;
const Scalar addNumber = imageAdd, multiplyNumber = imageMultiply, divideNumber = imageDivide;

}  // namespace

TEST(ImageArithmetic, IntegersSaturateAndTruncate) {
    EXPECT_EQ(binary<uint8_t>(add, 200, 100), 255);
    EXPECT_EQ(binary<uint8_t>(subtract, 100, 200), 0);
    EXPECT_EQ(binary<uint8_t>(divide, 7, 2), 3);
    // 127.5 truncates to 127. The factor has to stay fractional, since 0.5 converted to the sample
    // type first would be 0.
    EXPECT_EQ(scalar<uint8_t>(multiplyNumber, 255, 0.5), 127);
    EXPECT_EQ(scalar<uint8_t>(addNumber, 10, 0.6), 10);
    // -3.5 truncates toward zero to -3; rounding down would give -4.
    EXPECT_EQ(binary<int8_t>(divide, -7, 2), -3);
    // The exact product is 128, one more than int8_t can hold.
    EXPECT_EQ(binary<int8_t>(multiply, -128, -1), 127);
    EXPECT_EQ(binary<int8_t>(subtract, -100, 100), -128);

    // Division by zero saturates toward the sign of the dividend; 0 / 0 (NaN) stores 0.
    EXPECT_EQ(binary<int16_t>(divide, 5, 0), INT16_MAX);
    EXPECT_EQ(binary<int16_t>(divide, -5, 0), INT16_MIN);
    EXPECT_EQ(binary<uint32_t>(divide, 5, 0), UINT32_MAX);
    EXPECT_EQ(binary<int32_t>(divide, -5, 0), INT32_MIN);
    EXPECT_EQ(binary<int64_t>(divide, -5, 0), INT64_MIN);
    EXPECT_EQ(binary<uint64_t>(divide, 5, 0), UINT64_MAX);
    EXPECT_EQ(binary<int32_t>(divide, 0, 0), 0);
    EXPECT_EQ(scalar<uint64_t>(divideNumber, 0, 0.0), 0u);

    // 64-bit samples travel through double.
    EXPECT_EQ(scalar<int64_t>(addNumber, (int64_t(1) << 53) + 1, 0), int64_t(1) << 53);
    // As a double this becomes 2^63, just outside the range, so even adding 0 relies on saturation
    // to get the maximum back.
    EXPECT_EQ(scalar<int64_t>(addNumber, INT64_MAX, 0), INT64_MAX);
    EXPECT_EQ(scalar<uint64_t>(addNumber, UINT64_MAX, 0), UINT64_MAX);
    // 2^63 is exact in double but above INT64_MAX, so the way back must not pass through a signed
    // integer.
    EXPECT_EQ(scalar<uint64_t>(addNumber, uint64_t(1) << 63, 0), uint64_t(1) << 63);
}

TEST(ImageArithmetic, FloatingTypesClampToFiniteValues) {
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // 6e38 overflows float to infinity, which is then clamped. The divisions by zero below take
    // the same path, with the sign kept.
    EXPECT_EQ(binary<float>(add, 3e38f, 3e38f), FLT_MAX);
    EXPECT_EQ(binary<float>(divide, 1, 0), FLT_MAX);
    EXPECT_EQ(binary<float>(divide, -1, 0), -FLT_MAX);
    // NaN must survive the clamp, unlike in the integer types, where it is stored as 0.
    EXPECT_TRUE(std::isnan(binary<float>(add, nanf, 1)));
    EXPECT_EQ(binary<double>(divide, 1, 0), DBL_MAX);
    EXPECT_EQ(float(binary<half>(add, half(60000.0f), half(60000.0f))), 65504.0f);
    EXPECT_EQ(float(binary<half>(add, half(-60000.0f), half(-60000.0f))), -65504.0f);
    // Half values just above 1 are 1/1024 apart, so 1/2048 is exactly half a step.
    EXPECT_EQ(float(binary<half>(add, half(1.0f), half(1.0f / 2048))), 1.0f);  // tie to even
    EXPECT_TRUE(binary<half>(add, half(nanf), half(1.0f)).isNan());
}

TEST(ImageArithmetic, BitwiseOperationsCombineRawBits) {
    // 1.0f is 0x3F800000 and 2.0f is 0x40000000; they share no set bit.
    EXPECT_EQ(binary<float>(bitAnd, 1.0f, 2.0f), 0.0f);
    // -0.0f compares equal to 0.0f, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(binary<float>(bitAnd, 1.0f, 2.0f)));
    EXPECT_EQ(binary<int8_t>(bitAnd, -1, 0x35), 0x35);
    EXPECT_EQ(one<uint16_t>(imageBitwiseOr(imageOf<uint16_t>(1, 1, 1, {0x0F00}), imageOf<uint16_t>(1, 1, 1, {0x00F0}))),
              0x0FF0);
    for (int t = 1; t <= 11; ++t) {
        const any_image a = randomImage(5, 3, 2, DataType(t), t);
        const any_image zero = imageBitwiseXor(a, a);
        // Looking at bytes lets one loop cover all eleven types and tells positive zero from
        // negative zero.
        const auto* bytes = static_cast<const uint8_t*>(zero.data);
        for (uint64_t i = 0; i < 5 * 3 * 2 * zero.elem_size; ++i) ASSERT_EQ(bytes[i], 0) << "type " << t;
    }
}

TEST(ImageArithmetic, MismatchedOperandsGiveEmptyResults) {
    const any_image rgb = randomImage(4, 4, 3, DT_UINT8, 1);
    const any_image gray = randomImage(4, 4, 1, DT_UINT8, 2);
    // Sizes and types agree here and just the channel counts differ, so the empty result still
    // carries the common type. Differing types leave it undefined.
    any_image result = imageAdd(rgb, gray);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(result.type, DT_UINT8);
    result = imageAdd(rgb, randomImage(4, 4, 3, DT_INT16, 3));
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(result.type, DT_UNDEFINED);
    EXPECT_TRUE(imageAdd(any_image(), rgb).empty());
    EXPECT_TRUE(imageMultiply(any_image(0, 0, 0, DT_FLOAT32), 2.0).empty());

    // A typed destination keeps its own type when it receives the undefined empty result...
    typed_image<float> typed;
    imageAdd(typed, rgb, any_image());
    EXPECT_EQ(typed.type, DT_FLOAT32);
    // ...and refuses the empty uint8 result of a size mismatch, as it refuses every uint8 result.
    EXPECT_THROW(imageAdd(typed, rgb, gray), std::bad_cast);
    EXPECT_THROW(imageAdd(typed, rgb, rgb), std::bad_cast);
    // Both refused assignments must leave the destination as it was.
    EXPECT_TRUE(typed.empty());
}

TEST(ImageArithmetic, ResultTakesFirstOperandHeaderAndWritesInPlace) {
    any_image a = randomImage(6, 5, 3, DT_INT16, 4);
    a.setLayout(ChannelLayout::fromFormat(ChannelLayout::BGR));
    a.origin_x = 7;
    a.origin_y = -3;
    any_image b = randomImage(6, 5, 3, DT_INT16, 5);
    b.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    const any_image sum = imageAdd(a, b);
    EXPECT_TRUE(sum.layout() == ChannelLayout::fromFormat(ChannelLayout::BGR));
    EXPECT_EQ(sum.origin_x, 7);
    EXPECT_EQ(sum.origin_y, -3);

    // The reference sum goes into storage of its own before the in-place call below overwrites its
    // operands.
    const any_image doubled = imageAdd(a, a);
    const any_image copy = a;  // shares the samples
    const void* samples = a.data;
    imageAdd(a, a, a);
    EXPECT_EQ(a.data, samples);
    EXPECT_TRUE(sameSamples(doubled, a));
    // The other handle sees the doubled samples too, because the result was written into the
    // shared buffer and not into a new one.
    EXPECT_TRUE(sameSamples(doubled, copy));

    // An untyped destination of another type takes the result with new storage.
    any_image other = randomImage(2, 2, 1, DT_FLOAT64, 6);
    imageSubtract(other, a, b);
    EXPECT_EQ(other.type, DT_INT16);
    EXPECT_EQ(other.width, 6u);
}

TEST(ImageArithmetic, PaddedRowsAndSerialRunsAgree) {
    // Operands as views with padded rows.
    std::vector<float> wide(10 * 4, 1.5f), wider(12 * 4, 2.0f);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = float(i);
    // Each row uses 3 * 2 = 6 floats, but rows start 10 floats apart here and 12 apart in the
    // second operand. Were the padding ignored, row 1 of the product would start with 6 * 2 = 12
    // instead of 10 * 2 = 20.
    const typed_image<float> a(wide.data(), 3, 4, 2, 10);
    const typed_image<float> b(wider.data(), 3, 4, 2, 12);
    const any_image product = imageMultiply(a, b);
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t j = 0; j < 6; ++j)
            EXPECT_EQ(typed_image<float>(product).row(y)[j], float(y * 10 + j) * 2.0f);

    const any_image x = randomImage(33, 17, 3, DT_UINT16, 8);
    const any_image y = randomImage(33, 17, 3, DT_UINT16, 9);
    const any_image parallel = imageDivide(x, y);
    // The first quotient is computed before the toggle, so the two runs differ in threading alone.
    OMPToggle serial(false);
    EXPECT_TRUE(sameSamples(parallel, imageDivide(x, y)));
}
