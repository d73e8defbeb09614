/*
 * Tests RenderBuilder from the description of a draw to its pixels. The first tests launch nothing
 * and look at the values derived from the builder, namely the clear values and the pipeline key.
 * The later ones draw small triangles whose colour and depth can be worked out by hand, read the
 * images back, and inspect the pipeline states that the engine's cache returns for a key. Refused
 * set-ups are recognised by the number in the assertion message. The tests share the fixture's
 * Vulkan context, and a validation message during a test fails it too.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "core/exceptions.h"
#include "gpu/shared_device_depth_image.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "gpu/tvk2_render.h"
#include "image/any_image.h"

namespace {

using tvk2::KernelSource;
using tvk2::RenderBuilder;

// The source is built with the fixture object, before SetUp activates a context. Builders are
// handed its address, so it has to outlive them.
class RenderBuilderTest : public VulkanTest {
protected:
    const KernelSource triangle{
        std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"), &tvk2::spirvProgram("triangle_frag")}};
};

// Gives the assertion's message, or an empty string when nothing was thrown. Searching the empty
// string finds no number, so a missing refusal fails the caller's check. Other exceptions pass
// through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "";
}

// A clear value is a union of float, integer and depth-stencil forms. Copying its 16 bytes lets
// one comparison of bits serve them all.
std::array<uint32_t, 4> words(const vk::ClearValue& v) {
    std::array<uint32_t, 4> w;
    std::memcpy(w.data(), &v, sizeof(w));
    return w;
}
uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Depth first, then one value per colour layer: a layer takes the clear colour's components for its
// channels (channel p, component p) and zeros after them; an entry without clear value, or every entry with
// the switch off, gets the largest float.
TEST_F(RenderBuilderTest, ClearValuesFollowTheAttachmentsLayers) {
    gpu::shared_device_depth_image depth;
    depth.allocate(4, 4, 1, DT_FLOAT32);
    gpu::shared_device_image single(4, 4, 1, DT_FLOAT32), loaded(4, 4, 1, DT_FLOAT32), pair(4, 4, 2, DT_FLOAT32),
        rgba(4, 4, 4, DT_UINT8), integer(4, 4, 1, DT_INT32);
    gpu::shared_device_image_typed<std::array<float, 4>> wide(4, 4, 8);
    ASSERT_EQ(tvk2::vulkanImage(*pair.vkImage()).layers_, 2u);  // one channel per layer
    ASSERT_EQ(tvk2::vulkanImage(*wide.vkImage()).layers_, 2u);  // four channels per layer
    RenderBuilder builder(&triangle, 4, 4);
    builder.addColorAttachment(single, std::array<float, 4>{0.5f, 0.25f, 1, 1})
        .addColorAttachment(loaded)
        .addColorAttachment(pair, std::array<float, 4>{1, 2, 3, 4})
        .addColorAttachment(wide, std::array<float, 4>{1, 2, 3, 4})
        .addColorAttachment(rgba, std::array<uint8_t, 4>{255, 0, 51, 0})
        .addSingleChannelAttachment(integer, int32_t(-7));
    // The depth entry goes first in the render pass whatever its place in the list.
    builder.attachments.push_back(
        {&depth, std::make_shared<vk::ClearValue>(vk::ClearDepthStencilValue(0.75f, 3)), false});

    const uint32_t big = 0x7F7FFFFF, none = 0;
    // Twelve entries: one for depth, then 1 + 1 + 2 + 2 + 4 + 1 layers in the order the images
    // were added. The two layers of pair take components 1 and 2. The second layer of wide would
    // need components 4 to 7, which a clear colour lacks, so it is zero. The bytes of rgba are
    // scaled by 255, so 51 becomes 0.2, while the integer image keeps the bits of -7.
    const std::vector<std::array<uint32_t, 4>> cleared = {
        {bitsOf(0.75f), 3, none, none},
        {bitsOf(0.5f), none, none, none},
        {big, big, big, big},
        {bitsOf(1), none, none, none},
        {bitsOf(2), none, none, none},
        {bitsOf(1), bitsOf(2), bitsOf(3), bitsOf(4)},
        {none, none, none, none},
        {bitsOf(1), none, none, none},
        {bitsOf(0), none, none, none},
        {bitsOf(0.2f), none, none, none},
        {bitsOf(0), none, none, none},
        {uint32_t(-7), none, none, none},
    };
    const auto values = builder.clearValues();
    // The loop below indexes both lists with one counter, so a difference in length has to stop
    // the test here.
    ASSERT_EQ(values.size(), cleared.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(words(values[i]), cleared[i]) << i;

    builder.clear = false;
    const auto loadedValues = builder.clearValues();
    ASSERT_EQ(loadedValues.size(), cleared.size());
    // For depth only the first word, the depth value itself, is compared.
    EXPECT_EQ(words(loadedValues[0])[0], big);
    for (size_t i = 1; i < loadedValues.size(); ++i)
        EXPECT_EQ(words(loadedValues[i]), (std::array<uint32_t, 4>{big, big, big, big})) << i;
}

TEST_F(RenderBuilderTest, BufferDescriptionsGiveTheVertexLayoutOfTheKey) {
    gpu::shared_device_buffer vertices(64), indices(12);
    gpu::shared_device_image colour(4, 4, 1, DT_FLOAT32);
    // The three counts are the components of the first float attribute, of the other float
    // attribute and of the uint attribute. With 3, 0 and 1 a vertex takes (3 + 0 + 1) * 4 = 16
    // bytes, which is the stride passed with them.
    auto build = [&](uint64_t stride, uint32_t a, uint32_t c, uint32_t d) {
        RenderBuilder builder(&triangle, 4, 4);
        builder.setBuffers({vertices, stride, a, c, d}, {indices, 1, 3, 3, 1}).addColorAttachment(colour);
        return builder;
    };
    const auto key = build(16, 3, 0, 1).pipelineKey();
    EXPECT_EQ(key.program_tags, (std::vector<uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ((std::array<uint32_t, 4>{key.vertex_stride, key.first_float_components, key.other_float_components,
                                       key.uint_components}),
              (std::array<uint32_t, 4>{16, 3, 0, 1}));
    // A count of zero yields no attribute at all, so 3, 0, 1 gives two formats and not three.
    EXPECT_EQ(tvk2::vertexAttributeFormats(3, 0, 1),
              (std::vector<VkFormat>{VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32_UINT}));
    EXPECT_TRUE(tvk2::vertexAttributeFormats(0, 0, 0).empty());
    EXPECT_EQ(build(16, 3, 0, 1).index_flag, 1u);

    struct Case {
        std::function<void()> run;
        const char* message;
    };
    // Each call is wrapped in a lambda so that it throws inside failure() and not while the table
    // is built. The first case differs from the accepted description only in its stride, 20 where
    // the components take 16 bytes.
    const std::vector<Case> cases = {
        {[&] { build(20, 3, 0, 1).pipelineKey(); }, "704555959"},
        {[&] { build(16, 3, 0, 1).setBuffers({vertices, 12, 3, 0, 0}, {}); }, "638681160"},
        {[&] { tvk2::vertexComponentCounts({VK_FORMAT_R32G32B32_SINT}); },
         "950100004 Unsupported vertex attribute format R32G32B32Sint"},
        {[&] { RenderBuilder(&triangle, 4, 4).addColorAttachment(colour).setDepthAttachment({&colour, nullptr, false}); },
         "925300184"},
        {[&] {
             RenderBuilder builder(&triangle, 4, 4);
             builder.addAttachment({&colour, nullptr, false}).addAttachment({&colour, nullptr, false}).pipelineKey();
         },
         "950100003"},
    };
    for (const auto& c : cases) EXPECT_NE(failure(c.run).find(c.message), std::string::npos) << c.message;

    // Each switch is part of the key, so the cache builds a pipeline of its own for it.
    auto text = [&](const std::function<void(RenderBuilder&)>& change) {
        // A fresh builder for each change, so that a text differs from the plain one by a single
        // switch.
        RenderBuilder builder = build(16, 3, 0, 1);
        change(builder);
        return builder.pipelineKey().text();
    };
    const std::string plain = text([](RenderBuilder&) {});
    EXPECT_NE(text([](RenderBuilder& b) { b.wireframe = true; }), plain);
    EXPECT_NE(text([](RenderBuilder& b) { b.additive_blend = true; }), plain);
    EXPECT_NE(text([](RenderBuilder& b) { b.depth_write = false; }), plain);
    EXPECT_NE(text([](RenderBuilder& b) { b.adjacency = true; }), plain);
}

// The pipeline switches on a drawn triangle: additive blending over a second batch with the clear switch
// off, depth writes off, and the outline only in wireframe.
TEST_F(RenderBuilderTest, PipelineSwitchesChangeWhatIsDrawn) {
    const uint32_t w = 8, h = 8;
    // A right triangle with its legs along the top row and the left column, at depth 0.5.
    const float pixels[3][2] = {{0.5f, 0.5f}, {7.5f, 0.5f}, {0.5f, 7.5f}};
    std::vector<float> ndc;
    // Pixel positions become clip coordinates by p / size * 2 - 1, so 0.5 of 8 gives -0.875 and
    // 7.5 gives 0.875.
    for (const auto& p : pixels) ndc.insert(ndc.end(), {p[0] / w * 2 - 1, p[1] / h * 2 - 1, 0.5f});
    // The same triangle stored twice, so that a batch starting at triangle 0 and one starting at
    // triangle 1 cover the same pixels.
    const uint32_t twice[] = {0, 1, 2, 0, 1, 2};
    gpu::shared_device_buffer vertices(ndc.size() * 4), indices(sizeof(twice));
    vertices.write(ndc.data(), ndc.size() * 4);
    indices.write(twice, sizeof(twice));
    gpu::shared_device_image colour(w, h, 1, DT_FLOAT32);
    gpu::shared_device_depth_image depth;
    depth.allocate(w, h, 1, DT_FLOAT32);

    // The fragment colour is the push constant plus the depth, here 2 + 0.5 = 2.5. The depth
    // attachment is added before the colour attachment, as the builder demands.
    auto batch = [&](uint64_t first) {
        RenderBuilder builder(&triangle, w, h);
        builder.setPositionMesh(vertices, indices, first, 1).setPushConstants(2.0f);
        builder.addDepthAttachment(depth, 0, 1.0f).addSingleChannelAttachment(colour, 0.0f);
        builder.additive_blend = true;
        builder.depth_write = false;
        return builder;
    };
    batch(0).launchSync();
    const typed_image<float> once(colour.read());
    // A batch that starts past the first triangle is refused while its clear switch is on. The
    // same batch is accepted below with the switch off, which keeps the first batch's pixels to
    // add to.
    EXPECT_NE(failure([&] { batch(1).launch(); }).find("448020569 triangle_vert"), std::string::npos);
    RenderBuilder second = batch(1);
    second.clear = false;
    second.launchSync();
    const typed_image<float> sum(colour.read());
    const typed_image<float> depths(depth.read());
    int covered = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            covered += once.at(x, y, 0) != 0;
            // Covered pixels go from 2.5 to 5 and the others stay 0. Had the second batch cleared
            // or replaced the colour, the sum would equal the first image.
            EXPECT_FLOAT_EQ(sum.at(x, y, 0), 2 * once.at(x, y, 0)) << x << "," << y;
            // The triangle lies at 0.5, so the clear value 1 everywhere shows that neither batch
            // wrote depth.
            EXPECT_FLOAT_EQ(depths.at(x, y, 0), 1.0f) << x << "," << y;
        }
    EXPECT_FLOAT_EQ(once.at(2, 2, 0), 2.5f);
    // Rules out an empty drawing, for which twice zero would satisfy the loop. By the top-left
    // rule the rows hold 7 down to 1 pixels, 28 in all.
    EXPECT_GT(covered, 20);

    // Drawn without blending and with a clear to 0, so nothing of the earlier sums is left in the
    // image. A filled triangle would give 2.5 at the inner pixel checked below.
    RenderBuilder outline(&triangle, w, h);
    outline.setPositionMesh(vertices, indices, 0, 1).setPushConstants(2.0f).addSingleChannelAttachment(colour, 0.0f);
    outline.wireframe = true;
    outline.launchSync();
    const typed_image<float> lines(colour.read());
    EXPECT_FLOAT_EQ(lines.at(3, 0, 0), 2.5f);  // on the top leg
    EXPECT_FLOAT_EQ(lines.at(0, 3, 0), 2.5f);  // on the left leg
    EXPECT_FLOAT_EQ(lines.at(2, 2, 0), 0.0f);  // inside, away from every edge

    RenderBuilder deep = batch(0);
    deep.min_depth = -0.1f;
    EXPECT_NE(failure([&] { deep.launch(); }).find("691689354"), std::string::npos);
    // The lower limit is put back first, so that the second refusal can come only from the upper
    // one.
    deep.min_depth = 0.0f;
    deep.max_depth = 1.5f;
    EXPECT_NE(failure([&] { deep.launch(); }).find("691689354"), std::string::npos);
}

}  // namespace

namespace {

// Arguments of a render launch bind to the bindings that the stages declare together, one for one.
TEST_F(RenderBuilderTest, ArgumentsBindToTheStagesBindings) {
    const KernelSource offsets(std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"),
                                                                &tvk2::spirvProgram("buffer_offset_frag")});
    // One triangle over the whole 4 x 4 target at depth 0.25.
    const float ndc[] = {-1, -1, 0.25f, 3, -1, 0.25f, -1, 3, 0.25f};
    const uint32_t index[] = {0, 1, 2};
    gpu::shared_device_buffer vertices(sizeof(ndc)), indices(sizeof(index)), offset(4);
    vertices.write(ndc, sizeof(ndc));
    indices.write(index, sizeof(index));
    const float value = 40.0f;
    offset.write(&value, 4);
    gpu::shared_device_image colour(4, 4, 1, DT_FLOAT32);
    RenderBuilder builder(&offsets, 4, 4);
    builder.setPositionMesh(vertices, indices, 0, 1).addSingleChannelAttachment(colour, 0.0f);

    // No argument for the one binding that the fragment stage declares: the message gives both
    // counts, 0 and 1.
    EXPECT_NE(failure([&] { builder.launch(); }).find("992024390169 0 1"), std::string::npos);
    builder.launchSync({offset});
    const typed_image<float> drawn(colour.read());
    // The buffer's 40 plus the depth 0.25.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(drawn.at(x, y, 0), 40.25f) << x << "," << y;
}

// The set layouts of a graphics pipeline follow the sets its stages use; a stage that uses only the
// assertion record gets an empty set 0 before it, and its launches bind the record alone.
TEST_F(RenderBuilderTest, PipelineStatesLayOutOnlyTheSetsTheStagesUse) {
    const float ndc[] = {-1, -1, 0.25f, 3, -1, 0.25f, -1, 3, 0.25f};
    const uint32_t index[] = {0, 1, 2};
    gpu::shared_device_buffer vertices(sizeof(ndc)), indices(sizeof(index));
    vertices.write(ndc, sizeof(ndc));
    indices.write(index, sizeof(index));
    gpu::shared_device_image colour(4, 4, 1, DT_FLOAT32);
    auto stateOf = [&](const char* fragment) {
        // The source and the builder end with this lambda, while the returned state is still
        // examined by the caller.
        const KernelSource source(
            std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"), &tvk2::spirvProgram(fragment)});
        RenderBuilder builder(&source, 4, 4);
        builder.setPositionMesh(vertices, indices, 0, 1).addSingleChannelAttachment(colour, -1.0f);
        return engine().getPipelineCache().graphicsState(builder.pipelineKey());
    };
    const auto none = stateOf("triangle_frag");
    EXPECT_FALSE(none->set0_layout_ || none->set1_layout_ || none->has_rassert_);
    EXPECT_TRUE(none->rassert_slots_.empty());
    const auto arguments = stateOf("buffer_offset_frag");
    EXPECT_TRUE(arguments->set0_layout_ && !arguments->set1_layout_ && !arguments->has_rassert_);
    const auto record = stateOf("slot_reader_frag");
    EXPECT_TRUE(record->set0_layout_ && record->set1_layout_ && record->has_rassert_);
    // The record's set is not counted among the argument bindings. Set 0 has a layout here only
    // because Vulkan numbers sets by their position in the pipeline layout, so set 1 can't stand
    // first.
    EXPECT_TRUE(record->bindings_.empty());
    ASSERT_EQ(record->rassert_slots_.size(), 2u);

    const KernelSource reader(std::vector<const SpirvProgram*>{&tvk2::spirvProgram("triangle_vert"),
                                                               &tvk2::spirvProgram("slot_reader_frag")});
    // With two slots, the third launch comes back to one that has been used before.
    for (int launch = 0; launch < 3; ++launch) {  // both slots in turn, each read back with its guards whole
        RenderBuilder builder(&reader, 4, 4);
        builder.setPositionMesh(vertices, indices, 0, 1).addSingleChannelAttachment(colour, -1.0f);
        builder.launchSync();
    }
    const typed_image<float> drawn(colour.read());
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(drawn.at(x, y, 0), 0.25f) << x << "," << y;
}

// Slow pipeline builds are named on the console with the device; quick ones say nothing.
TEST_F(RenderBuilderTest, OnlySlowCompilationsAreReported) {
    testing::internal::CaptureStdout();
    tvk2::reportCompilationTime(0.05);
    tvk2::reportCompilationTime(0.3);
    // The exact comparison also proves that the 0.05 second build printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Vulkan kernel compilation done in 0.3 seconds for " + engine().deviceInfo().name_ + "\n");
}

}  // namespace
