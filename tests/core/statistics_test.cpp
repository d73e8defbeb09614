/*
 * Pins down the results of the vector statistics: sums, extremes, percentiles and two text forms,
 * over integer, floating and half types. The percentile checks fit an index of size * percent /
 * 100, rounded down and held at the last element, and statisticsToString shows the same positions
 * for 10%, median and 90%. Empty input yields the zero of the element type, while a percentage
 * outside 0 to 100 throws.
 */
#include "core/statistics.h"

#include "core/exceptions.h"

#include <Imath/half.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(Statistics, SumsWrapAndExtremesCompareInTheirType) {
    // The sum stays in uint8_t: 200 + 100 = 300, and 300 - 256 = 44.
    EXPECT_EQ(vectorSum(std::vector<std::uint8_t>{200, 100}), 44);
    EXPECT_EQ(vectorSum(std::vector<double>{}), 0.0);
    EXPECT_EQ(vectorMin(std::vector<std::uint32_t>{1, 4294967295u}), 1u);
    EXPECT_EQ(vectorMin(std::vector<std::int32_t>{1, -1}), -1);
    EXPECT_EQ(vectorMax(std::vector<unsigned long long>{3, 9, 2}), 9ull);
    EXPECT_EQ(vectorMax(std::vector<float>{}), 0.0f);
    EXPECT_EQ(static_cast<float>(vectorSum(std::vector<Imath::half>{Imath::half(1.5f), Imath::half(2.0f)})), 3.5f);
}

TEST(Statistics, PercentilesPickTheOrderedPosition) {
    std::vector<unsigned long> tens;
    // Pushes 9 down to 0, so a right answer needs ordering. Comparing the value before the
    // decrement lets an unsigned counter stop at zero.
    for (unsigned long i = 10; i-- > 0;) tens.push_back(i);
    EXPECT_EQ(percentile(tens, 10), 1ul);
    EXPECT_EQ(percentile(tens, 0), 0ul);
    // Position 4 * 50 / 100 = 2 of 1, 3, 5, 7 gives 5: an even count takes the upper middle
    // element, not the average.
    EXPECT_EQ(median(std::vector<int>{7, 1, 5, 3}), 5);
    // 100 percent is the largest element, never the one past the end.
    EXPECT_EQ(percentile(tens, 100), 9ul);
    EXPECT_EQ(percentile(std::vector<double>{}, 50), 0.0);
    for (int bad : {101, -1}) {
        try {
            percentile(tens, bad);
            ADD_FAILURE() << bad;
        } catch (const assertion_error& e) {
            EXPECT_STREQ(e.what(), "Assertion \"234718497120046\" failed at line 36");
        }
    }
}

TEST(Statistics, NansAreOrderedLastAndCounted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values;
    // Multiples of 3 give 334 NaNs after 666 numbers, so position 100 is a number and position 900
    // a NaN.
    for (int i = 0; i < 1000; ++i) values.push_back(i % 3 == 0 ? nan : i);
    // Every number is below a NaN in the order the selection uses.
    const double p10 = percentile(values, 10);
    EXPECT_FALSE(std::isnan(p10));
    EXPECT_TRUE(std::isnan(percentile(values, 90)));
    EXPECT_TRUE(std::isnan(percentile(values, 100)));
    EXPECT_EQ(statisticsToString(std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 3}).substr(0, 9),
              "3 values ");
    const std::string summary = statisticsToString(std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 3});
    EXPECT_EQ(summary.substr(summary.size() - 14), " count(NaN)=1)");
    EXPECT_EQ(statisticsToString(std::vector<float>{1, 2, 3}).find("NaN"), std::string::npos);
}

TEST(Statistics, SummaryText) {
    std::vector<double> values;
    for (int i = 0; i < 10; ++i) values.push_back(i * 0.5);
    EXPECT_EQ(statisticsToString(values), "10 values (min=0 10%=0.5 median=2.5 90%=4.5 max=4.5)");
    const std::uint16_t raw[] = {5, 1, 3};
    EXPECT_EQ(statisticsToString(raw, 3), "3 values (min=1 10%=1 median=3 90%=5 max=5)");
    // uint8_t values print as characters, so each zero is a NUL byte; the explicit length 43 keeps
    // the literal from ending at the first one.
    EXPECT_EQ(statisticsToString(std::vector<std::uint8_t>{}),
              std::string("0 values (min=\0 10%=\0 median=\0 90%=\0 max=\0)", 43));
    EXPECT_EQ(statisticsToString(std::vector<Imath::half>{Imath::half(0.25f)}),
              "1 values (min=0.25 10%=0.25 median=0.25 90%=0.25 max=0.25)");
}

TEST(Statistics, ValueLists) {
    std::vector<int> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(i);
    EXPECT_EQ(valuesToString(ten, 4), "10 values: [0 1 ... 8 9]");
    // An odd limit favours the tail: 3 / 2 = 1 element in front, the other 2 at the end.
    EXPECT_EQ(valuesToString(ten, 3), "10 values: [0 ... 8 9]");
    EXPECT_EQ(valuesToString(ten, 0), "10 values: [...]");
    EXPECT_EQ(valuesToString(ten, 10), "10 values: [0 1 2 3 4 5 6 7 8 9]");
    EXPECT_EQ(valuesToString(std::vector<double>{}, 5), "0 values: []");
    EXPECT_EQ(valuesToString(std::vector<std::uint8_t>{65, 66}, 10), "2 values: [A B]");
    EXPECT_EQ(valuesToString(std::vector<std::string>{"x", "yz"}, 10), "2 values: [x yz]");
}
