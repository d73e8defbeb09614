/*
 * Runs one factor 3 block-centre copy inside OpenMP teams of 1, 3 and 8 threads and compares each
 * destination sample with the source sample at the clamped centre.
 */
#include "image/resampling/block_centers.h"

#include <omp.h>

#include <gtest/gtest.h>

TEST(BlockCenters, CopiesClampedBlockCentresWhateverTheTeam) {
    typed_image<int16_t> src(7, 5, 2);
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 7; ++x)
            for (uint64_t k = 0; k < 2; ++k)
                src.at(x, y, k) = int16_t(100 * y + 10 * x + k);
    for (int team : {1, 3, 8}) {
        typed_image<int16_t> dst(3, 2, 2);
        for (uint64_t i = 0; i < 12; ++i)
            dst.row(0)[i] = -1;
#pragma omp parallel num_threads(team)
        copyBlockCenters(src, dst, 3, 7, 5, 3, 2, 2, 1, uint64_t(team));
        for (uint64_t y = 0; y < 2; ++y)
            for (uint64_t x = 0; x < 3; ++x)
                for (uint64_t k = 0; k < 2; ++k) {
                    // For x = 2 the centre is 1 + 6 = 7, past the last column, so it clamps to 6.
                    const uint64_t sx = std::min<uint64_t>(1 + 3 * x, 6), sy = std::min<uint64_t>(1 + 3 * y, 4);
                    EXPECT_EQ(dst.at(x, y, k), src.at(sx, sy, k)) << team;
                }
    }
}
