/*
 * Checks that the GPU layer's buffers and mipmapped images return what was written to them,
 * through the engine the fixture has set up. configure turns memory guards on in the fixture's
 * context for both tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/shared_device_mipmap_image.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "image/any_image.h"

namespace {

// The GPU layer's own buffers and images, on the real engine with memory guards on.
class GpuLayerTest : public VulkanTest {
protected:
    void configure(gpu::Context& context) override { context.setMemoryGuards(true); }
};

TEST_F(GpuLayerTest, GuardedBuffersRoundTripFillAndReleaseQuietly) {
    // The capture spans the block so that it also covers the buffer's release, where a damaged
    // guard would be reported.
    testing::internal::CaptureStderr();
    {
        gpu::shared_device_buffer buffer(1000);
        std::vector<uint8_t> data(1000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        buffer.write(data.data(), data.size());
        std::vector<uint8_t> back(1000);
        buffer.read(back.data(), back.size());
        EXPECT_EQ(back, data);
        const uint8_t pattern[2] = {0x12, 0x34};
        buffer.fill(pattern, 2);
        buffer.read(back.data(), back.size());
        for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], pattern[i % 2]) << i;
        EXPECT_TRUE(buffer.checkGuards("test"));
        // Only the 1000 requested bytes are counted, not the space the guards take.
        EXPECT_EQ(engine().allocatedBytes(), 1000u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(engine().allocatedBytes(), 0u);
}

TEST_F(GpuLayerTest, MipmappedImagesKeepTheirLevels) {
    gpu::shared_device_mipmap_image<float> image(8, 4);
    // The levels are 8 by 4, 4 by 2, 2 by 1 and 1 by 1. Writing the image also fills the smaller
    // ones.
    ASSERT_EQ(image.levels(), 4u);
    typed_image<float> host(8, 4, 1);
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 8; ++x) host.at(x, y, 0) = 3.0f;
    image.write(host);
    const typed_image<float> level2(image.read(2));
    ASSERT_EQ(level2.width, 2u);
    ASSERT_EQ(level2.height, 1u);
    EXPECT_FLOAT_EQ(level2.at(1, 0, 0), 3.0f);
    const typed_image<float> level0(image.read());
    EXPECT_EQ(std::memcmp(level0.row(3), host.row(3), 8 * sizeof(float)), 0);
}

}  // namespace
