/*
 * Pins down how a Variant changes from one kind of value to another: numbers to text, text to
 * numbers, between number kinds, and to or from lists. Tables of inputs are run through convert,
 * toString or the typed getters and compared with exact results, since rounding, clamping and
 * wrapping differ by target type. Conversions that cannot work are checked as well: convert gives
 * an invalid Variant or an empty text, while the getters fall back to zero or an empty list.
 */
#include "core/variant.h"

#include <cstring>
#include <locale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// A custom payload that has equality but no conversion to text or numbers.
struct Tagged {
    int v = 0;
    bool operator==(const Tagged&) const = default;
};

TEST(VariantConversion, NumbersToText) {
    // Doubles print with up to 17 significant digits, floats with 9 and halves with 5, so 0.1
    // becomes 0.10000000000000001 but 0.1f becomes 0.100000001. The exponent form starts below
    // 0.0001. A char prints as its code, so 'A' gives 65, and array elements are joined by
    // semicolons.
    const struct {
        Variant value;
        const char* text;
    } cases[] = {
        {Variant(5), "5"},
        {Variant(std::vector<int32_t>{1, 2, 3}), "1;2;3"},
        {Variant(std::vector<int32_t>{}), ""},
        {Variant(true), "true"},
        {Variant(false), "false"},
        {Variant('A'), "65"},
        {Variant(int8_t(-3)), "-3"},
        {Variant(uint8_t(200)), "200"},
        {Variant(int64_t(-9000000000)), "-9000000000"},
        {Variant(uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Variant(0.1), "0.10000000000000001"},
        {Variant(1.0), "1"},
        {Variant(1e20), "1e+20"},
        {Variant(0.0001), "0.0001"},
        {Variant(0.00001), "1.0000000000000001e-05"},
        {Variant(0.1f), "0.100000001"},
        {Variant(half(0.1f)), "0.099976"},
        {Variant(std::numeric_limits<double>::infinity()), "inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.toString(), c.text) << c.text;

    // No elements still make one text: the single byte is its terminating zero.
    Variant empty = Variant::convert(Variant(std::vector<int32_t>{}), Variant::String);
    EXPECT_EQ(empty.count(), 1u);
    EXPECT_EQ(empty.byteSize(), 1u);
}

TEST(VariantConversion, TextFormsIgnoreTheProcessLocale) {
    // A global locale with a decimal comma and digit grouping must not reach the text forms.
    struct CommaPunct : std::numpunct<char> {
        // Under these rules 1234567 would print as 1.234.567 and 2.5 as 2,5.
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale takes ownership of the facet, so nothing deletes it here. The old global locale
    // is kept because the setting is process-wide and later tests would inherit it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    EXPECT_EQ(Variant(2.5).toString(), "2.5");
    EXPECT_EQ(Variant(1234567).toString(), "1234567");
    EXPECT_EQ(Variant("2.5").toDouble(), 2.5);
    EXPECT_EQ(Variant("1234567").toInt32(), 1234567);
    std::locale::global(previous);
}

TEST(VariantConversion, TextsAndTextLists) {
    EXPECT_EQ(Variant(std::vector<std::string>{"a", "b"}).toString(), "a;b");
    EXPECT_EQ(Variant("a;b").toStringList(), (std::vector<std::string>{"a", "b"}));
    // Splitting an empty text yields one empty piece, not an empty list.
    Variant one = Variant::convert(Variant(""), Variant::StringList);
    EXPECT_EQ(one.count(), 1u);
    EXPECT_EQ(one.toStringList(), std::vector<std::string>{""});
    EXPECT_EQ(Variant(3).toStringList(), std::vector<std::string>{"3"});
    EXPECT_EQ(Variant(std::vector<double>{0.5, 2}).toStringList(), (std::vector<std::string>{"0.5", "2"}));
    // A text with an inner zero byte reads up to it.
    Variant raw(Variant::String, 4);
    // The four bytes have no terminator at the end; the zero at index 2 is what ends the text.
    std::memcpy(raw.data(), "ab\0c", 4);
    EXPECT_EQ(raw.toString(), "ab");
}

TEST(VariantConversion, TextToNumbers) {
    // The empty piece between the semicolons becomes 0 instead of being dropped, so later elements
    // keep their positions.
    Variant v = Variant::convert(Variant("1;;3"), Variant::Int32);
    EXPECT_EQ(v.type(), Variant::Int32);
    EXPECT_EQ(v.count(), 3u);
    EXPECT_EQ(v.toVector<int32_t>(), (std::vector<int32_t>{1, 0, 3}));
    EXPECT_EQ(Variant("7;8").value<int32_t>(), 7);

    // Integers are read from the leading number and first clamped to 32 bits for the small signed
    // types: 3000000000 becomes 2147483647, whose low 16 bits are all ones, so Int16 gives -1. For
    // UInt16, 70000 - 65536 leaves 4464, and for UInt8, 300 - 256 leaves 44.
    const struct {
        const char* text;
        Variant::Type type;
        const char* expected;  // text form of the parsed value
    } cases[] = {
        {" 42abc", Variant::Int32, "42"},
        {"abc", Variant::Int32, "0"},
        {"", Variant::Double, "0"},
        {"inf", Variant::Double, "0"},
        {"nan", Variant::Float, "0"},
        {"3000000000", Variant::Int32, "2147483647"},
        {"-3000000000", Variant::Int32, "-2147483648"},
        {"3000000000", Variant::Int16, "-1"},
        {"70000", Variant::UInt16, "4464"},
        {"300", Variant::UInt8, "44"},
        {"65", Variant::Char, "65"},
        {"-1", Variant::UInt32, "4294967295"},
        {"-1", Variant::UInt64, "18446744073709551615"},
        {"1e40", Variant::Float, "3.40282347e+38"},
        {"-1e400", Variant::Double, "-1.7976931348623157e+308"},
        {"0.1", Variant::Half, "0.099976"},
        {"65519", Variant::Half, "65504"},
        {"2.5e1x", Variant::Double, "25"},
        {"1,5", Variant::Double, "1"},
        // An exponent mark without digits is not part of the number.
        {"2e", Variant::Double, "2"},
        {"2e+", Variant::Double, "2"},
        {" -3.5e-x", Variant::Double, "-3.5"},
        {"+2E", Variant::Float, "2"},
        {".5e", Variant::Double, "0.5"},
    };
    // Texts too large for a floating type stop at its largest finite value instead of becoming
    // infinite, and "inf" and "nan" are not read as numbers, so they give 0.
    for (const auto& c : cases)
        EXPECT_EQ(Variant::convert(Variant(c.text), c.type).toString(), c.expected) << c.text;
    // The digits are read as a character code, the reverse of 'A' printing as 65.
    EXPECT_EQ(Variant("65").value<char>(), 'A');
}

TEST(VariantConversion, TrueStrings) {
    for (const char* yes : {"yes", "true", "1"}) {
        EXPECT_TRUE(isTrueString(yes));
        EXPECT_TRUE(Variant(yes).toBool()) << yes;
    }
    // The match is exact: case, a leading space and other non-zero numbers all make it false.
    for (const char* no : {"TRUE", "Yes", " 1", "", "0", "no", "2"}) {
        EXPECT_FALSE(isTrueString(no));
        EXPECT_FALSE(Variant(no).toBool()) << no;
    }
}

TEST(VariantConversion, NumberToNumber) {
    // Fractions are cut off towards zero, so -2.5 gives -2 and not -3.
    EXPECT_EQ(Variant(2.5).toInt32(), 2);
    EXPECT_EQ(Variant(-2.5).toInt32(), -2);
    EXPECT_EQ(Variant(-1).toUInt32(), 4294967295u);
    EXPECT_EQ(Variant(300).value<uint8_t>(), 44);
    // The fraction goes first and the wrap follows: 300.7 to 300, then 300 - 256 = 44.
    EXPECT_EQ(Variant(300.7).value<uint8_t>(), 44);
    // The sign is extended before the bits are read as unsigned, giving 65535 and not 255.
    EXPECT_EQ(Variant(int8_t(-1)).value<uint16_t>(), 65535);
    EXPECT_EQ(Variant(uint8_t(255)).value<int32_t>(), 255);
    EXPECT_EQ(Variant(5000000000.0).toUInt32(), 705032704u);  // low 32 bits of the 64-bit truncation
    // 1e19 lies above the largest signed 64-bit value but fits the unsigned one, so it must not
    // pass through a signed integer.
    EXPECT_EQ(Variant(1e19).toUInt64(), 10000000000000000000ull);
    EXPECT_EQ(Variant(int64_t(1) << 53).value<long long>(), 1ll << 53);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Truth means not equal to zero. NaN differs from zero and counts as true, while -0.0 equals
    // it and counts as false.
    EXPECT_TRUE(Variant(nan).toBool());
    EXPECT_FALSE(Variant(-0.0).toBool());
    EXPECT_TRUE(Variant(0.25f).toBool());
    EXPECT_EQ(Variant(true).toDouble(), 1.0);
    EXPECT_EQ(Variant(true).value<half>(), half(1.0f));

    EXPECT_TRUE(std::isinf(float(Variant(1e6).value<half>())));
    EXPECT_TRUE(std::isinf(float(Variant(-1e6).value<half>())));
    EXPECT_LT(float(Variant(-1e6).value<half>()), 0);
    // The largest finite half is 65504 and the next step would be 65536. 65519 is below the
    // midpoint 65520 and rounds down; the midpoint itself becomes infinity.
    EXPECT_EQ(float(Variant(65519.0).value<half>()), 65504.0f);
    EXPECT_EQ(float(Variant(65520.0).value<half>()), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(float(Variant(nan).value<half>())));
    EXPECT_EQ(Variant(half(2.75f)).toDouble(), 2.75);
    EXPECT_EQ(Variant(half(-3.75f)).toInt32(), -3);
    EXPECT_EQ(Variant(0.1).toFloat(), 0.1f);
    // Widening keeps the float's rounding error, so the result is not the double 0.1.
    EXPECT_EQ(Variant(0.1f).toDouble(), double(0.1f));

    // Scalar and array tags of one kind copy the elements, in both directions.
    Variant ints = Variant::convert(Variant("1;2;3"), Variant::Int32);
    Variant asArray = Variant::convert(ints, Variant::Int32Array);
    EXPECT_EQ(asArray.type(), Variant::Int32Array);
    EXPECT_EQ(asArray.count(), 3u);
    // A scalar getter on an array takes the first element, and a list getter on a scalar makes a
    // list of one.
    EXPECT_EQ(Variant(std::vector<double>{1.5, 2.5}).toDouble(), 1.5);
    EXPECT_EQ(Variant(5).toDoubleArray(), std::vector<double>{5.0});
    EXPECT_EQ(Variant(std::vector<int16_t>{-1, 7}).toVector<int64_t>(), (std::vector<int64_t>{-1, 7}));
}

TEST(VariantConversion, ImpossibleConversions) {
    Variant custom = Variant::fromValue(Tagged{3});
    EXPECT_FALSE(Variant::convert(custom, Variant::Int32).isValid());
    // A text target is the exception: it gives a valid but empty String where a number target
    // gives an invalid Variant.
    Variant text = Variant::convert(custom, Variant::String);
    EXPECT_EQ(text.type(), Variant::String);
    EXPECT_EQ(text.toString(), "");
    EXPECT_EQ(custom.toStringList(), std::vector<std::string>{""});
    EXPECT_EQ(custom.toDouble(), 0);

    EXPECT_FALSE(Variant::convert(Variant(1), Variant::Invalid).isValid());
    // 40 is neither a built-in tag nor in the custom range, which starts at 65536.
    EXPECT_FALSE(Variant::convert(Variant(1), Variant::Type(40)).isValid());
    EXPECT_FALSE(Variant::convert(Variant("1"), Variant::Type(Variant::typeTag<Tagged>())).isValid());
    // Asking for the tag it already has returns an equal value, even for a custom payload.
    EXPECT_EQ(Variant::convert(custom, Variant::Type(custom.type())), custom);

    Variant invalid;
    EXPECT_EQ(invalid.toString(), "");
    // An invalid value gives no texts at all, while the custom payload above gives one empty text.
    EXPECT_TRUE(invalid.toStringList().empty());
    EXPECT_EQ(invalid.toDouble(), 0);
    EXPECT_TRUE(invalid.toDoubleArray().empty());
    EXPECT_FALSE(Variant::convert(invalid, Variant::String).isValid());
}

TEST(VariantConversion, ConvertInPlace) {
    Variant v(std::vector<double>{1.5, -2});
    Variant before = v;
    EXPECT_TRUE(v.convertInPlace(Variant::DoubleArray));
    EXPECT_EQ(v, before);
    EXPECT_TRUE(v.convertInPlace(Variant::String));
    EXPECT_EQ(v.toString(), "1.5;-2");
    // The list goes through its text form "1.5;-2", and reading 1.5 as an integer stops at the
    // point, leaving 1.
    EXPECT_TRUE(v.convertInPlace(Variant::Int32Array));
    EXPECT_EQ(v.toVector<int32_t>(), (std::vector<int32_t>{1, -2}));
    // A failed conversion also discards the old value, so a caller who still needs it has to copy
    // it first.
    EXPECT_FALSE(v.convertInPlace(Variant::Type(Variant::typeTag<Tagged>())));
    EXPECT_FALSE(v.isValid());
}

}  // namespace
