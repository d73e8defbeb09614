// The named-section profiler's report layout and its accounting of sections.

#include <gtest/gtest.h>

#include <sstream>

#include "algorithm/features/timings.h"

namespace {

// Checks the text a Timings object prints and the totals it keeps. Sections enter either through
// add, with fixed seconds so that the whole report can be compared, or through ScopedTiming, whose
// real durations are only compared with each other. The overall figure follows the clock, so it is
// blanked before reports are compared.
std::string report(const Timings& t) {
    std::ostringstream out;
    t.print(out);
    return out.str();
}

// The report with the overall figure blanked, which depends on the clock.
std::string withoutOverall(std::string text) {
    // The 9 used below is the length of "Overall: ", so the label and the line break stay and only
    // the number goes.
    const size_t at = text.find("Overall: ");
    const size_t end = text.find('\n', at);
    return text.replace(at + 9, end - at - 9, "T");
}

// Sections print longest first, not in the order added, and labels are right-aligned to the
// longest one. "Overall" gives the least width, 7; "initialization" widens it to 14, so "fill"
// gets 10 spaces instead of 3.
TEST(Timings, ReportLayout) {
    Timings t;
    EXPECT_EQ(withoutOverall(report(t)), "Timings:\nOverall: T\n    Sum: 0\n");
    t.add("fill", 1.25);
    t.add("load", 0.5);
    t.add("mask", 0.5);
    EXPECT_EQ(withoutOverall(report(t)), "Timings:\n   fill: 1.25\n   mask: 0.5\n   load: 0.5\nOverall: T\n    Sum: 2.25\n");
    t.add("initialization", 1);
    EXPECT_EQ(t.width(), 14);
    const std::string wide = withoutOverall(report(t));
    EXPECT_NE(wide.find("\n          fill: 1.25\n"), std::string::npos) << wide;
    EXPECT_NE(wide.find("\n       Overall: T\n           Sum: 3.25\n"), std::string::npos) << wide;
    t.reset();
    EXPECT_EQ(t.width(), 7);
    EXPECT_TRUE(t.times().empty());
}

TEST(Timings, SectionsCountOnceAndMerge) {
    Timings t;
    {
        ScopedTiming s("a", &t);
        // An early stop records the section at once, while the object is still in scope.
        s.stop();
        EXPECT_EQ(t.times().count("a"), 1u);
    }
    EXPECT_EQ(t.times().size(), 1u);
    const double once = t.times().at("a");
    {
        ScopedTiming s("b", &t);
        s.pause();
        const double paused = s.elapsed();
        EXPECT_EQ(s.elapsed(), paused);  // a paused section does not run on
        s.resume();
    }
    EXPECT_EQ(t.times().count("b"), 1u);
    EXPECT_EQ(t.times().at("a"), once);
    Timings other;
    other.add("a", 2);
    other.add("c", 1);
    t.merge(other);
    EXPECT_EQ(t.times().at("a"), once + 2);
    EXPECT_EQ(t.times().at("c"), 1);
    Timings fresh;
    // With no sections the ratio must still be a number: NaN would fail this comparison too.
    EXPECT_GE(fresh.coverage(), 0.0);
}

}  // namespace
