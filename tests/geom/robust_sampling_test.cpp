#include "geom/robust_sampling.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RobustSampling, AdaptiveLimit) {
    struct Case {
        int start;
        uint64_t count, n;
        double p;
        int s;
        int expected;
    };
    const Case cases[] = {
        {1000, 50, 100, 0.99, 4, 71},  // log(0.01) / log(1 - 0.0625) = 71.355
        {1000, 80, 100, 0.99, 4, 8},
        {500, 50, 100, 0.99, 7, 500},  // 587.16 does not lower 500
        {1000, 50, 100, 1.0, 4, 1000},
        {1000, 50, 100, 0.0, 4, 1000},
        {1000, 50, 100, -0.5, 4, 1000},
        {1000, 1, 100000, 0.99, 7, 1000},  // 1 - w^7 rounds to 1: no finite limit
        {1000, 50, 100, 0.99, 2, 16},       // log(0.01) / log(0.75) = 16.008
    };
    for (const Case& c : cases) {
        int limit = c.start;
        geom::robust::lowerLimit(limit, c.count, c.n, c.p, c.s);
        EXPECT_EQ(limit, c.expected) << c.count << "/" << c.n << " s=" << c.s << " p=" << c.p;
    }
}

TEST(RobustSampling, SamplesAreDistinctAndReproducible) {
    geom::robust::MinimalStandardRandom a, b;
    EXPECT_EQ(a(), 16807u);
    EXPECT_EQ(a(), 282475249u);
    b();
    b();
    EXPECT_EQ(a(), b());

    // A sample as large as the population holds every index once.
    geom::robust::MinimalStandardRandom r;
    uint64_t idx[5];
    ASSERT_TRUE(geom::robust::drawSample(5, 5, r, idx));
    EXPECT_EQ(std::set<uint64_t>(idx, idx + 5).size(), 5u);

    // A population of one cannot give two distinct indices: the second position gives up after 1000 draws.
    int draws = 0;
    auto counting = [&draws]() -> uint64_t {
        ++draws;
        return 7;
    };
    EXPECT_FALSE(geom::robust::drawSample(2, 1, counting, idx));
    EXPECT_EQ(draws, 1001);
}

}  // namespace
