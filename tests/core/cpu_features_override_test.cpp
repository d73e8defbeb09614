// The test hook that forces the processor feature bits.

#include <gtest/gtest.h>

#include "core/system_info.h"

namespace {

TEST(CpuFeaturesOverride, ForcesAndRestoresTheBits) {
    const unsigned actual = cpuFeatures();
    setCpuFeaturesOverride(0);
    EXPECT_EQ(cpuFeatures(), 0u);
    setCpuFeaturesOverride(CpuSse2);
    EXPECT_EQ(cpuFeatures(), unsigned(CpuSse2));
    setCpuFeaturesOverride(-1);
    EXPECT_EQ(cpuFeatures(), actual);
}

}  // namespace
