/*
 * Checks pixel conversion on three levels: single values for the pairs of eleven element types,
 * the map that tells where a destination channel comes from, and whole images through convertTo,
 * copyTo and convertImageInto. For the value tests, expectedValue works out each result again from
 * the rule table, and checkPair compares it with what PixelConverter::convertRow writes in three
 * channel arrangements. Hand-computed values and numpy serve as references that do not depend on
 * the table. The last test covers thread planning and changes process-wide OpenMP settings, which
 * it puts back.
 */
#include "image/pixel_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <omp.h>

#include "core/exceptions.h"
#include "core/omp_toggle.h"
#include "image/any_image.h"
#include "image/image_conversion.h"
#include "support/test_support.h"

namespace {

// ---- the value rules, as a table of rules per (source, destination) pair ----

// Row and column order of the rule table.
using Types = std::tuple<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, half, float, double>;

// With range scaling: "=" copies, "<<k" multiplies by 2^k, ">>k" adds 2^(k-1) and divides by 2^k truncating
// toward zero, "/m" divides in double precision, "*M" multiplies in the source's precision, adds 0.5 and
// truncates, "cast" converts plainly.
const char* const kScaledRules[11][11] = {
    {"=", "<<8", "<<24", "<<56", "<<1", "<<9", "<<25", "<<57", "/127", "/127", "/127"},
    {">>8", "=", "<<16", "<<48", ">>7", "<<1", "<<17", "<<49", "/32767", "/32767", "/32767"},
    {">>24", ">>16", "=", "<<32", ">>23", ">>15", "<<1", "<<33", "/2147483647", "/2147483647", "/2147483647"},
    {">>56", ">>48", ">>32", "=", ">>55", ">>47", ">>31", "<<1", "/2^63", "/2^63", "/2^63"},
    {">>1", "<<7", "<<23", "<<55", "=", "<<8", "<<24", "<<56", "/255", "/255", "/255"},
    {">>9", ">>1", "<<15", "<<47", ">>8", "=", "<<16", "<<48", "/65535", "/65535", "/65535"},
    {">>25", ">>17", ">>1", "<<31", ">>24", ">>16", "=", "<<32", "/4294967295", "/4294967295", "/4294967295"},
    {">>57", ">>49", ">>33", ">>1", ">>56", ">>48", ">>32", "=", "/2^64", "/2^64", "/2^64"},
    {"*127", "*32767", "*2^31", "*2^63", "*255", "*65535", "*2^32", "*2^64", "=", "cast", "cast"},
    {"*127", "*32767", "*2^31", "*2^63", "*255", "*65535", "*2^32", "*2^64", "cast", "=", "cast"},
    {"*127", "*32767", "*2147483647", "*2^63", "*255", "*65535", "*4294967295", "*2^64", "cast", "cast", "="},
};

// std::is_floating_point_v is false for half, as it is a library type, so half has to be named
// separately.
template <class T> constexpr bool isFloatKind = std::is_floating_point_v<T> || std::is_same_v<T, half>;

// Reads a factor from the rule table: "127" gives 127 and "2^63" gives 9223372036854775808. Powers
// need their own branch because stod stops at the caret and would read "2^63" as 2.
double parseNumber(const std::string& text) {
    if (text.rfind("2^", 0) == 0)
        return std::ldexp(1.0, std::stoi(text.substr(2)));
    return std::stod(text);
}

template <class T> T toFloatKind(double v) {
    // A half is reached through float, so a double is rounded twice on the way. That double
    // rounding is part of the expected result.
    if constexpr (std::is_same_v<T, half>)
        return half(float(v));
    else
        return T(v);
}

template <class S> double toDouble(S v) {
    if constexpr (std::is_same_v<S, half>)
        return double(float(v));
    else
        return double(v);
}

// Floating to integer: x = v * M + 0.5 (M = 1 without scaling) in precision P.
template <class S, class T> T floatToInteger(S value, bool scale, const std::string& multiplier) {
    using P = std::conditional_t<std::is_same_v<S, double>, double, float>;
    // Half and float sources are computed in float and double sources in double, so the product
    // below rounds in the precision the rule asks for.
    const P v = P(toDouble(value));
    // NaN is the one value unequal to itself. It has to leave here, because converting it to an
    // integer is undefined.
    if (v != v)
        return T(0);
    if (scale) {
        // Rounded to float, 2147483647 becomes 2^31. That is why the half and float rows of the
        // table write 2^31 where the double row has the plain number.
        const P M = P(parseNumber(multiplier));
        const P x = v * M + P(0.5);
        if (std::is_unsigned_v<T> && x < 0)
            return T(0);
        // The bounds are tested before the cast, since casting an out-of-range value is undefined.
        // The lower bound is -M, not the type's minimum: -1.5f to int8 gives x = -190, which is
        // cut to -127 and not to -128.
        if (std::is_signed_v<T> && x < -M)
            return T(-M);
        // For 1.0f to uint8, x is 255.5, which is at least 255 and so gives the maximum. Values
        // just below the top still go through truncation.
        if (x >= M)
            return std::numeric_limits<T>::max();
        return T(std::trunc(x));
    }
    // The 0.5 is added to negative values as well, so they move toward zero: 2.6 becomes 3, but
    // -1.6 becomes -1.
    const P x = v + P(0.5);
    if (x < P(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // For 64-bit types the maximum rounds up to a power of two in P. With ">=", a value of exactly
    // 2^63 is caught here and does not reach the cast to int64.
    if (x >= P(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(std::trunc(x));
}

template <class S, class T> T expectedValue(S v, bool scale, const std::string& rule) {
    // This has to come first, because "=" carries no number for the parsing further down. The rule
    // stands on the table's diagonal, where S and T are equal, and the inner test keeps the return
    // from being compiled for differing types.
    if (rule == "=") {
        if constexpr (std::is_same_v<S, T>)
            return v;
    }
    if constexpr (!isFloatKind<S> && !isFloatKind<T>) {
        using W = __int128;
        // 128 bits hold the full int64 and uint64 ranges and the shifted values, so nothing
        // overflows before the result is deliberately reduced to T.
        const W value = W(v);
        const W maxT = W(std::numeric_limits<T>::max());
        const W minT = W(std::numeric_limits<T>::min());
        if (!scale)
            return T(value < minT ? minT : value > maxT ? maxT : value);
        // The operator takes two characters, so the count starts at the third: "<<24" gives 24.
        const int k = std::stoi(rule.substr(2));
        if (rule.rfind("<<", 0) == 0) {
            // Without this test the reduction below would turn int8 -1, doubled to -2, into uint8
            // 254.
            if (std::is_unsigned_v<T> && value < 0)
                return T(0);
            // Reduced to the destination's width the way two's complement stores it.
            return T(std::make_unsigned_t<T>((unsigned __int128)(value * (W(1) << k))));
        }
        // Half a step is added, then the division truncates toward zero, unlike an arithmetic
        // right shift. For int16 -32768 to int8, -32640 / 256 is -127.5 and gives -127, where a
        // shift would give -128.
        W x = (value + (W(1) << (k - 1))) / (W(1) << k);
        // Rounding can step one past the maximum: uint16 65535 to uint8 gives 65663 / 256 = 256,
        // which is capped at 255.
        if (x > maxT)
            x = maxT;
        if (std::is_unsigned_v<T> && x < 0)
            x = 0;
        return T(x);
    } else if constexpr (!isFloatKind<S>) {
        if (scale)
            return toFloatKind<T>(toDouble(v) / parseNumber(rule.substr(1)));
        // A double takes the integer directly, while float and half go through float first, so
        // int32 16777217 arrives in float as 16777216.
        if constexpr (std::is_same_v<T, double>)
            return double(v);
        else
            return toFloatKind<T>(double(float(v)));
    } else if constexpr (!isFloatKind<T>) {
        // substr(1) strips the operator and leaves the multiplier. Without scaling floatToInteger
        // does not read it.
        return floatToInteger<S, T>(v, scale, rule.substr(1));
    } else {
        if constexpr (std::is_same_v<S, double> || std::is_same_v<T, double>)
            return toFloatKind<T>(toDouble(v));
        else
            return toFloatKind<T>(double(float(v)));
    }
}

// Gathers source values around the points where a rule changes its result: type limits, neighbours
// of powers of two and, for floating types, values that land near a rounding step once scaled.
// Repeated values stay in the list.
template <class S> std::vector<S> probes() {
    std::vector<S> values;
    if constexpr (!isFloatKind<S>) {
        using W = __int128;
        const W lo = W(std::numeric_limits<S>::min());
        const W hi = W(std::numeric_limits<S>::max());
        // Candidates that do not fit S are dropped here, so one list written in 128 bits serves
        // all the integer types. For unsigned types the negative candidates vanish.
        auto add = [&](W v) {
            if (v >= lo && v <= hi)
                values.push_back(S(v));
        };
        add(lo);
        add(hi);
        add(hi - 1);
        // The upper end of 64 is needed to reach 2^64 - 1, the uint64 maximum. 2^64 itself is
        // formed too and then rejected by add.
        for (int b = 0; b <= 64; ++b)
            for (W d : {W(-1), W(0), W(1)}) {
                add((W(1) << b) + d);
                add(-(W(1) << b) + d);
            }
        add(hi / 3);
        add(lo / 3);
    } else {
        // The values are written as doubles and narrowed at the end, so some change their nature:
        // 1e-40 is subnormal in float but zero in half. 65520 lies halfway between the largest
        // finite half, 65504, and 65536.
        std::vector<double> raw = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 0.25, 0.75, 1.0000001, -1.0000001, 1.5, -1.5,
                                   2.0, -2.0, 0.1, -0.3, 1e-3, 1e-40, 126.5, 127.5, -127.5, -128.5, -129.0,
                                   254.5, 255.5, 32767.5, 32768.0, -32768.5, 65534.5, 65535.5, 65504.0, 65520.0,
                                   2147483647.0, 2147483648.0, -2147483649.0, 4294967295.0, 4294967296.0,
                                   9223372036854775808.0, -9223372036854775808.0, 18446744073709551616.0, 1e30,
                                   -1e30, 1e300, std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), std::nan("")};
        // These values undo the scaling: (k + d) / M times M is about k + d again. With d = 0.5 or
        // -0.5 the added 0.5 brings the sum close to a whole number, where truncation tips over.
        // For M = 255 and k = 1, 1.5 / 255 scales to about 1.5 and reaches about 2.0 before
        // truncation.
        for (double M : {127.0, 255.0, 32767.0, 65535.0, 2147483647.0, 4294967295.0, 0x1p63, 0x1p64})
            for (double k : {1.0, 2.0, M - 1})
                for (double d : {0.0, 0.5, -0.5}) {
                    raw.push_back((k + d) / M);
                    raw.push_back(-(k + d) / M);
                }
        for (double v : raw)
            values.push_back(toFloatKind<S>(v));
    }
    return values;
}

// Any two NaNs count as equal, whatever their bits. Other floating values are compared bit by bit,
// so 0.0 and -0.0 differ.
template <class T> bool sameValue(T a, T b) {
    if constexpr (isFloatKind<T>) {
        const double da = toDouble(a), db = toDouble(b);
        if (da != da || db != db)
            return da != da && db != db;
        T ca = a, cb = b;
        return std::memcmp(&ca, &cb, sizeof(T)) == 0;
    } else {
        return a == b;
    }
}

template <class T> std::string show(T v) {
    if constexpr (std::is_same_v<T, half>)
        return std::to_string(float(v));
    else if constexpr (sizeof(T) == 1)
        return std::to_string(int(v));
    else
        return std::to_string(v);
}

// Sends the probes of S through three converters, scaled and unscaled, and compares each output
// with expectedValue. checked grows by the number of probes in each mode, which lets the caller
// confirm that some work was done.
template <class S, class T> void checkPair(int row, int column, int& checked) {
    const std::string rule = kScaledRules[row][column];
    const std::vector<S> values = probes<S>();
    const uint64_t n = values.size();
    for (bool scale : {true, false}) {
        SCOPED_TRACE(std::string(DataTypeInfo(data_type_of_v<S>).name) + " -> " +
                     DataTypeInfo(data_type_of_v<T>).name + (scale ? " scaled " + rule : " unscaled"));
        std::vector<T> expected(n);
        for (uint64_t i = 0; i < n; ++i)
            expected[i] = expectedValue<S, T>(values[i], scale, rule);

        // One channel: the flat loop.
        const ChannelLayout one = [] {
            ChannelLayout l;
            l.count = 1;
            return l;
        }();
        std::vector<T> flat(n);
        PixelConverter(one, one).convertRow(values.data(), flat.data(), n, scale);

        // Every value in all three channels of a BGR pixel, turned into RGB by the per-channel loops and
        // into BGRA by the unrolled path.
        std::vector<S> triple(3 * n);
        // With the same probe in all three channels, destination channel c of pixel i must hold
        // probe i whatever the permutation, so one list of expectations serves both colour
        // conversions.
        for (uint64_t i = 0; i < 3 * n; ++i)
            triple[i] = values[i / 3];
        std::vector<T> permuted(3 * n), unrolled(4 * n);
        PixelConverter(ChannelLayout::fromFormat(ChannelLayout::BGR), ChannelLayout::fromFormat(ChannelLayout::RGB))
            .convertRow(triple.data(), permuted.data(), n, scale);
        PixelConverter(ChannelLayout::fromFormat(ChannelLayout::RGB), ChannelLayout::fromFormat(ChannelLayout::BGRA))
            .convertRow(triple.data(), unrolled.data(), n, scale);

        for (uint64_t i = 0; i < n; ++i) {
            // A failed ASSERT leaves checkPair alone, so the remaining type pairs are still tested
            // after a mismatch.
            ASSERT_TRUE(sameValue(flat[i], expected[i]))
                << "value " << show(values[i]) << " gave " << show(flat[i]) << ", expected " << show(expected[i]);
            for (int c = 0; c < 3; ++c) {
                ASSERT_TRUE(sameValue(permuted[3 * i + c], expected[i])) << "value " << show(values[i]);
                ASSERT_TRUE(sameValue(unrolled[4 * i + c], expected[i])) << "value " << show(values[i]);
            }
            // The RGB source has no alpha, so the fourth channel is filled as opaque: 1.0 for
            // floating types and the type's maximum for integers, with or without scaling.
            ASSERT_TRUE(sameValue(unrolled[4 * i + 3], isFloatKind<T> ? toFloatKind<T>(1.0)
                                                                      : T(std::numeric_limits<T>::max())));
        }
        checked += int(n);
    }
}

// Walks the columns of one row by recursion at compile time, because S and T must be known as
// types, which a run-time loop cannot supply. Row and Column index both Types and kScaledRules, so
// the two must keep the same order.
template <size_t Row, size_t Column> void checkFrom(int& checked) {
    // The test must be "if constexpr": with Column at 11 the body would ask the tuple for an
    // element it does not have and would not compile.
    if constexpr (Column < 11) {
        checkPair<std::tuple_element_t<Row, Types>, std::tuple_element_t<Column, Types>>(int(Row), int(Column), checked);
        checkFrom<Row, Column + 1>(checked);
    }
}

template <size_t Row> void checkRows(int& checked) {
    if constexpr (Row < 11) {
        checkFrom<Row, 0>(checked);
        checkRows<Row + 1>(checked);
    }
}

TEST(PixelConverterTest, EveryTypePairFollowsItsValueRule) {
    // 11 source types times 11 destination types make 121 pairs, each run in both scaling modes.
    int checked = 0;
    checkRows<0>(checked);
    EXPECT_GT(checked, 0);
}

// Hand-computed values that pin the rules down independently of the table above.
TEST(PixelConverterTest, KnownValues) {
    const ChannelLayout one = [] {
        ChannelLayout l;
        l.count = 1;
        return l;
    }();
    const PixelConverter converter(one, one);
    // The destination argument is there for its type, which selects the conversion. Its value is
    // overwritten and returned.
    auto run = [&](auto source, auto destination, bool scale) {
        converter.convertRow(&source, &destination, 1, scale);
        return destination;
    };
    EXPECT_EQ(run(int16_t(-32768), int8_t(), true), -127);
    EXPECT_EQ(run(int16_t(32767), int8_t(), true), 127);
    EXPECT_EQ(run(uint16_t(65535), uint8_t(), true), 255);
    EXPECT_EQ(run(uint16_t(383), uint8_t(), true), 1);  // (383 + 128) / 256
    EXPECT_EQ(run(uint16_t(384), uint8_t(), true), 2);
    EXPECT_EQ(run(int8_t(-128), uint8_t(), true), 0);
    EXPECT_EQ(run(int8_t(127), uint8_t(), true), 254);
    EXPECT_EQ(run(uint8_t(255), int8_t(), true), 127);  // (255 + 1) / 2 capped
    EXPECT_EQ(run(uint64_t(UINT64_MAX), uint8_t(), true), 255);
    // Doubling INT64_MAX gives 2^64 - 2, one below the uint64 maximum.
    EXPECT_EQ(run(int64_t(INT64_MAX), uint64_t(), true), UINT64_MAX - 1);
    // In float the factor is 2^31 and the added 0.5 is lost in rounding. For 1.0f, x therefore
    // equals the factor and the result is capped at the maximum, while -1.0f lands exactly on
    // INT32_MIN.
    EXPECT_EQ(run(1.0f, int32_t(), true), 2147483647);
    EXPECT_EQ(run(-1.0f, int32_t(), true), INT32_MIN);
    EXPECT_EQ(run(-1.0, int32_t(), true), -2147483646);  // -2147483647 + 0.5, truncated
    EXPECT_EQ(run(0.5f, uint8_t(), true), 128);  // 127.5 + 0.5
    EXPECT_EQ(run(-0.1f, uint8_t(), true), 0);
    EXPECT_EQ(run(-1.0f, int8_t(), true), -126);  // -127 + 0.5, truncated
    EXPECT_EQ(run(-1.0f, int8_t(), false), 0);  // -0.5 truncated toward zero
    EXPECT_EQ(run(300.0f, uint8_t(), false), 255);
    EXPECT_EQ(run(int32_t(-5), uint16_t(), false), 0);
    EXPECT_EQ(run(int32_t(70000), uint16_t(), false), 65535);
    EXPECT_FLOAT_EQ(run(uint8_t(51), float(), true), 0.2f);
    EXPECT_EQ(run(uint8_t(51), float(), false), 51.0f);
    EXPECT_EQ(run(int64_t(INT64_MIN), double(), true), -1.0);
    EXPECT_EQ(run(std::nan(""), int16_t(), true), 0);
    // Between floating types nothing is clamped to the range 0 to 1, even with scaling on.
    EXPECT_EQ(run(1e10, float(), true), 1e10f);
}

// ---- the channel map ----

ChannelLayout layoutOf(uint64_t count, std::initializer_list<std::pair<ChannelRole, int64_t>> roles = {}) {
    // Roles that are not listed keep ChannelLayout's default, so layoutOf(5) describes five
    // channels to which no role was given.
    ChannelLayout layout;
    layout.count = count;
    for (const auto& [role, index] : roles)
        layout.role(role) = index;
    return layout;
}

TEST(PixelConverterTest, ChannelMaps) {
    using R = ChannelRole;
    const ChannelLayout gray = ChannelLayout::fromFormat(ChannelLayout::Gray);
    const ChannelLayout grayAlpha = ChannelLayout::fromFormat(ChannelLayout::GrayAlpha);
    const ChannelLayout rgb = ChannelLayout::fromFormat(ChannelLayout::RGB);
    const ChannelLayout rgba = ChannelLayout::fromFormat(ChannelLayout::RGBA);
    const ChannelLayout bgr = ChannelLayout::fromFormat(ChannelLayout::BGR);
    const ChannelLayout rgbn = ChannelLayout::fromFormat(ChannelLayout::RGBN);
    const ChannelLayout alpha = ChannelLayout::fromFormat(ChannelLayout::Alpha);
    ChannelLayout rgbFromGray = rgb;
    rgbFromGray.sourceOverride(R::I) = 1;
    ChannelLayout rgbaBadOverride = rgba;
    rgbaBadOverride.sourceOverride(R::A) = 3;  // not below the source's three channels
    ChannelLayout grayAlphaFromFirst = grayAlpha;
    // Index 0 exists in an RGB source, so this override takes effect and alpha is read from the
    // first channel instead of being filled as opaque.
    grayAlphaFromFirst.sourceOverride(R::A) = 0;
    // These map entries are not source indices: kLuma marks a value computed from the colour
    // channels, and kZero and kOpaque mark constants.
    constexpr int64_t Z = PixelConverter::kZero, O = PixelConverter::kOpaque, L = PixelConverter::kLuma;

    struct Case {
        const char* name;
        ChannelLayout source;
        ChannelLayout destination;
        // One entry for each destination channel, in destination order; a number from 0 up is the
        // source channel to read.
        std::vector<int64_t> map;
    };
    // BGR to RGBA expects 2, 1, 0 because red, the first destination channel, is stored third in
    // the source. Channels without roles pass straight through when both layouts are equally
    // plain, but an RGB destination gets the first of them three times.
    const Case cases[] = {
        {"RGB to RGB", rgb, rgb, {0, 1, 2}},
        {"RGB to RGBA", rgb, rgba, {0, 1, 2, O}},
        {"BGR to RGBA", bgr, rgba, {2, 1, 0, O}},
        {"Gray to RGB", gray, rgb, {0, 0, 0}},
        {"RGB to Gray", rgb, gray, {L}},
        {"RGBA to GrayAlpha", rgba, grayAlpha, {L, 3}},
        {"GrayAlpha to RGBA", grayAlpha, rgba, {0, 0, 0, 1}},
        {"Alpha to RGB", alpha, rgb, {Z, Z, Z}},
        {"RGB to Alpha", rgb, alpha, {O}},
        {"five plain channels", layoutOf(5), layoutOf(5), {0, 1, 2, 3, 4}},
        {"five plain channels to RGB", layoutOf(5), rgb, {0, 0, 0}},
        {"four plain channels to RGBA", layoutOf(4), rgba, {0, 0, 0, O}},
        {"RGBN to RGB", rgbn, rgb, {0, 1, 2}},
        {"RGB to RGBN", rgb, rgbn, {0, 1, 2, Z}},
        {"RGB with extras", layoutOf(5, {{R::R, 0}, {R::G, 1}, {R::B, 2}}),
         layoutOf(5, {{R::R, 0}, {R::G, 1}, {R::B, 2}}), {0, 1, 2, 3, 4}},
        {"RGBA to three plain channels", rgba, layoutOf(3), {L, 3, Z}},
        {"Z travels as a spare channel", layoutOf(2, {{R::I, 0}, {R::Z, 1}}), layoutOf(2, {{R::I, 0}, {R::Z, 1}}),
         {0, 1}},
        {"gray override", rgb, rgbFromGray, {1, 1, 1}},
        {"alpha override beyond the source", rgb, rgbaBadOverride, {0, 1, 2, O}},
        {"alpha override", rgb, grayAlphaFromFirst, {L, 0}},
        {"empty destination", rgb, ChannelLayout(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixelConverter(c.source, c.destination).channelMap(), c.map);
    }
    EXPECT_TRUE(PixelConverter(rgb, rgb).isIdentity());
    EXPECT_TRUE(PixelConverter(layoutOf(5), layoutOf(5)).isIdentity());
    // BGR and RGB have the same number of channels, so it is the order 2, 1, 0 that rules out
    // identity here.
    EXPECT_FALSE(PixelConverter(bgr, rgb).isIdentity());
}

TEST(PixelConverterTest, LumaIsTakenInTheSourceType) {
    // 0.299 * 10 + 0.587 * 20 + 0.114 * 30 = 18.15: truncated to 18 in uint8, then scaled to uint16.
    const uint8_t rgb8[3] = {10, 20, 30};
    uint16_t gray16 = 0;
    PixelConverter(ChannelLayout::fromFormat(ChannelLayout::RGB), ChannelLayout::fromFormat(ChannelLayout::Gray))
        .convertRow(rgb8, &gray16, 1, true);
    // The expected value is 4608. Scaling first and taking the luma in uint16 would give 18.15 *
    // 256, about 4646, so this tells the two orders apart.
    EXPECT_EQ(gray16, 18 << 8);

    const float rgbf[3] = {1.0f, 0.5f, 0.0f};
    uint8_t gray8 = 0;
    PixelConverter(ChannelLayout::fromFormat(ChannelLayout::RGB), ChannelLayout::fromFormat(ChannelLayout::Gray))
        .convertRow(rgbf, &gray8, 1, true);
    // In float nothing is truncated before scaling: the luma is 0.5925, times 255 is about 151.09,
    // and adding 0.5 and truncating leaves 151.
    EXPECT_EQ(gray8, uint8_t(float(0.299 + 0.587 * 0.5) * 255.0f + 0.5f));

    const uint64_t white[3] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    uint64_t luma = 0;
    PixelConverter(ChannelLayout::fromFormat(ChannelLayout::RGB), ChannelLayout::fromFormat(ChannelLayout::Gray))
        .convertRow(white, &luma, 1, true);
    // The double sum may land on either side of 2^64; beyond the range it stays at the maximum.
    const double l = 0.299 * 0x1p64 + 0.587 * 0x1p64 + 0.114 * 0x1p64;
    // The cast is evaluated only below 2^64, because converting 2^64 itself to uint64 is
    // undefined.
    EXPECT_EQ(luma, l >= 0x1p64 ? UINT64_MAX : uint64_t(l));
}

TEST(PixelConverterTest, RunTimeTypesAndUnsupportedTypes) {
    const ChannelLayout rgb = ChannelLayout::fromFormat(ChannelLayout::RGB);
    const uint8_t source[3] = {0, 128, 255};
    float destination[3];
    PixelConverter converter(rgb, rgb);
    converter.convertRow(DT_UINT8, source, DT_FLOAT32, destination, 1, true);
    EXPECT_EQ(destination[2], 1.0f);
    // FAIL records a failure and returns without throwing, so the handler below cannot hide a
    // missing exception.
    try {
        converter.convertRow(DT_UNDEFINED, source, DT_FLOAT32, destination, 1, true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported data type: undefined");
    }
}

// ---- half conversions against numpy ----

TEST(PixelConverterTest, HalvesAgreeWithNumpy) {
    // A missing interpreter fails the test here; it is not skipped.
    ASSERT_TRUE(testing_support::haveTool(testing_support::systemPython()));
    // All 65536 bit patterns are used, which includes both zeros, the subnormals, the infinities
    // and the NaNs.
    std::vector<uint16_t> halfBits(65536);
    for (uint32_t i = 0; i < 65536; ++i)
        halfBits[i] = uint16_t(i);
    std::vector<float> widened(65536);
    const ChannelLayout one = layoutOf(1);
    const PixelConverter converter(one, one);
    converter.convertRow(reinterpret_cast<const half*>(halfBits.data()), widened.data(), 65536, true);

    // Narrowing inputs: every half widened, and the float midpoints between neighbouring halves.
    std::vector<float> inputs(widened);
    // A half with all exponent bits (0x7C00) set is an infinity or NaN, and a midpoint needs two
    // finite neighbours. Float has enough precision to hold each midpoint exactly, so these inputs
    // are true ties. The one between 1.0 (0x3C00) and 1.0009765625 (0x3C01) is 1.00048828125,
    // which round-half-to-even sends to 0x3C00.
    for (uint32_t i = 0; i + 1 < 65536; ++i)
        if ((i & 0x7C00) != 0x7C00 && ((i + 1) & 0x7C00) != 0x7C00 && i != 0x7FFF)
            inputs.push_back(widened[i] + (widened[i + 1] - widened[i]) / 2);
    std::vector<uint16_t> narrowed(inputs.size());
    converter.convertRow(inputs.data(), reinterpret_cast<half*>(narrowed.data()), inputs.size(), true);

    testing_support::TempDir dir;
    testing_support::writeFileBytes(dir.file("in.bin"),
                                    std::string(reinterpret_cast<const char*>(inputs.data()), inputs.size() * 4));
    testing_support::writeFileBytes(
        dir.file("check.py"),
        "import numpy as np, sys\n"
        "d = sys.argv[1]\n"
        "np.arange(65536).astype(np.uint16).view(np.float16).astype(np.float32).tofile(d + '/wide.bin')\n"
        "np.fromfile(d + '/in.bin', dtype=np.float32).astype(np.float16).tofile(d + '/narrow.bin')\n");
    const auto run = testing_support::runCommand(std::string(testing_support::systemPython()) + " -W ignore " +
                                                 dir.file("check.py") + " " + dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string wide = testing_support::readFileBytes(dir.file("wide.bin"));
    const std::string narrow = testing_support::readFileBytes(dir.file("narrow.bin"));
    // The sizes are checked first, because the loops below copy from these buffers at computed
    // offsets and a short file would make them read past the end.
    ASSERT_EQ(wide.size(), 65536u * 4);
    ASSERT_EQ(narrow.size(), inputs.size() * 2);
    for (uint32_t i = 0; i < 65536; ++i) {
        float expected;
        std::memcpy(&expected, wide.data() + 4 * i, 4);
        // NaN payloads may differ between two implementations, so being NaN is enough. Other
        // values are compared as bits, which also checks the sign of zero.
        if (std::isnan(expected))
            ASSERT_TRUE(std::isnan(widened[i])) << i;
        else
            ASSERT_EQ(std::memcmp(&expected, &widened[i], 4), 0) << std::hex << i;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        uint16_t expected;
        std::memcpy(&expected, narrow.data() + 2 * i, 2);
        // With all exponent bits set, a nonzero fraction means NaN and a zero fraction infinity.
        // Infinities therefore go to the exact comparison.
        const bool nan = (expected & 0x7C00) == 0x7C00 && (expected & 0x3FF);
        if (nan)
            ASSERT_TRUE((narrowed[i] & 0x7C00) == 0x7C00 && (narrowed[i] & 0x3FF)) << i;
        else
            ASSERT_EQ(narrowed[i], expected) << "input " << inputs[i];
    }
}

// ---- whole images ----

template <class T> typed_image<T> filled(uint64_t w, uint64_t h, uint64_t c, int layout, T base) {
    // An element holds base plus its running index modulo 97, so neighbouring channels and pixels
    // differ and a mixed-up position shows. base + 96 has to fit T.
    typed_image<T> image(w, h, c);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < w * c; ++i)
            image.row(y)[i] = T(float(base) + float((y * w * c + i) % 97));
    // A negative layout number leaves the image's own layout untouched, which the five-channel
    // image below relies on.
    if (layout >= 0)
        image.setLayout(ChannelLayout::fromFormat(layout));
    return image;
}

std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    // When nothing is thrown the fixed text comes back, so a comparison with an expected message
    // fails instead of passing unnoticed.
    return "no exception";
}

TEST(ImageConversionTest, ConvertToShortcutsAndErrors) {
    const ChannelLayout rgb = ChannelLayout::fromFormat(ChannelLayout::RGB);
    const any_image empty = any_image(0, 0, 3, DT_UINT8);
    const any_image converted = empty.convertTo(rgb, DT_FLOAT32);
    EXPECT_EQ(converted.type, DT_UNDEFINED);
    EXPECT_EQ(converted.data, nullptr);
    // Type 12 is refused further down for an image with pixels. Here it is accepted, so an image
    // without pixels returns its undefined result whatever type is asked for.
    EXPECT_EQ(empty.convertTo(rgb, DataType(12)).type, DT_UNDEFINED);

    typed_image<uint8_t> image = filled<uint8_t>(4, 3, 3, ChannelLayout::RGB, 0);
    image.origin_x = 11;
    image.origin_y = -3;
    // With equal type and layout the result shares the source's pixels, so a later write to one
    // shows in the other. It is untyped although the source is a typed_image.
    const any_image shared = image.convertTo(rgb, DT_UINT8);
    EXPECT_EQ(shared.data, image.data);
    EXPECT_FALSE(shared.typed);

    ChannelLayout overridden = rgb;
    // A source override rules out sharing even when, as here, the pixels come out the same. The 36
    // bytes are 4 * 3 pixels of three one-byte channels.
    overridden.sourceOverride(ChannelRole::I) = 0;
    const any_image copied = image.convertTo(overridden, DT_UINT8);
    EXPECT_NE(copied.data, image.data);
    EXPECT_EQ(std::memcmp(copied.data, image.data, 36), 0);
    EXPECT_TRUE(copied.layout() == rgb);
    EXPECT_EQ(copied.origin_x, 11);

    EXPECT_EQ(errorText([&] { image.convertTo(rgb, DataType(12)); }), "Incorrect data type (12)");
    EXPECT_EQ(errorText([&] { image.convertTo(rgb, DT_UNDEFINED); }), "Unsupported data type: undefined");

    const any_image floats = image.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_FLOAT32);
    EXPECT_EQ(floats.type, DT_FLOAT32);
    EXPECT_FALSE(floats.typed);
    EXPECT_EQ(floats.channels, 4u);
    EXPECT_EQ(floats.origin_x, 11);
    EXPECT_EQ(floats.origin_y, -3);
    EXPECT_TRUE(floats.layout() == ChannelLayout::fromFormat(ChannelLayout::RGBA));
    const typed_image<float> f(floats);
    EXPECT_FLOAT_EQ(f.at(1, 2, 2), float(double(image.at(1, 2, 2)) / 255.0));
    EXPECT_EQ(f.at(3, 0, 3), 1.0f);
    // Without scaling the colours keep their range of 0 to 255, but the added alpha is still 1.0,
    // the opaque value for float.
    const typed_image<float> unscaled(image.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_FLOAT32, false));
    EXPECT_EQ(unscaled.at(1, 2, 2), float(image.at(1, 2, 2)));
    EXPECT_EQ(unscaled.at(0, 0, 3), 1.0f);
}

TEST(ImageConversionTest, LayoutConversions) {
    typed_image<uint8_t> bgr = filled<uint8_t>(5, 2, 3, ChannelLayout::BGR, 10);
    const typed_image<uint8_t> rgba(bgr.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_UINT8));
    for (uint64_t x = 0; x < 5; ++x) {
        EXPECT_EQ(rgba.at(x, 1, 0), bgr.at(x, 1, 2));
        EXPECT_EQ(rgba.at(x, 1, 2), bgr.at(x, 1, 0));
        EXPECT_EQ(rgba.at(x, 1, 3), 255);
    }

    typed_image<uint16_t> gray(3, 1, 1);
    gray.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    gray.at(0, 0, 0) = 65535;
    gray.at(1, 0, 0) = 383;
    // 127 is the largest uint16 that scales to 0: (127 + 128) / 256 truncates to 0, while 128
    // would give 1.
    gray.at(2, 0, 0) = 127;
    const typed_image<uint8_t> rgb(gray.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(rgb.at(0, 0, c), 255);
        EXPECT_EQ(rgb.at(1, 0, c), 1);
        EXPECT_EQ(rgb.at(2, 0, c), 0);
    }

    typed_image<float> colour(1, 1, 3);
    colour.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    colour.at(0, 0, 0) = 0.2f;
    colour.at(0, 0, 1) = 0.4f;
    colour.at(0, 0, 2) = 0.9f;
    const typed_image<uint8_t> luma(colour.convertTo(ChannelLayout::fromFormat(ChannelLayout::Gray), DT_UINT8));
    // The weighted sum is formed in double and rounded to float, the source type, before it is
    // scaled. Here it is about 0.397, which scales to 101.
    const float l = float(0.299 * double(0.2f) + 0.587 * double(0.4f) + 0.114 * double(0.9f));
    EXPECT_EQ(luma.at(0, 0, 0), uint8_t(l * 255.0f + 0.5f));

    typed_image<uint8_t> alphaOnly(2, 1, 1);
    alphaOnly.setLayout(ChannelLayout::fromFormat(ChannelLayout::Alpha));
    alphaOnly.at(0, 0, 0) = 200;
    const typed_image<uint8_t> black(alphaOnly.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8));
    // The values are unsigned, so a sum of zero proves that all three are zero.
    EXPECT_EQ(black.at(0, 0, 0) + black.at(0, 0, 1) + black.at(0, 0, 2), 0);

    typed_image<uint16_t> plain = filled<uint16_t>(3, 2, 5, -1, 1000);
    ChannelLayout five;
    five.count = 5;
    const typed_image<float> same(plain.convertTo(five, DT_FLOAT32));
    const typed_image<float> repeated(plain.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGB), DT_FLOAT32));
    for (int c = 0; c < 5; ++c)
        EXPECT_FLOAT_EQ(same.at(2, 1, c), float(plain.at(2, 1, c) / 65535.0));
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(repeated.at(2, 1, c), float(plain.at(2, 1, 0) / 65535.0));
}

TEST(ImageConversionTest, CopyTo) {
    typed_image<uint8_t> source = filled<uint8_t>(640, 480, 3, ChannelLayout::RGB, 0);
    source.origin_x = 64;
    typed_image<float> destination(320, 240, 4);
    destination.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    // Through the base reference copyTo still meets a destination with a type and a layout. It
    // keeps both and takes size and origin from the source, so the 320 by 240 image grows to 640
    // by 480.
    any_image& target = destination;
    source.copyTo(target);
    EXPECT_EQ(destination.width, 640u);
    EXPECT_EQ(destination.height, 480u);
    EXPECT_EQ(destination.channels, 4u);
    EXPECT_TRUE(destination.layout() == ChannelLayout::fromFormat(ChannelLayout::RGBA));
    EXPECT_EQ(destination.origin_x, 64);
    EXPECT_FLOAT_EQ(destination.at(639, 479, 1), float(source.at(639, 479, 1) / 255.0));
    EXPECT_EQ(destination.at(100, 100, 3), 1.0f);

    // Equal type and layout: the destination gets storage of its own holding the source's values.
    typed_image<float> a = filled<float>(8, 8, 3, ChannelLayout::RGB, 0.5f);
    typed_image<float> b(8, 8, 3);
    b.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    // This second owner keeps b's old storage alive. A new allocation can then not reuse its
    // address, which makes the pointer comparison below meaningful.
    const any_image sharedWithB(b);
    a.copyTo(b);
    EXPECT_NE(b.data, a.data);
    EXPECT_NE(b.data, sharedWithB.data);
    EXPECT_EQ(std::memcmp(b.data, a.data, 8 * 8 * 3 * 4), 0);

    // Converting writes into the destination's own storage, which images sharing it see.
    typed_image<uint16_t> c(8, 8, 3);
    c.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    const any_image sharedWithC(c);
    a.copyTo(c);
    EXPECT_EQ(c.data, sharedWithC.data);

    // Copying an empty image empties the target. A typed target keeps its element type, while an
    // untyped one falls back to undefined.
    typed_image<uint16_t> typedTarget(4, 4, 1);
    any_image().copyTo(typedTarget);
    EXPECT_TRUE(typedTarget.empty());
    EXPECT_EQ(typedTarget.type, DT_UINT16);
    EXPECT_TRUE(typedTarget.typed);
    any_image untypedTarget(4, 4, 1, DT_UINT16);
    any_image().copyTo(untypedTarget);
    EXPECT_EQ(untypedTarget.type, DT_UNDEFINED);

    // A default any_image has no element type to convert to, so copyTo throws instead of choosing
    // the source's type.
    any_image undefined;
    EXPECT_EQ(errorText([&] { source.copyTo(undefined); }), "Invalid data type");

    // Unlike copyTo, convertImageInto does not resize its destination. Both dimensions are wrong
    // here and the first message appears, so the width is tested first; the 640 by 2 image below
    // passes that test and fails on the height.
    typed_image<float> narrow(2, 2, 3);
    try {
        convertImageInto<uint8_t, float>(source, narrow, true);
        FAIL();
    } catch (const assertion_error& e) {
        EXPECT_STREQ(e.what(), "Assertion \"27865788\" failed at line 20");
    }
    typed_image<float> shortImage(640, 2, 3);
    try {
        convertImageInto<uint8_t, float>(source, shortImage, true);
        FAIL();
    } catch (const assertion_error& e) {
        EXPECT_STREQ(e.what(), "Assertion \"27865789\" failed at line 21");
    }
}

TEST(ImageConversionTest, ThreadsAndTheThreadSwitch) {
    const typed_image<uint16_t> source = filled<uint16_t>(301, 77, 3, ChannelLayout::BGR, 7);
    const ChannelLayout rgba = ChannelLayout::fromFormat(ChannelLayout::RGBA);
    const any_image parallel = source.convertTo(rgba, DT_FLOAT32);
    any_image serial;
    {
        // The switch works by scope: threads are off until the end of the block, and the check
        // after it confirms that the flag is back. serial is declared outside so that it outlives
        // the block.
        OMPToggle off(false);
        EXPECT_EQ(planRowPass(77).threads, 1);
        serial = source.convertTo(rgba, DT_FLOAT32);
    }
    EXPECT_TRUE(OMPToggle::use_omp_);
    // The length is 301 * 77 pixels of four channels with four bytes each. The bytes must not
    // depend on how many threads did the work.
    EXPECT_EQ(std::memcmp(parallel.data, serial.data, 301 * 77 * 4 * 4), 0);

    // Inside a team of four with a budget of eight threads, a conversion plans two threads.
    const int savedThreads = omp_get_max_threads();
    // This setting outlives the test, so it is put back right after the parallel region; otherwise
    // later tests would run with eight threads.
    omp_set_num_threads(8);
    // There is one slot for each thread of the team, and a thread writes its own slot alone, so no
    // lock is needed. The size has to match the team size requested below.
    std::vector<RowPassPlan> plans(4);
#pragma omp parallel num_threads(4)
    plans[omp_get_thread_num()] = planRowPass(77);
    omp_set_num_threads(savedThreads);
    for (const RowPassPlan& plan : plans) {
        // Eight threads shared by a team of four leave two for each. 77 rows over two threads,
        // rounded up, make chunks of 39, so the second thread gets 38.
        EXPECT_EQ(plan.threads, 2);
        EXPECT_EQ(plan.chunk, 39u);
    }
    // Outside the parallel region no team shares the budget, so the plan gets the full restored
    // thread count.
    const RowPassPlan top = planRowPass(77);
    EXPECT_EQ(top.threads, savedThreads);
}

}  // namespace
