#include "geom/robust_sampling.h"

#include "geom/fundamental_matrix.h"
#include "geom/planar_transform.h"
#include "geom/spatial_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <vector>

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


// The estimators draw from a generator of their own: the same seed gives the same model whether the calls run
// one after another or on every core at once, and a different seed draws different samples.
TEST(RobustSampling, SeedGivesSameResultOnAnyThread) {
    std::mt19937 data(7);
    std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
    const uint64_t n = 120;
    std::vector<vector2<double>> src(n), dst(n);
    for (uint64_t i = 0; i < n; ++i) {
        src[i] = {coordinate(data), coordinate(data)};
        const double x = src[i].x, y = src[i].y, w = 0.001 * x - 0.002 * y + 1.0;
        dst[i] = {(1.1 * x + 0.2 * y + 3.0) / w, (-0.1 * x + 0.9 * y - 2.0) / w};
        if (i % 3 == 0) dst[i] = {coordinate(data), coordinate(data)};
    }
    std::vector<vector3<double>> src3(n), dst3(n);
    for (uint64_t i = 0; i < n; ++i) {
        src3[i] = {src[i].x, src[i].y, coordinate(data)};
        dst3[i] = {2.0 * src3[i].y + 1.0, -2.0 * src3[i].x, 2.0 * src3[i].z + 5.0};
        if (i % 3 == 0) dst3[i] = {coordinate(data), coordinate(data), coordinate(data)};
    }
    struct Result {
        uint64_t homography = 0, fundamental = 0, similarity = 0;
        matrix3x3<double> H, F;
        matrix4x4<double> T;
    };
    const auto run = [&](uint32_t seed) {
        Result r;
        r.homography = geom::findHomographyRansac(r.H, src.data(), dst.data(), n, nullptr, 1.0, 0.99, seed);
        r.fundamental = geom::findFundamentalLMedS(r.F, src.data(), dst.data(), n, nullptr, 1.0, 0.99, seed);
        r.similarity = geom::findSimilarity3DLMedS(r.T, src3.data(), dst3.data(), n, nullptr, true, seed);
        return r;
    };
    const Result serial = run(42);
    EXPECT_GE(serial.homography, 80u);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<Result> parallel(threads);
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < threads; ++k) workers.emplace_back([&, k] { parallel[k] = run(42); });
    for (std::thread& worker : workers) worker.join();
    for (const Result& r : parallel) {
        EXPECT_EQ(r.homography, serial.homography);
        EXPECT_EQ(r.fundamental, serial.fundamental);
        EXPECT_EQ(r.similarity, serial.similarity);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(r.H.m[i], serial.H.m[i]);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(r.F.m[i], serial.F.m[i]);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(r.T.m[i], serial.T.m[i]);
    }
    // The process-wide generator plays no part.
    std::srand(12345);
    const Result reseeded = run(42);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(reseeded.F.m[i], serial.F.m[i]);
}

}  // namespace
