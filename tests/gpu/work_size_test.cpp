/*
 * Checks how GPU launch sizes are worked out: the item count is divided by the group size, rounded
 * up to whole groups and multiplied back into a padded global size. The one-dimensional form
 * depends on the current context, so its test makes fake contexts in a fixed order, while the
 * general and linear forms run without one. The last test covers splitting a large launch into
 * pieces.
 */
#include "gpu/work_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/exceptions.h"
#include "fake_backends.h"
#include "gpu/gpu_errors.h"

using gpu::Backend;
using gpu::Context;
using gpu::WorkSize;
using Sizes32 = std::array<uint32_t, 3>;
using Sizes64 = std::array<uint64_t, 3>;

namespace gpu_fakes {
namespace {

class WorkSizeTest : public GpuFakesTest {};

// Turns assertion_error alone into text; another exception type passes through and fails the test.
std::string assertionLine(const std::function<void()>& call) {
    try {
        call();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "no assertion";
}

TEST_F(WorkSizeTest, GeneralAndLinearConstructors) {
    // The general form needs no context; dimensions beyond the used ones stay 1.
    const WorkSize image(2, 16, 16, 1, 1000, 600, 1);
    EXPECT_EQ(image.groupCount, (Sizes32{63, 38, 1}));
    EXPECT_EQ(image.globalSize64, (Sizes64{1008, 608, 1}));
    EXPECT_EQ(image.block, (Sizes32{16, 16, 1}));
    EXPECT_EQ(image.grid, image.groupCount);
    EXPECT_EQ(image.localSize64, (Sizes64{16, 16, 1}));
    EXPECT_EQ(image.dimensions, 2);

    struct Linear {
        uint64_t n;
        Sizes32 groups;
        Sizes64 global;
    };
    // A row holds at most 32768 groups: 8388609 items need 32769 groups, so a second row is added
    // and the launch covers two full rows.
    for (const Linear& c : {Linear{8388608, {32768, 1, 1}, {8388608, 1, 1}},
                            Linear{8388609, {32768, 2, 1}, {8388608, 2, 1}}, Linear{1000, {4, 1, 1}, {1024, 1, 1}},
                            Linear{0, {0, 0, 1}, {0, 0, 1}}}) {
        const WorkSize size = WorkSize::linear256(256, c.n);
        EXPECT_EQ(size.groupCount, c.groups) << c.n;
        EXPECT_EQ(size.globalSize64, c.global) << c.n;
        EXPECT_EQ(size.dimensions, 2);
        EXPECT_EQ(size.block, (Sizes32{256, 1, 1}));
    }
    // The whole message is compared, line number included, so a change to either part of it breaks
    // this check.
    EXPECT_EQ(assertionLine([] { WorkSize::linear256(128, 10); }), "Assertion \"659830367\" failed at line 34");
}

TEST_F(WorkSizeTest, OneDimensionalLaunchNeedsAComputeContext) {
    EXPECT_EQ(assertionLine([] { WorkSize(64, 1000); }), "Assertion \"341723361338190\" failed at line 25");
    {
        Context vulkan = makeContext(Backend::Vulkan);
        EXPECT_EQ(assertionLine([] { WorkSize(64, 1000); }), "Assertion \"182063923413282\" failed at line 23");
        EXPECT_NO_THROW(WorkSize(2, 16, 16, 1, 10, 10, 1));
        EXPECT_THROW(gpu::typeSize<float>(), gpu::gpu_exception);
    }
    Context cuda = makeContext(Backend::CUDA);
    const WorkSize size(64, 1000);
    EXPECT_EQ(size.groupCount, (Sizes32{16, 1, 1}));
    EXPECT_EQ(size.globalSize64, (Sizes64{1024, 1, 1}));
    EXPECT_EQ(size.dimensions, 1);
    EXPECT_EQ(WorkSize(64, 0).groupCount, (Sizes32{0, 1, 1}));
    EXPECT_THAT(assertionLine([] { WorkSize(0, 10); }), testing::EndsWith("failed at line 9"));
    EXPECT_THAT(assertionLine([] { WorkSize(64, std::numeric_limits<uint64_t>::max()); }),
                testing::EndsWith("failed at line 10"));
    // Group counts beyond 32 bits fail instead of launching their low bits.
    EXPECT_THAT(assertionLine([] { WorkSize(1, uint64_t(1) << 33); }), testing::HasSubstr("8589934592"));

    EXPECT_EQ(gpu::typeSize<uint16_t>(), 2u);
    EXPECT_EQ(gpu::typeMax<int8_t>(), 127);
    EXPECT_EQ(gpu::typeMin<int32_t>(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(gpu::typeMax<uint32_t>(), 4294967295u);
    // For floating types this is the smallest positive normal value, as in std::numeric_limits,
    // not the most negative one.
    EXPECT_GT(gpu::typeMin<float>(), 0.f);
    EXPECT_EQ(gpu::typeMin<double>(), 2.2250738585072014e-308);
}

TEST_F(WorkSizeTest, RoundedPiecesAreBalancedWholeGroups) {
    // 2500 items at 1000 per piece need three pieces of 834, which round up to 14 groups of 64, so
    // 896.
    EXPECT_EQ(gpu::roundWorkSize(2500, 64, 1000), 896u);
    EXPECT_EQ(gpu::roundWorkSize(0, 64, 1000000), 64u);
    EXPECT_EQ(gpu::roundWorkSize(100, 64, 1000000), 128u);
    EXPECT_EQ(gpu::roundWorkSize(1000000, 64, 1000000), 1000000u);
    // 3000 by 1000 is three pieces of a million: 1000 columns round up to 1008, or 334 rows to
    // 336.
    EXPECT_EQ(gpu::roundWorkSizeX(3000, 1000, 16, 1000000), 1008u);
    EXPECT_EQ(gpu::roundWorkSizeY(3000, 1000, 16, 1000000), 336u);
    EXPECT_EQ(gpu::roundWorkSizeX(0, 1000, 16, 1000000), 16u);
    EXPECT_EQ(gpu::roundWorkSizeZ(100, 100, 300, 8, 1000000), 104u);
    EXPECT_EQ(gpu::roundWorkSizeZ(100, 0, 300, 8, 1000000), 8u);
    // The single piece of 2^40 is under the limit but does not fit in 32 bits.
    EXPECT_THROW(gpu::roundWorkSize(uint64_t(1) << 40, uint64_t(1) << 40, uint64_t(1) << 41), assertion_error);
}

}  // namespace
}  // namespace gpu_fakes
