/*
 * Runs a compute shader that samples a two-texel texture through the linear and the nearest
 * sampler, and compares the six floats it writes. The fixture first puts the shader into a
 * temporary override folder. The test then uploads the texels, moves the texture to a readable
 * layout, binds it twice and reads the output buffer back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/compute_kernel.h"
#include "gpu/tvk/host_buffer.h"
#include "support/test_support.h"
#include "tvk_fixture.h"

namespace {

class TvkSamplers : public TvkContextTest {
protected:
    void configure() override {
        // The built program is named sample_edges_comp.spv, but the kernel asks for
        // sample_edges.comp.spv, so it is copied under the requested name.
        std::ifstream in(std::string(CORVANTIS_GPU_PROGRAM_DIR) + "/sample_edges_comp.spv", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        testing_support::writeFileBytes(dir_.file("sample_edges.comp.spv"), bytes.str());
        setenv("VK_SHADER_OVERRIDE", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process; left set, it would redirect shader lookups
        // in later tests.
        unsetenv("VK_SHADER_OVERRIDE");
        TvkContextTest::TearDown();
    }

    testing_support::TempDir dir_;
};

// Outside [0, 1] both samplers give the edge texel; inside, one blends and the other takes the nearest.
TEST_F(TvkSamplers, ClampToTheEdgeAndFilter) {
    tvk::TextureAttachment texture(context_, 2, 1, -1, VK_FORMAT_R32_SFLOAT);
    tvk::HostBuffer pixels(context_, 8, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    const float texels[2] = {1.0f, 3.0f};
    pixels.write(texels, sizeof(texels));
    VkSemaphore none = VK_NULL_HANDLE;
    texture.upload(pixels, {2, 1}, none);
    // The upload must finish before the transition, which starts from the transfer destination
    // layout.
    VK_CHECK(VKF.vkQueueWaitIdle(device().queue(tvk::Queue::Type::Transfer)));
    texture.transitionLayout(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_ACCESS_SHADER_READ_BIT);

    tvk::CommonComputeKernel<> kernel(
        context_, "sample_edges.comp.spv",
        {tvk::DescriptorBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_COMPUTE_BIT),
         tvk::DescriptorBinding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_COMPUTE_BIT),
         tvk::DescriptorBinding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT)},
        {1, 1}, tvk::Queue::Type::Compute);
    // Three coordinates through two samplers give six floats, 24 bytes.
    auto output = std::make_shared<tvk::HostBuffer>(context_, 6 * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // Bindings 0 and 1 share view and layout, so a difference in results comes from the sampler
    // alone.
    kernel.descriptors_->updateCombinedImageSampler(0, texture.view(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                    texture.sampler(tvk::SamplerType::Linear));
    kernel.descriptors_->updateCombinedImageSampler(1, texture.view(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                    texture.sampler(tvk::SamplerType::Nearest));
    kernel.descriptors_->updateBuffers(2, {output});
    kernel.recordCommandBuffer(nullptr, 1, 1);
    device().queue(tvk::Queue::Type::Compute)
        .submitAndWait(tvk::SubmitBatch(kernel.command_buffer_, tvk::WaitList(), VkSemaphore(VK_NULL_HANDLE)));
    std::vector<float> values(6);
    output->read(values.data(), 6 * 4);
    // u = -0.5, 0.3, 1.5: linear, then nearest.
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    // At u = 0.3 the texel position is 0.3 * 2 - 0.5 = 0.1, so the blend is 0.9 * 1 + 0.1 * 3 =
    // 1.2. The tolerance allows for the limited precision of hardware filter weights.
    EXPECT_NEAR(values[1], 1.2f, 0.01f);
    EXPECT_FLOAT_EQ(values[2], 3.0f);
    EXPECT_FLOAT_EQ(values[3], 1.0f);
    // Nearest takes texel floor(0.3 * 2) = 0, whose value is 1.
    EXPECT_FLOAT_EQ(values[4], 1.0f);
    EXPECT_FLOAT_EQ(values[5], 3.0f);
}

}  // namespace
