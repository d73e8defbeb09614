/*
 * Checks how an attachment list becomes a Vulkan render pass, first as plain data, then on a
 * device. The description tests need no device: they pass lists built by attachment() to
 * describeRenderPass and compare the references and subpass dependencies it returns. One test
 * checks the error raised without a current context. The last test runs a real pass over two
 * TestImage objects, copies both into one host-readable buffer and compares the floats, so it
 * depends on the clear values, the view order and the outgoing dependencies all being right.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gpu/tvk/render_pass.h"
#include "tvk_fixture.h"

namespace {

using tvk::AttachmentInfo;
using tvk::AttachmentType;

// The working layout and the format follow from the type, so a test varies only the type and the
// two outer layouts. Fields not assigned here, such as store_op and clear_value, keep whatever
// AttachmentInfo gives them; a test that needs a clear value sets it afterwards.
AttachmentInfo attachment(AttachmentType type, VkImageLayout initial, VkImageLayout final_layout) {
    AttachmentInfo a;
    a.type = type;
    a.initial_layout = initial;
    a.layout = type == AttachmentType::Depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                             : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.final_layout = final_layout;
    a.format = type == AttachmentType::Depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R32_SFLOAT;
    a.load_op = VK_ATTACHMENT_LOAD_OP_CLEAR;
    return a;
}

// The list is depth, colour, depth, colour at indices 0 to 3. Colour references must therefore be
// 1 and 3, their positions in the whole list and not 0 and 1 among the colours, and the depth
// reference must be 0, with index 2 left unreferenced.
TEST(RenderPassDescription, ReferencesKeepListIndicesAndOnlyTheFirstDepth) {
    const auto d = tvk::describeRenderPass({
        attachment(AttachmentType::Depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL),
        attachment(AttachmentType::Color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL),
        attachment(AttachmentType::Depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL),
        attachment(AttachmentType::Color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL),
    });
    // The size checks are ASSERTs because the lines below index into these vectors.
    ASSERT_EQ(d.attachments.size(), 4u);
    ASSERT_EQ(d.color_references.size(), 2u);
    EXPECT_EQ(d.color_references[0].attachment, 1u);
    EXPECT_EQ(d.color_references[1].attachment, 3u);
    EXPECT_EQ(d.depth_reference.attachment, 0u);
    EXPECT_EQ(d.depth_reference.layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    // Every attachment, the unreferenced depth one too, gives its pair of dependencies.
    EXPECT_EQ(d.dependencies.size(), 8u);
    // Holds for colour and depth alike: single-sampled, with stencil contents neither loaded nor
    // stored.
    for (const auto& a : d.attachments) {
        EXPECT_EQ(a.samples, VK_SAMPLE_COUNT_1_BIT);
        EXPECT_EQ(a.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
        EXPECT_EQ(a.stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    }

    const auto colour_only = tvk::describeRenderPass(
        {attachment(AttachmentType::Color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL)});
    // With no depth in the list the reference still exists, marked unused, and still carries the
    // depth layout.
    EXPECT_EQ(colour_only.depth_reference.attachment, VK_ATTACHMENT_UNUSED);
    EXPECT_EQ(colour_only.depth_reference.layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
}

// The pass waits for the writes that left each image in its initial layout, and whatever uses the image in
// its final layout waits for the pass's writes.
TEST(RenderPassDescription, DependenciesFollowTheLayouts) {
    // One row per layout pair. The src fields are what the incoming dependency must wait for, and
    // the dst fields are what must wait on the outgoing one; the pass's own side is derived from
    // the type in the loop.
    struct Case {
        AttachmentType type;
        VkImageLayout initial, final_layout;
        VkPipelineStageFlags src_stages;
        VkAccessFlags src_access;
        VkPipelineStageFlags dst_stages;
        VkAccessFlags dst_access;
    };
    // Depth is touched in both test stages: Vulkan loads or clears it in the early tests and
    // stores it in the late ones, so both bits belong to the pass side.
    const VkPipelineStageFlags tests =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    const VkAccessFlags colour = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    const VkAccessFlags depth =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // An undefined initial layout has no earlier contents to wait for, hence bottom-of-pipe with
    // access 0. A general layout says nothing about the user, so it widens to all commands.
    // Read-only depth as a final layout may be used by the depth tests or by the vertex, fragment
    // and compute shaders, but its access mask holds reads only.
    const Case cases[] = {
        {AttachmentType::Color, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
         VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT},
        {AttachmentType::Color, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
         VK_ACCESS_TRANSFER_READ_BIT},
        {AttachmentType::Color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, colour, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, colour},
        {AttachmentType::Depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
         VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, tests, depth,
         tests | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT},
    };
    for (const Case& c : cases) {
        const auto d = tvk::describeRenderPass({attachment(c.type, c.initial, c.final_layout)});
        ASSERT_EQ(d.dependencies.size(), 2u);
        // For a single attachment the incoming dependency comes first and the outgoing one second;
        // the checks below rely on that order.
        const VkSubpassDependency& in = d.dependencies[0];
        const VkSubpassDependency& out = d.dependencies[1];
        const VkPipelineStageFlags pass_stages =
            c.type == AttachmentType::Depth ? tests : VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        const VkAccessFlags pass_access = c.type == AttachmentType::Depth ? depth : colour;
        // The rows share the same checks, so the trace names the layouts of the row that failed.
        SCOPED_TRACE(testing::Message() << "initial " << c.initial << ", final " << c.final_layout);
        EXPECT_EQ(in.srcSubpass, VK_SUBPASS_EXTERNAL);
        EXPECT_EQ(in.dstSubpass, 0u);
        EXPECT_EQ(in.srcStageMask, c.src_stages);
        EXPECT_EQ(in.srcAccessMask, c.src_access);
        EXPECT_EQ(in.dstStageMask, pass_stages);
        EXPECT_EQ(in.dstAccessMask, pass_access);
        EXPECT_EQ(out.srcSubpass, 0u);
        EXPECT_EQ(out.dstSubpass, VK_SUBPASS_EXTERNAL);
        EXPECT_EQ(out.srcStageMask, pass_stages);
        EXPECT_EQ(out.srcAccessMask, pass_access);
        EXPECT_EQ(out.dstStageMask, c.dst_stages);
        EXPECT_EQ(out.dstAccessMask, c.dst_access);
        EXPECT_EQ(in.dependencyFlags, VkDependencyFlags(VK_DEPENDENCY_BY_REGION_BIT));
        EXPECT_EQ(out.dependencyFlags, VkDependencyFlags(VK_DEPENDENCY_BY_REGION_BIT));
    }
}

// Deactivating first makes the result independent of any context an earlier test left current.
TEST(RenderPassContext, NeedsACurrentContext) {
    tvk::ContextBase::deactivate();
    EXPECT_THROW(
        {
            try {
                tvk::RenderPass pass(std::vector<AttachmentInfo>{});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "querying uninitialized context");
                // Rethrown so that EXPECT_THROW still sees the exception; swallowing it here would
                // make the outer check fail. An exception of another type skips this handler and
                // is reported by the outer check instead.
                throw;
            }
        },
        std::runtime_error);
}

// A colour image with memory, for a pass to draw into and a copy to read back.
class TestImage {
public:
    // The object keeps a reference to the device and uses it again on destruction, so the device
    // must outlive it. The image starts in the undefined layout, since initialLayout is left zero.
    TestImage(tvk::Device& device, uint32_t width, uint32_t height, VkFormat format)
        : device_(device), width_(width), height_(height) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Both uses are needed: the pass writes the image as a colour attachment and the copy
        // reads it as a transfer source.
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo allocation{};
        allocation.usage = VMA_MEMORY_USAGE_AUTO;
        VK_CHECK(vmaCreateImage(device.allocator(), &info, &allocation, &image_, &allocation_, nullptr));
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = image_;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        // Colour aspect, one mip level and one layer, matching the image created above.
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(VKF.vkCreateImageView(device, &view, nullptr, &view_));
    }
    // The view refers to the image, so it is destroyed first. The GPU must have finished with both
    // by then; the test below waits for its submission before the images leave scope.
    ~TestImage() {
        VKF.vkDestroyImageView(device_, view_, nullptr);
        vmaDestroyImage(device_.allocator(), image_, allocation_);
    }
    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }

private:
    tvk::Device& device_;
    uint32_t width_, height_;
    VmaAllocation allocation_ = nullptr;
    VkImage image_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
};

using TvkRenderPassTest = TvkContextTest;

// Two colour attachments cleared by the pass, left for a copy, read back: the framebuffer binds the views
// in order and the outgoing dependencies make the pass's writes visible to the copy.
TEST_F(TvkRenderPassTest, ClearsTwoAttachmentsForACopy) {
    const uint32_t w = 8, h = 4;
    TestImage first(device(), w, h, VK_FORMAT_R32_SFLOAT), second(device(), w, h, VK_FORMAT_R32_SFLOAT);
    // The undefined initial layout lets Vulkan discard old contents, which is harmless because the
    // load operation clears the whole image.
    std::vector<AttachmentInfo> infos(2, attachment(AttachmentType::Color, VK_IMAGE_LAYOUT_UNDEFINED,
                                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
    // Different values per attachment, so that swapped views or swapped clear values would show up
    // in the readback.
    infos[0].clear_value.color.float32[0] = 3.5f;
    infos[1].clear_value.color.float32[0] = -2.0f;
    auto pass = std::make_unique<tvk::RenderPass>(infos);
    auto framebuffer = std::make_shared<tvk::Framebuffer>(context_, pass->handle(), w, h,
                                                          std::vector<VkImageView>{first.view(), second.view()}, 1);
    EXPECT_EQ(framebuffer->width(), w);
    EXPECT_EQ(framebuffer->height(), h);

    TestBuffer readback(device().allocator(), tvk::Buffer2::kStorage);  // 256 bytes: both images
    VkCommandBuffer cmd = device().allocateCommandBuffer();
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VK_CHECK(VKF.vkBeginCommandBuffer(cmd, &begin));
    // Vulkan takes clear values when the pass begins, indexed by attachment number, so this array
    // must follow the order of infos and of the framebuffer's views.
    const VkClearValue clears[] = {infos[0].clear_value, infos[1].clear_value};
    VkRenderPassBeginInfo pass_begin{};
    pass_begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass_begin.renderPass = pass->handle();
    pass_begin.framebuffer = framebuffer->handle();
    pass_begin.renderArea.extent = {w, h};
    pass_begin.clearValueCount = 2;
    pass_begin.pClearValues = clears;
    // Nothing is drawn between begin and end: the clear on load is the only write the pass makes.
    VKF.vkCmdBeginRenderPass(cmd, &pass_begin, VK_SUBPASS_CONTENTS_INLINE);
    VKF.vkCmdEndRenderPass(cmd);
    // No barrier is recorded before the copies. The end of the pass has already moved both images
    // to the transfer source layout, and its outgoing dependencies order the copies after the
    // clears.
    for (uint32_t i = 0; i < 2; ++i) {
        VkBufferImageCopy region{};
        // Each image takes 8 * 4 * 4 = 128 bytes, so the second starts at byte 128. Row length and
        // image height stay zero, which Vulkan reads as tightly packed.
        region.bufferOffset = i * w * h * sizeof(float);
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        VKF.vkCmdCopyImageToBuffer(cmd, (i == 0 ? first : second).image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   readback.handle(), 1, &region);
    }
    // Recorded after both copies, because the host reads what they wrote.
    recordTransferToHostBarrier(cmd);
    VK_CHECK(VKF.vkEndCommandBuffer(cmd));
    device().queue(tvk::Queue::Type::General)
        .submitAndWait(tvk::SubmitBatch(cmd, tvk::WaitList(), VkSemaphore(VK_NULL_HANDLE)));
    // Freed only after the wait, since a command buffer must not be freed while it is still
    // executing.
    device().freeCommandBuffer(cmd);

    // The second image starts at float w * h = 32, which is byte 128, the offset used for its
    // copy.
    for (uint32_t i = 0; i < w * h; ++i) {
        EXPECT_EQ(readback.floats()[i], 3.5f) << i;
        EXPECT_EQ(readback.floats()[w * h + i], -2.0f) << i;
    }
    // The framebuffer is released before the pass it was created with. The images whose views it
    // binds are declared earlier and outlive both.
    framebuffer.reset();
    pass.reset();
}

}  // namespace
