/*
 * Checks conversions between text and numbers, times, colours and versions, along with random
 * identifiers, mostly by comparing with exact results. A recurring concern is how bad input ends:
 * numbers and colours fall back to 0, while parseUtcTime and parseVersion return false and leave
 * the target as it was. Number conversion is also run under a foreign global locale, which must
 * not alter it.
 */
#include "core/number_text.h"
#include "core/packed_color.h"
#include "core/version_number.h"

#include <cstdlib>
#include <limits>
#include <locale>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// A user locale that writes and reads "," as the decimal point.
class CommaDecimal : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
};

class GlobalLocale {
public:
    // std::locale::global returns the locale it replaces; keeping it lets the destructor put it
    // back, so later tests in the process don't inherit the comma.
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(NumberText, ParsingIgnoresTheUserLocale) {
    // The locale owns the new facet and deletes it. Its base class defines no digit grouping, so
    // the commas expected from formatGrouped below can't come from this locale.
    GlobalLocale comma(std::locale(std::locale::classic(), new CommaDecimal));
    EXPECT_EQ(parseDouble("2.5"), 2.5);
    EXPECT_EQ(parseDouble("abc"), 0.0);
    EXPECT_EQ(parseDouble(" 7x"), 7.0);
    EXPECT_EQ(parseDouble("-1e-3;"), -0.001);
    EXPECT_EQ(parseDouble(""), 0.0);
    EXPECT_EQ(parseInt(" 42 apples"), 42);
    EXPECT_EQ(parseInt("x42"), 0);
    EXPECT_EQ(parseInt("99999999999"), std::numeric_limits<int>::max());
    EXPECT_EQ(parseInt64("-9000000000"), -9000000000LL);
    EXPECT_EQ(formatNumber(2.5, 'f', 2), "2.50");
    EXPECT_EQ(formatGrouped(1234567), "1,234,567");
}

TEST(NumberText, Times) {
    std::time_t seconds = 5;
    // Text after the format, here .250Z, is ignored. 62 days after 1 January 2021 (1609459200)
    // plus 18367 seconds gives 1614834367.
    EXPECT_TRUE(parseUtcTime("2021-03-04T05:06:07.250Z", seconds, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_EQ(seconds, 1614834367);
    seconds = 5;
    EXPECT_FALSE(parseUtcTime("2021/03/04", seconds, "%Y-%m-%d"));
    EXPECT_EQ(seconds, 5);
    std::tm parsed{};
    EXPECT_TRUE(parseTime("12:34", parsed, "%H:%M"));
    EXPECT_EQ(parsed.tm_hour, 12);
    EXPECT_EQ(parsed.tm_min, 34);

    EXPECT_EQ(formatUtcTime(1614834367, "%Y-%m-%d %H:%M:%S"), "2021-03-04 05:06:07");
    EXPECT_EQ(formatUtcTime(0, "%a %b %d"), "Thu Jan 01");
    // The year of this time exceeds what the int in std::tm can hold, so there is no calendar form
    // and the text is empty.
    EXPECT_EQ(formatUtcTime(std::numeric_limits<std::time_t>::max(), "%Y"), "");
    EXPECT_EQ(formatLocalTime(std::numeric_limits<std::time_t>::max(), "%Y"), "");
    EXPECT_EQ(formatLocalTime(1614834367, "%Y").substr(0, 3), "202");
}

TEST(NumberText, FormattingTables) {
    EXPECT_EQ(formatNumber(1.0 / 3, 'f', 3), "0.333");
    EXPECT_EQ(formatNumber(1234.5, 'e', 2), "1.23e+03");
    EXPECT_EQ(formatNumber(1234.5, 'g', 3), "1.23e+03");
    EXPECT_EQ(formatNumber(0.5, 'g', 6), "0.5");

    // With 'g', digits counts significant digits, also after a carry: 9.996 gives 10.0, not 10.00.
    // Whole numbers are written out while they fit the width, as 123456 does in 6, and turn to
    // exponent form at 7 digits; small values such as 0.000123 stay in fixed form beyond that
    // width. With 'f', digits counts decimals.
    struct Significant {
        double value;
        char format;
        int digits, width;
        const char* text;
    } significant[] = {
        {123.456, 'g', 4, 6, "123.5"}, {9.996, 'g', 3, 6, "10.0"},  {0.0, 'g', 3, 6, "0"},
        {123456.0, 'g', 3, 6, "123456"}, {1234567.0, 'g', 3, 6, "1.23e+06"}, {0.001234, 'g', 3, 6, "0.00123"},
        {0.0001234, 'g', 3, 6, "0.000123"}, {-2.5, 'g', 2, 6, "-2.5"},   {99.96, 'g', 3, 6, "100"},
        {1.5, 'f', 3, 1, "1.500"},       {std::numeric_limits<double>::infinity(), 'g', 3, 6, "inf"},
    };
    for (const Significant& s : significant)
        EXPECT_EQ(formatSignificant(s.value, s.format, s.digits, s.width), s.text) << s.value;

    EXPECT_EQ(trimTrailingZeros("1.500"), "1.5");
    EXPECT_EQ(trimTrailingZeros("2.000"), "2");
    EXPECT_EQ(trimTrailingZeros("100"), "100");
    EXPECT_EQ(trimTrailingZeros("0.25"), "0.25");

    EXPECT_EQ(padNumber(7, 3), "007");
    EXPECT_EQ(padNumber(12345, 3), "12345");
    // Zeros go before the whole text, sign included.
    EXPECT_EQ(padNumber(-5, 4), "00-5");

    // Units step by 1024 and end at TB, so larger counts only grow the number: 2^64 / 2^40 =
    // 16777216.
    struct Bytes {
        std::uint64_t count;
        const char* text;
    } bytes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"}, {3ull << 30, "3.00 GB"},
        {1ull << 50, "1024.00 TB"}, {std::numeric_limits<std::uint64_t>::max(), "16777216.00 TB"},
    };
    for (const Bytes& b : bytes) EXPECT_EQ(formatBytes(b.count), b.text) << b.count;

    EXPECT_EQ(formatGrouped(999), "999");
    EXPECT_EQ(formatGrouped(1000), "1,000");
    EXPECT_EQ(formatGrouped(0), "0");
    EXPECT_EQ(clampNonNegative(-3), 0);
    EXPECT_EQ(clampNonNegative(3), 3);
}

TEST(NumberText, UuidsComeFromASeededSource) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = makeUuid();
        // A wrong length has to stop the test, since the fixed indexes below could reach outside a
        // shorter string.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[13], '-');
        EXPECT_EQ(id[18], '-');
        EXPECT_EQ(id[23], '-');
        // Version 4 of the UUID layout: a 4 at index 14, and the variant bits 10 at the top of
        // index 19, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // Resetting the C library's generator must not repeat identifiers: two processes started alike would
    // otherwise hand out the same ones.
    std::srand(1);
    const std::string first = makeUuid();
    std::srand(1);
    EXPECT_NE(makeUuid(), first);
}

TEST(PackedColors, TextForms) {
    PackedColor red = parseColor("#ff0000");
    EXPECT_EQ(red.toUInt(), 0xFF0000FFu);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&red.value);
    EXPECT_EQ(bytes[0], 0xFF);  // R, G, B, A in memory order
    EXPECT_EQ(bytes[3], 0xFF);
    // Eight digits give alpha first, then R, G, B, whereas the packed integer has alpha on top and
    // red lowest: 80 ff 00 00 becomes 0x800000FF.
    PackedColor translucent = parseColor("#80ff0000");
    EXPECT_EQ(translucent.toUInt(), 0x800000FFu);
    EXPECT_EQ(formatColorRgba(translucent), "#80ff0000");
    EXPECT_EQ(formatColorRgb(translucent), "#ff0000");
    EXPECT_EQ(parseColor("#12AbEf"), PackedColor::fromUInt(0xFFEFAB12u));
    EXPECT_EQ(parseColorRgb("#80ff0000").toUInt(), 0x000000FFu);
    EXPECT_EQ(red.rgb(), 0x0000FFu);

    // "#+12345" and "#0x1234" have the right length, but hold a sign or prefix that a general
    // number parser could accept.
    for (const char* bad : {"ff0000", "#fff", "#ff00000", "#gg0000", "#+12345", "#0x1234", ""})
        EXPECT_EQ(parseColor(bad).toUInt(), 0u) << bad;

    const std::uint8_t rgba[4] = {1, 2, 3, 4};
    EXPECT_EQ(formatColor(rgba, 3), "#010203");
    EXPECT_EQ(formatColor(rgba, 4), "#04010203");
    EXPECT_EQ(formatColor(rgba, 2), "");
}

TEST(Versions, ParseFormatAndBounds) {
    // An absent part is -1, while an empty or non-numeric one counts as 0: 1..3 gives 1, 0, 3.
    // Parts after the fourth are dropped, and 1.2beta stops after the 2.
    struct Case {
        const char* text;
        VersionNumber version;
    } cases[] = {
        {"1.2.3", {1, 2, 3, -1}}, {"1.2.3.4.5", {1, 2, 3, 4}}, {"2", {2, -1, -1, -1}},
        {"1..3", {1, 0, 3, -1}},  {"1.2beta", {1, 2, -1, -1}}, {"x.1", {0, 1, -1, -1}},
    };
    for (const Case& c : cases) {
        VersionNumber parsed;
        EXPECT_TRUE(parseVersion(c.text, parsed));
        EXPECT_EQ(parsed, c.version) << c.text;
    }
    VersionNumber kept{9, 9, 9, 9};
    EXPECT_FALSE(parseVersion("", kept));
    EXPECT_EQ(kept, (VersionNumber{9, 9, 9, 9}));

    // The second argument caps the number of parts, and output ends at the first -1.
    EXPECT_EQ(formatVersion({1, 2, 3, -1}, 4), "1.2.3");
    EXPECT_EQ(formatVersion({2, 1, -1, -1}, 3), "2.1");
    EXPECT_EQ(formatVersion({1, 2, 3, 4}, 2), "1.2");
    EXPECT_EQ(formatVersion({1, 2, 3, 4}, 0), "");
    EXPECT_EQ(formatVersion({-1, 2, 3, 4}, 4), "");

    // Absent parts become the largest int in upperBound and 0 in lowerBound. Comparing with the
    // plain -1 parts would put 2.1.9 above a limit of 2.1.
    VersionNumber v{2, 1, -1, -1};
    EXPECT_EQ(v.upperBound(), (VersionNumber{2, 1, 2147483647, 2147483647}));
    EXPECT_EQ(v.lowerBound(), (VersionNumber{2, 1, 0, 0}));
    EXPECT_EQ((VersionNumber{2, 1, 5, 7}).majorMinor(), v);
    EXPECT_TRUE(v.isValid());
    EXPECT_FALSE(VersionNumber{}.isValid());
    // An upper limit of "2.1" admits 2.1.9 but not 2.2.
    EXPECT_LE((VersionNumber{2, 1, 9, 0}), v.upperBound());
    EXPECT_GT((VersionNumber{2, 2, 0, 0}), v.upperBound());
    EXPECT_GE((VersionNumber{2, 1, 0, 0}), v.lowerBound());
}

}  // namespace
