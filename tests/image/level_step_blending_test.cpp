#include "image/level_step_blending.h"

#include <gtest/gtest.h>

#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;


float at(const any_image& img, int x, int y) { return static_cast<const float*>(img.rowAddress(uint64_t(y)))[x]; }

}  // namespace

TEST(LevelStepBlending, UnchangedWithoutTurningSteps) {
    std::vector<float> flat(30, 3.5f);
    flat[7] = -1;
    any_image out;
    blendLevelSteps(out, floatTile(6, 5, flat), 10, 1, -1);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(at(out, i % 6, i / 6), flat[size_t(i)]);
    // One straight step across the whole raster is long at both ends.
    std::vector<float> halves(30);
    for (int i = 0; i < 30; ++i) halves[size_t(i)] = i / 6 < 2 ? 0.f : 10.f;
    blendLevelSteps(out, floatTile(6, 5, halves), 10, 1, -1);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(at(out, i % 6, i / 6), halves[size_t(i)]);
}

TEST(LevelStepBlending, ShortRunsBlendTowardsTheirNeighbours) {
    // With runs of length 1 every applicable turn adds 1/8: the isolated pixel collects eight of them.
    std::vector<float> spike(25, 0);
    spike[12] = 10;
    any_image out;
    blendLevelSteps(out, floatTile(5, 5, spike), 1, 1, -1);
    EXPECT_FLOAT_EQ(at(out, 2, 2), 0);
    EXPECT_FLOAT_EQ(at(out, 2, 1), 0);
    // A no-data neighbour takes no share: the pixel keeps that part of its own value.
    spike[7] = -1;
    blendLevelSteps(out, floatTile(5, 5, spike), 1, 1, -1);
    EXPECT_FLOAT_EQ(at(out, 2, 2), 2.5f);
    EXPECT_FLOAT_EQ(at(out, 2, 1), -1);
}
