/*
 * Checks the conversions between values and text for data type names, fixed-size arrays,
 * open-ended lists and three-part vectors, in both directions. Fixed-count parsers report whether
 * every requested element was read, whereas the list parsers append what they can and still
 * succeed. Numbers are written with enough digits to read back exactly, and with a point even when
 * the global locale uses a comma.
 */
#include "core/text_forms.h"

#include <array>
#include <cmath>
#include <limits>
#include <locale>

#include <gtest/gtest.h>

namespace {

TEST(TextForms, DataTypeNames) {
    const char* names[] = {"int8", "uint8", "int16", "uint16", "float16", "int32",
                           "uint32", "float32", "int64", "uint64", "float64"};
    for (int code = 1; code <= 11; ++code) {
        EXPECT_EQ(formatDataTypeName(DataType(code)), names[code - 1]);
        DataType parsed = DT_UNDEFINED;
        EXPECT_TRUE(parseDataTypeName(names[code - 1], parsed));
        EXPECT_EQ(parsed, code);
    }
    EXPECT_EQ(formatDataTypeName(DT_UNDEFINED), "");
    EXPECT_EQ(formatDataTypeName(DataType(12)), "");
    // Starts from a valid type so that the reset to DT_UNDEFINED on failure shows. Names must
    // match exactly, in case and without trailing space.
    DataType type = DT_UINT16;
    EXPECT_FALSE(parseDataTypeName("UINT16", type));
    EXPECT_EQ(type, DT_UNDEFINED);
    EXPECT_FALSE(parseDataTypeName("uint16 ", type));
}

TEST(TextForms, FixedCounts) {
    const double pair[] = {1, 2.5};
    EXPECT_EQ(formatDoubles(pair, 2), "1 2.5");
    const double tenth = 0.1;
    // 17 significant digits tell any two doubles apart, and 9 do for floats; the price is the
    // visible rounding tail of 0.1.
    EXPECT_EQ(formatDoubles(&tenth, 1), "0.10000000000000001");
    const float tenthF = 0.1f;
    EXPECT_EQ(formatFloats(&tenthF, 1), "0.100000001");
    const int32_t ints[] = {-1, 7};
    EXPECT_EQ(formatInts(ints, 2), "-1 7");
    const uint32_t uints[] = {4294967295u};
    EXPECT_EQ(formatUInts(uints, 1), "4294967295");
    EXPECT_EQ(formatDoubles(nullptr, 0), "");

    double v[3] = {9, 9, 9};
    // With too few numbers, the ones read are stored and the rest stays at 9. Surplus text after
    // the third number is ignored below.
    EXPECT_FALSE(parseDoubles("1 2", v, 3));
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 9);
    EXPECT_TRUE(parseDoubles(" 1\t2\n3 4", v, 3));
    EXPECT_EQ(v[2], 3);
    double w[3] = {9, 9, 9};
    EXPECT_FALSE(parseDoubles("1 x 3", w, 3));
    // The failed read stores 0 in its slot and ends the parse, so the third slot keeps 9.
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], 9);

    // The comma is never a decimal separator, whatever the global locale says.
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale owns the new facet and frees it. Restoring previous below matters because the
    // global locale outlives this test.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    double one = 0;
    EXPECT_TRUE(parseDoubles("1,5", &one, 1));
    EXPECT_EQ(one, 1);
    EXPECT_EQ(formatDoubles(pair, 2), "1 2.5");
    std::locale::global(previous);

    float f[2];
    EXPECT_TRUE(parseFloats("0.5 -3e2", f, 2));
    EXPECT_EQ(f[1], -300.f);
    uint32_t u[1];
    EXPECT_TRUE(parseUInts("4000000000", u, 1));
    EXPECT_EQ(u[0], 4000000000u);
    int32_t i[1];
    EXPECT_FALSE(parseInts("4000000000", i, 1));
}

TEST(TextForms, OpenLists) {
    std::vector<int32_t> ints{5};
    // Appends to the existing 5 and stops at x; the 3 behind it is lost although the call returns
    // true.
    EXPECT_TRUE(parseIntList("1 2 x 3", ints));
    EXPECT_EQ(ints, (std::vector<int32_t>{5, 1, 2}));
    EXPECT_EQ(formatIntList({}), "");
    EXPECT_EQ(formatIntList(ints), "5 1 2");
    std::vector<double> doubles;
    EXPECT_TRUE(parseDoubleList("", doubles));
    EXPECT_TRUE(doubles.empty());
    EXPECT_TRUE(parseDoubleList("0.25 1e-3", doubles));
    EXPECT_EQ(formatDoubleList(doubles), "0.25 0.001");
    std::vector<float> floats;
    parseFloatList("1.5 2", floats);
    EXPECT_EQ(formatFloatList(floats), "1.5 2");
    std::vector<uint32_t> uints;
    parseUIntList("3 4", uints);
    EXPECT_EQ(formatUIntList(uints), "3 4");
}

TEST(TextForms, CompactVector3) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A part equal to the one before it is left empty, and three equal parts shrink to one number.
    // Only neighbours are compared, so 1, 2, 1 is written out, and NaN, unequal to itself, is not
    // shortened.
    EXPECT_EQ(formatCompactVector3(1, 2, 3), "1/2/3");
    EXPECT_EQ(formatCompactVector3(1, 2, 2), "1/2/");
    EXPECT_EQ(formatCompactVector3(1, 1, 3), "1//3");
    EXPECT_EQ(formatCompactVector3(2, 2, 2), "2");
    EXPECT_EQ(formatCompactVector3(1, 2, 1), "1/2/1");
    EXPECT_EQ(formatCompactVector3(0.1, 0.1, 0.1), "0.10000000000000001");
    EXPECT_EQ(formatCompactVector3(nan, nan, nan), "nan/nan/nan");

    // An empty or unreadable first part gives 0; an empty later part copies its left neighbour, so
    // x/2/ becomes 0, 2, 2.
    const struct {
        const char* text;
        double x, y, z;
    } cases[] = {
        {"1/2/3", 1, 2, 3}, {"1/2/", 1, 2, 2}, {"1//3", 1, 1, 3}, {"/2/3", 0, 2, 3},
        {"5", 5, 5, 5},     {"x/2/", 0, 2, 2}, {"//", 0, 0, 0},
    };
    for (const auto& c : cases) {
        double v[3] = {-1, -1, -1};
        EXPECT_TRUE(parseCompactVector3(c.text, v)) << c.text;
        EXPECT_EQ(v[0], c.x) << c.text;
        EXPECT_EQ(v[1], c.y) << c.text;
        EXPECT_EQ(v[2], c.z) << c.text;
    }
    double v[3] = {-1, -1, -1};
    // One or three slashes are refused, and v[0] keeps its -1.
    EXPECT_FALSE(parseCompactVector3("1/2", v));
    EXPECT_FALSE(parseCompactVector3("1/2/3/4", v));
    EXPECT_EQ(v[0], -1);
    // Every short form reads back to its values.
    for (const auto& xyz : {std::array<double, 3>{1.5, 1.5, -2}, {0.1, 0.2, 0.2}, {7, 7, 7}, {1, 2, 3}}) {
        double back[3];
        ASSERT_TRUE(parseCompactVector3(formatCompactVector3(xyz[0], xyz[1], xyz[2]), back));
        EXPECT_EQ(back[0], xyz[0]);
        EXPECT_EQ(back[1], xyz[1]);
        EXPECT_EQ(back[2], xyz[2]);
    }
}

}  // namespace
