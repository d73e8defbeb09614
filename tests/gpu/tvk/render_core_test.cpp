/*
 * Draws a small quad through GenericRenderer and checks the pixels, the life of the renderer's
 * core and the errors for descriptions it cannot build. The fixture supplies the shaders through
 * an override folder; makeMesh then creates the buffers and attachments, renderer describes a pass
 * over them, commandBuffer builds the core when needed, and run submits the pass and reads the
 * colour target back. makeMesh has to come before renderer, which uses the fixture's members. The
 * last test covers expandToEight and needs no device.
 */
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/render_core.h"
#include "support/test_support.h"
#include "tvk_fixture.h"

namespace {

using tvk::AttachmentType;
using tvk::DescriptorBinding;
using tvk::DescriptorResources;
using tvk::RenderTarget;

// The test mesh's shaders stand in for built-in names through the override folder.
class TvkRenderCoreTest : public TvkContextTest {
protected:
    // Copies each stage from test_mesh_<stage>.spv to test_mesh.<stage>.spv, the form of name that
    // the shader maps below ask for. The files are in place before the variable names their
    // folder.
    void configure() override {
        for (const char* stage : {"vert", "frag", "tesc", "tese"}) {
            const std::string bytes = testing_support::readFileBytes(std::string(CORVANTIS_GPU_PROGRAM_DIR) +
                                                                     "/test_mesh_" + stage + ".spv");
            testing_support::writeFileBytes(dir_.file(std::string("test_mesh.") + stage + ".spv"), bytes);
        }
        // The final 1 replaces a value already set in the environment.
        setenv("VK_SHADER_OVERRIDE", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        // The variable and the timing flag are global to the process, so they are reset here,
        // where it also happens after a test that stopped early at an ASSERT. Otherwise later
        // tests would inherit them.
        unsetenv("VK_SHADER_OVERRIDE");
        tvk::vk_time_kernels = false;
        TvkContextTest::TearDown();
    }

    // A quad over the left half of the target, its value attribute 0.25.
    void makeMesh() {
        // Each row is a position x, y, z, then the value 0.25 and one more float. x runs from -1
        // to 0 in clip space, which is columns 0 to 7 of the 16.
        const float vertices[4][5] = {
            {-1.0f, -1.0f, 0.5f, 0.25f, 0.0f},
            {0.0f, -1.0f, 0.5f, 0.25f, 0.0f},
            {0.0f, 1.0f, 0.5f, 0.25f, 0.0f},
            {-1.0f, 1.0f, 0.5f, 0.25f, 0.0f},
        };
        const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
        vertices_ = std::make_shared<tvk::VertexBuffer>(context_, 4);
        vertices_->write(vertices, sizeof(vertices));
        indices_ = std::make_shared<tvk::IndexBuffer>(context_, 6);
        indices_->write(indices, sizeof(indices));
        // 4.0 times the vertex value 0.25 is exactly 1.0, so the drawn pixels can be compared
        // without a tolerance.
        const float tint[4] = {4.0f, 0.0f, 0.0f, 0.0f};
        tint_ = std::make_shared<tvk::UniformBuffer>(context_, sizeof(tint));
        tint_->write(tint, sizeof(tint));
        // The transfer source usage is needed because run copies this image into a host buffer.
        // The depth image is not read back and goes without it.
        colour_ = std::make_shared<tvk::ImageBuffer>(context_, kWidth, kHeight, -1, VK_FORMAT_R32_SFLOAT,
                                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                                     VK_IMAGE_ASPECT_COLOR_BIT);
        depth_ = std::make_shared<tvk::ImageBuffer>(context_, kWidth, kHeight, -1, VK_FORMAT_D32_SFLOAT,
                                                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                                    VK_IMAGE_ASPECT_DEPTH_BIT);
    }

    // Builds a renderer over the buffers and images of makeMesh, sharing ownership of them. An
    // empty shader map selects the plain vertex and fragment pair; tests pass their own map to add
    // tessellation stages.
    std::unique_ptr<tvk::GenericRenderer> renderer(std::vector<uint8_t> push, tvk::ShaderMap shaders = {}) {
        if (shaders.empty())
            shaders = {{VK_SHADER_STAGE_FRAGMENT_BIT, "test_mesh.frag.spv"},
                       {VK_SHADER_STAGE_VERTEX_BIT, "test_mesh.vert.spv"}};
        // Colour clears to 0, which is what the tests expect outside the quad. Depth clears to 1,
        // the far end, behind the quad at 0.5.
        VkClearValue zero{}, far{};
        far.depthStencil.depth = 1.0f;
        std::vector<RenderTarget> targets;
        // Starting from the undefined layout discards the old contents, which is fine because the
        // target is cleared on load. The final layout must stay transfer source, since run names
        // that layout in its copy without a transition of its own.
        targets.emplace_back(colour_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, AttachmentType::Color, VK_ATTACHMENT_LOAD_OP_CLEAR,
                             zero);
        targets.emplace_back(depth_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, AttachmentType::Depth,
                             VK_ATTACHMENT_LOAD_OP_CLEAR, far);
        std::vector<DescriptorResources> resources;
        resources.emplace_back(DescriptorBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT));
        // Leaving buffers empty here would make the core refuse to build with "Descriptor not
        // set", as RefusedDescriptions shows.
        resources.back().buffers = {tint_};
        return std::make_unique<tvk::GenericRenderer>(
            context_, shaders, push, indices_, vertices_, targets, resources, tvk::VertexLayout(),
            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE,
            std::vector<VkPipelineColorBlendAttachmentState>{}, nullptr);
    }

    // Runs a recorded pass and reads the colour target back.
    std::vector<float> run(VkCommandBuffer pass) {
        // Waits for the pass to finish, so the separate copy that follows reads completed pixels.
        device().queue(tvk::Queue::Type::General)
            .submitAndWait(tvk::SubmitBatch(pass, tvk::WaitList(), VkSemaphore(VK_NULL_HANDLE)));
        tvk::HostBuffer readback(context_, kWidth * kHeight * sizeof(float), VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        tvk::runOneShot(*context_, tvk::Queue::Type::General, [&](VkCommandBuffer cmd) {
            // The zeroed row length and image height mean tightly packed rows in Vulkan, so texel
            // (x, y) lands at y * kWidth + x in the returned vector.
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {kWidth, kHeight, 1};
            VKF.vkCmdCopyImageToBuffer(cmd, colour_->imageHandle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       readback.handle(), 1, &region);
            // Makes the copied bytes visible to the host; without it the read after the submission
            // could miss them.
            recordTransferToHostBarrier(cmd);
        });
        std::vector<float> texels(kWidth * kHeight);
        readback.read(texels.data(), texels.size() * sizeof(float));
        return texels;
    }

    // Packs the offset as the first of four floats, 16 bytes in all. An x of 1.0 moves the quad
    // from -1..0 to 0..1 in clip space, the right half.
    static std::vector<uint8_t> pushOffset(float x) {
        const float block[4] = {x, 0.0f, 0.0f, 0.0f};
        std::vector<uint8_t> bytes(sizeof(block));
        std::memcpy(bytes.data(), block, sizeof(block));
        return bytes;
    }

    // The even width puts the quad's edge between columns 7 and 8. Their centres lie at -0.0625
    // and 0.0625 in clip space, so no pixel centre falls on the edge.
    static constexpr uint32_t kWidth = 16, kHeight = 8;
    testing_support::TempDir dir_;
    std::shared_ptr<tvk::VertexBuffer> vertices_;
    std::shared_ptr<tvk::IndexBuffer> indices_;
    std::shared_ptr<tvk::UniformBuffer> tint_;
    std::shared_ptr<tvk::ImageBuffer> colour_, depth_;
};

// The quad drawn with its indices, moved into the right half by the pushed offset, its value scaled by the
// uniform: 1 there, the clear value 0 elsewhere. The core is kept while the size stays.
TEST_F(TvkRenderCoreTest, DrawsAnIndexedMeshAndRebuildsOnlyOnASizeChange) {
    makeMesh();
    // Has to be set before the core is built, because the check of timed() below looks at the core
    // made by the first commandBuffer call.
    tvk::vk_time_kernels = true;
    auto r = renderer(pushOffset(1.0f));
    // Constructing the renderer builds no core; the first commandBuffer call does.
    EXPECT_EQ(r->core(), nullptr);
    const VkCommandBuffer first = r->commandBuffer(kWidth, kHeight);
    const tvk::RendererCore* core = r->core();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->timed());
    const std::vector<float> texels = run(first);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            EXPECT_EQ(texels[y * kWidth + x], x >= kWidth / 2 ? 1.0f : 0.0f) << x << ", " << y;
    // The stamps bracket the pass in order, so the time is small and not a wrapped difference.
    const double ms = r->gpuTime();
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 10000.0);

    // An unchanged size must return the same handle and core, and the recorded buffer must bear
    // being submitted again.
    EXPECT_EQ(r->commandBuffer(kWidth, kHeight), first);
    EXPECT_EQ(r->core(), core);
    run(first);
    // A refused size must leave the existing core usable, which the repeated request and
    // submission after it confirm.
    EXPECT_EQ(errorText([&] { r->commandBuffer(0, kHeight); }), "Empty render target");
    EXPECT_EQ(r->core(), core);
    EXPECT_EQ(r->commandBuffer(kWidth, kHeight), first);
    run(first);
    // One row less is enough to force a new core. The command buffer is then taken from that core,
    // as the handle in first belongs to the earlier one.
    r->commandBuffer(kWidth, kHeight - 1);
    EXPECT_NE(r->core(), core);
    run(r->core()->commandBuffer());

    // This core was built with timing on, yet gpuTime must report 0 once the flag is off.
    tvk::vk_time_kernels = false;
    EXPECT_EQ(r->gpuTime(), 0.0);
}

// The passes of the texturing stages draw triangles with adjacency through tessellation: patches of six
// control points, the triangle every other one.
TEST_F(TvkRenderCoreTest, DrawsTrianglesWithAdjacencyAsPatches) {
    makeMesh();
    // Two patches of six indices. Entries 0, 2 and 4 of each are the triangle's corners, giving 0
    // 1 2 and 0 2 3, the same quad as the plain index list; the entries between just repeat a
    // corner to fill the adjacency slots.
    const uint32_t adjacency[12] = {0, 0, 1, 1, 2, 2, 0, 0, 2, 2, 3, 3};
    auto indices = std::make_shared<tvk::IndexBuffer>(context_, 12);
    indices->write(adjacency, sizeof(adjacency));
    // This renderer is not drawn; it only lends its push constants, attachments and descriptors to
    // the patch renderer.
    auto base = renderer(pushOffset(1.0f));
    const tvk::ShaderMap stages = {{VK_SHADER_STAGE_VERTEX_BIT, "test_mesh.vert.spv"},
                                   {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, "test_mesh.tesc.spv"},
                                   {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, "test_mesh.tese.spv"},
                                   {VK_SHADER_STAGE_FRAGMENT_BIT, "test_mesh.frag.spv"}};
    tvk::GenericRenderer patches(context_, stages, base->pushConstants(), indices, vertices_, base->attachments(),
                                 base->descriptorResources(), tvk::VertexLayout(),
                                 VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, VK_POLYGON_MODE_FILL,
                                 VK_CULL_MODE_NONE, {}, nullptr);
    // The expected picture equals that of the indexed draw. The small tolerance below allows for
    // rounding when the value is interpolated across a patch.
    const std::vector<float> texels = run(patches.commandBuffer(kWidth, kHeight));
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            EXPECT_NEAR(texels[y * kWidth + x], x >= kWidth / 2 ? 1.0f : 0.0f, 1e-6) << x << ", " << y;
}

TEST_F(TvkRenderCoreTest, RefusedDescriptions) {
    makeMesh();
    // Timing off: no query pool; a zero offset leaves the quad on the left.
    auto plain = renderer(pushOffset(0.0f));
    const std::vector<float> texels = run(plain->commandBuffer(kWidth, kHeight));
    EXPECT_EQ(texels[0], 1.0f);
    EXPECT_EQ(texels[kWidth - 1], 0.0f);
    EXPECT_FALSE(plain->core()->timed());

    auto fresh = renderer({});
    // One zero side is enough to refuse the size, even on a renderer that has no core yet.
    EXPECT_EQ(errorText([&] { fresh->rebuildCore(4, 0); }), "Empty render target");
    // Only a source of shaders, attachments and descriptors for strips. Its control stage is given
    // the vertex program and it has no evaluation stage, which does not matter because the
    // topology is refused before a pipeline is made.
    auto tessellated = renderer({}, {{VK_SHADER_STAGE_VERTEX_BIT, "test_mesh.vert.spv"},
                                     {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, "test_mesh.vert.spv"},
                                     {VK_SHADER_STAGE_FRAGMENT_BIT, "test_mesh.frag.spv"}});
    // The core would need a patch size for the topology before it makes the pipeline.
    tvk::GenericRenderer strips(context_, tessellated->shaders(), {}, indices_, vertices_,
                                tessellated->attachments(), tessellated->descriptorResources(), tvk::VertexLayout(),
                                VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, {},
                                nullptr);
    EXPECT_EQ(errorText([&] { strips.commandBuffer(kWidth, kHeight); }), "Unsupported mesh topology");
    // A failed first build must leave no half-made core behind.
    EXPECT_EQ(strips.core(), nullptr);

    // Declares the uniform binding but attaches no buffer to it.
    std::vector<DescriptorResources> unset{DescriptorResources(
        DescriptorBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT))};
    tvk::GenericRenderer empty(context_, plain->shaders(), {}, indices_, vertices_, plain->attachments(), unset,
                               tvk::VertexLayout(), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_POLYGON_MODE_FILL,
                               VK_CULL_MODE_NONE, {}, nullptr);
    EXPECT_EQ(errorText([&] { empty.commandBuffer(kWidth, kHeight); }), "Descriptor not set");
    tvk::GenericRenderer no_targets(context_, plain->shaders(), {}, indices_, vertices_, {},
                                    plain->descriptorResources(), tvk::VertexLayout(),
                                    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, {},
                                    nullptr);
    EXPECT_THROW(no_targets.commandBuffer(kWidth, kHeight), std::out_of_range);
}

TEST(RenderCoreLists, ExpandToEight) {
    using V = std::vector<int32_t>;
    // V{7} is one element while V(8, 7) is eight sevens; the same difference makes V(9, 1) below a
    // list of nine.
    EXPECT_EQ(tvk::expandToEight(V{7}), V(8, 7));
    // Padding repeats the first element, not the last, so three entries are followed by five ones.
    EXPECT_EQ(tvk::expandToEight(V{1, 2, 3}), (V{1, 2, 3, 1, 1, 1, 1, 1}));
    EXPECT_EQ(tvk::expandToEight(V{1, 2, 3, 4, 5, 6, 7, 8}), (V{1, 2, 3, 4, 5, 6, 7, 8}));
    // Sizes 0 and 9 lie just outside the accepted 1 to 8. The messages are matched in full, so a
    // change to the text of either assertion must be repeated here.
    EXPECT_EQ(errorText([] { tvk::expandToEight(V(9, 1)); }), "Assertion \"2137100258\" failed at line 37");
    EXPECT_EQ(errorText([] { tvk::expandToEight(V{}); }), "Assertion \"2197120257\" failed at line 36");
    const auto shared = std::make_shared<int>(3);
    const auto slots = tvk::expandToEight(std::vector<std::shared_ptr<int>>{shared});
    EXPECT_EQ(slots.back(), shared);
    // Nine owners are the local pointer and the eight slots; the temporary input vector is already
    // gone.
    EXPECT_EQ(shared.use_count(), 9);
}

}  // namespace
