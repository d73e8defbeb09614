/*
 * Drives tvk::ComputePipeline by hand, without the kernel class: it builds descriptors and a
 * pipeline, records one dispatch, submits it and reads the buffer back. The fixture copies the
 * fill shader into a temporary folder under a built-in shader's name and points VK_SHADER_OVERRIDE
 * there, so the shader cache serves the test module when asked for that name. TearDown clears the
 * variable again, as it would otherwise affect later tests in the process.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gpu/tvk/compute_pipeline.h"
#include "support/test_support.h"
#include "tvk_fixture.h"

namespace {

using tvk::DescriptorBinding;

// The test module stands in for a built-in shader name through the override folder.
class TvkComputePipelineTest : public TvkContextTest {
protected:
    void configure() override {
        // Binary mode keeps the shader module's bytes unchanged on the way through the stream.
        std::ifstream in(std::string(CORVANTIS_GPU_PROGRAM_DIR) + "/fill_value_comp.spv", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        testing_support::writeFileBytes(dir_.file("transpose.comp.spv"), bytes.str());
        setenv("VK_SHADER_OVERRIDE", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VK_SHADER_OVERRIDE");
        TvkContextTest::TearDown();
    }

    testing_support::TempDir dir_;
};

TEST_F(TvkComputePipelineTest, DispatchesWithPushConstants) {
    auto descriptors = std::make_shared<tvk::Descriptors>(
        context_, std::vector<DescriptorBinding>{
                      DescriptorBinding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT)});
    auto output = std::make_shared<TestBuffer>(device().allocator(), tvk::Buffer2::kStorage);
    descriptors->updateBuffers(0, {output});

    tvk::ComputePipeline::CreateInfo info;
    info.context = context_;
    info.descriptors = descriptors;
    info.stage = tvk::computeStage(*device().shaderCache().get("transpose.comp.spv", vk::ShaderStageFlagBits::eAll));
    // One float, the same four bytes that vkCmdPushConstants sends below; the pushed range has to
    // fit inside the one declared here.
    info.push_constant_size = 4;
    auto pipeline = std::make_shared<tvk::ComputePipeline>(info);
    // The pipeline keeps its descriptors alive.
    const VkDescriptorSet set = descriptors->handle();
    descriptors.reset();

    VkCommandBuffer command_buffer = device().allocateCommandBuffer();
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VK_CHECK(VKF.vkBeginCommandBuffer(command_buffer, &begin));
    VK_CHECK(VKF.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->handle()));
    VK_CHECK(VKF.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->layoutHandle(), 0,
                                         1, &set, 0, nullptr));
    const float value = 2.5f;
    VK_CHECK(VKF.vkCmdPushConstants(command_buffer, pipeline->layoutHandle(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                    sizeof(value), &value));
    VK_CHECK(VKF.vkCmdDispatch(command_buffer, 1, 1, 1));
    // Makes the shader's writes visible to the host. Waiting for the submission alone does not
    // promise that the mapped memory shows them.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VK_CHECK(VKF.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                      VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr));
    VK_CHECK(VKF.vkEndCommandBuffer(command_buffer));
    device().queue(tvk::Queue::Type::General).submitAndWait(tvk::SubmitBatch(command_buffer, tvk::WaitList(),
                                                                             VkSemaphore(VK_NULL_HANDLE)));
    device().freeCommandBuffer(command_buffer);

    // Element i holds the pushed value plus i, so the last one, 63, is 65.5.
    for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(output->floats()[i], 2.5f + float(i)) << i;
    pipeline.reset();
}

}  // namespace
