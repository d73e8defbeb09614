/*
 * Compares the one-line summary that printValueStatistics writes with its full expected text,
 * through a string stream and a table of cases. The cases cover order statistics, skipped zeros
 * and number formatting, and a separate test covers the refusal of an empty list.
 */
#include "gpu/tvk/value_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/exceptions.h"

namespace {

std::string line(const std::vector<float>& values, bool skip_zeros) {
    std::ostringstream out;
    tvk::printValueStatistics(out, values, "faces resolution", skip_zeros);
    return out.str();
}

TEST(ValueStatistics, Lines) {
    std::vector<float> ninety_nine;
    // Pushed from 99 down to 1, so the percentiles come out right only if the values are put in
    // order first.
    for (int i = 98; i >= 0; --i) ninety_nine.push_back(float(i + 1));
    struct Case {
        std::vector<float> values;
        bool skip_zeros;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, true, "faces resolution no values (0/0 - zeros)\n"},
        {std::vector<float>(7, 0.0f), true, "faces resolution no values (7/7 - zeros)\n"},
        {{0.0f, -0.0f, 3.0f, 0.0f},
         true,
         "faces resolution min/1%/10%/median/90%/99%/max: 3, 3, 3, median=3, 3, 3, 3 (and 3/4=75% with zero "
         "resolution)\n"},
        // 99 values: 1% is element 0, 10% element 9, median 49, 90% 89, 99% element 98.
        {ninety_nine, false, "faces resolution min/1%/10%/median/90%/99%/max: 1, 1, 10, median=50, 90, 99, 99\n"},
        // Half a percent rounds up: one zero in 8 is 13%, one in 3 is 33%.
        {{0, 1, 2, 3, 4, 5, 6, 7},
         true,
         "faces resolution min/1%/10%/median/90%/99%/max: 1, 1, 1, median=4, 7, 7, 7 (and 1/8=13% with zero "
         "resolution)\n"},
        {{0, 0.25f, 1e7f},
         true,
         "faces resolution min/1%/10%/median/90%/99%/max: 0.25, 0.25, 0.25, median=1e+07, 1e+07, 1e+07, 1e+07 (and "
         "1/3=33% with zero resolution)\n"},
        {{-2.5f, 0.0f, 4.0f},
         false,
         "faces resolution min/1%/10%/median/90%/99%/max: -2.5, -2.5, -2.5, median=0, 4, 4, 4\n"},
    };
    // In the third case -0 counts as zero just like 0, leaving the single 3, which then fills
    // every position from min to max.
    for (const Case& c : cases) EXPECT_EQ(line(c.values, c.skip_zeros), c.expected);

    // NaN is not zero: it stays among the values.
    EXPECT_NE(line({0.0f, std::nanf(""), 2.0f}, true).find("(and 1/3=33%"), std::string::npos);
}

TEST(ValueStatistics, EmptyListWithoutSkippingIsRefused) {
    std::ostringstream out;
    // Without zero skipping an empty list is an assertion, while the first case above shows it
    // accepted with skipping. Nothing may reach the stream before the throw.
    EXPECT_THROW(tvk::printValueStatistics(out, {}, "faces ZNCC", false), assertion_error);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
