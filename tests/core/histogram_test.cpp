/*
 * Feeds HistogramBuilder known values and checks its bins and the quantiles of the Histogram made
 * from it. Values gather in a pending batch; flush, or a full batch, moves them into bins. A
 * Histogram sees only what has been binned, so the tests flush before building one unless that
 * step is itself under test.
 */
#include "core/histogram.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(Histogram, EmptyAndUnflushedBuildersGiveTheDefaultRange) {
    HistogramBuilder builder;
    builder.add(std::numeric_limits<double>::quiet_NaN());
    builder.add(std::numeric_limits<double>::infinity());
    builder.add(3.0);  // pending only
    const Histogram h(builder);
    EXPECT_EQ(h.min, 0.0);
    EXPECT_EQ(h.max, 1.0);
    EXPECT_TRUE(h.counts.empty());
    EXPECT_EQ(h.quantile(0.5), 1.0);
    EXPECT_EQ(h.quantile(0.0), 1.0);
}

TEST(Histogram, ConstantInputUsesTheSmallestWidth) {
    HistogramBuilder builder;
    for (int i = 0; i < 100; ++i) builder.add(5.0);
    builder.flush();
    EXPECT_EQ(builder.binWidth, std::exp2(-34));
    EXPECT_EQ(builder.origin, 5.0);
    EXPECT_EQ(builder.bins[0], 100.0);
    const Histogram h(builder);
    // The expected median lies 2 * 2^-34, about 1.2e-10, above the true 5.0. That is 2^17 rounding
    // steps at 5.0, so the tolerance of EXPECT_DOUBLE_EQ, 4 steps, can't hide a different offset.
    EXPECT_DOUBLE_EQ(h.quantile(0.5), 5.0 + 2 * std::exp2(-34));
    // The top quantile is the top of the range.
    EXPECT_EQ(h.quantile(1.0), h.max);
}

TEST(Histogram, OutlierOfABatchIsDropped) {
    HistogramBuilder builder;
    for (int i = 0; i < 1023; ++i) builder.add(i / 1022.0);
    builder.add(1e6);  // the 1024th value flushes the batch
    EXPECT_TRUE(builder.pending.empty());
    double total = 0;
    for (double c : builder.bins) total += c;
    EXPECT_EQ(total, 1023.0);
    EXPECT_LT(Histogram(builder).max, 10.0);
}

TEST(Histogram, LowerBatchDoublesDownwardsKeepingCounts) {
    HistogramBuilder builder;
    for (int i = 0; i < 100; ++i) builder.add(100.0 + i * 0.01);
    builder.flush();
    const double origin = builder.origin, width = builder.binWidth;
    double before = 0;
    for (double c : builder.bins) before += c;
    builder.add(origin - 1.0);
    builder.flush();
    EXPECT_EQ(builder.binWidth, 2 * width);
    // The range grows at its lower end by 1000 old bin widths. With bins twice as wide, this shift
    // is 1000 / 2 = 500 new bins, so the old counts must sit at index 500 and above.
    EXPECT_EQ(builder.origin, origin - 1000 * width);
    double upper = 0, total = 0;
    for (std::size_t i = 0; i < builder.bins.size(); ++i) {
        total += builder.bins[i];
        if (i >= 500) upper += builder.bins[i];
    }
    EXPECT_EQ(upper, before);
    EXPECT_EQ(total, before + 1);
}

TEST(Histogram, QuantilesAgreeWithNumpy) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-5.0, 15.0);
    std::vector<double> values(20000);
    for (double& v : values) v = uniform(rng);
    HistogramBuilder builder;
    for (double v : values) builder.add(v);
    // With a flush at each 1024 values, 20000 - 19 * 1024 = 544 are still pending here.
    builder.flush();
    const Histogram h(builder);
    const std::vector<double> q = testing_support::runPython(
        "import numpy as np\nout.extend(np.quantile(np.array(data), [0.001, 0.5, 0.999]).tolist())\n", values);
    ASSERT_EQ(q.size(), 3u);
    const double bin = (h.max - h.min) / double(h.counts.size());
    const double qs[] = {0.001, 0.5, 0.999};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.quantile(qs[i]), q[i], 2 * bin) << qs[i];
}
