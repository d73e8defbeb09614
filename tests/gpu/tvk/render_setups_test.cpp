/*
 * Checks what the render pass factories put into a GenericRenderer without drawing anything. Small
 * helpers turn a renderer's targets, bindings and shader names into short strings, and a table
 * test compares these and the fixed state for each pass, then looks inside a few descriptor
 * arrays. A second test feeds the factories and the descriptor helpers bad input and compares the
 * errors. The fixture supplies shared buffers and attachments. Multichannel attachments are
 * requested from its broker, and allocate() must run after the last request and before a renderer
 * is built from them.
 */
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/image_sheet.h"
#include "gpu/tvk/multichannel_attachment.h"
#include "gpu/tvk/render_setups.h"
#include "tvk_fixture.h"

namespace {

using tvk::AttachmentList;
using tvk::AttachmentPtr;
using tvk::BufferPtr;
using tvk::GenericRenderer;

// Short codes keep an expected target on one line. A layout not listed gives "?", which matches no
// expected string, so a new layout needs its own code here.
const char* layoutCode(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED: return "U";
    case VK_IMAGE_LAYOUT_GENERAL: return "G";
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: return "C";
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL: return "D";
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL: return "DR";
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return "SR";
    default: return "?";
    }
}

// The order of the tests matters little for the result but the union does: depth shares its bytes
// with the first colour float and stencil with the second, so a colour clear of (1, 0, ...) would
// also read "1". Zero is compared over all the bytes, so it means every component is zero.
std::string clearCode(const VkClearValue& v) {
    static const VkClearValue zero{};
    if (std::memcmp(&v, &zero, sizeof(v)) == 0) return "0";
    if (v.color.float32[0] == std::numeric_limits<float>::max()) return "max";
    if (v.depthStencil.depth == 1.0f && v.depthStencil.stencil == 0) return "1";
    return "?";
}

// "initial layout final type load clear" per attachment, "|" between them.
std::string targets(const GenericRenderer& r) {
    std::ostringstream out;
    for (const auto& t : r.attachments()) {
        if (out.tellp() > 0) out << "|";
        // For example "U D G d C 1" is a depth target taken from undefined, used as a depth
        // attachment, left in general and cleared to 1. Any load operation other than LOAD prints
        // as "C", including don't-care.
        out << layoutCode(t.info.initial_layout) << " " << layoutCode(t.info.layout) << " "
            << layoutCode(t.info.final_layout) << " " << (t.info.type == tvk::AttachmentType::Depth ? "d" : "c")
            << " " << (t.info.load_op == VK_ATTACHMENT_LOAD_OP_LOAD ? "L" : "C") << " " << clearCode(t.info.clear_value);
        // Checked here and not printed, so each renderer passed to targets() is also held to
        // storing its results and to a format that matches its image.
        EXPECT_EQ(t.info.store_op, VK_ATTACHMENT_STORE_OP_STORE);
        EXPECT_EQ(t.info.format, t.image->format());
    }
    return out.str();
}

// "binding/count/type/stages" per entry, in list order.
std::string bindings(const GenericRenderer& r) {
    std::ostringstream out;
    for (const auto& d : r.descriptorResources()) {
        if (out.tellp() > 0) out << " ";
        // Type and stages print as Vulkan's numeric values. In "0/1/6/23" binding 0 is one uniform
        // buffer (6) seen by the vertex (1), tessellation control (2), tessellation evaluation (4)
        // and fragment (16) stages, as 1 + 2 + 4 + 16 = 23. Type 7 is a storage buffer and type 1
        // a combined image sampler.
        out << d.binding.binding << "/" << d.binding.count << "/" << d.binding.type << "/" << d.binding.stages;
    }
    return out.str();
}

// Joins the file names in the order the renderer lists them, so a comparison checks the order of
// the stages too.
std::string shaders(const GenericRenderer& r) {
    std::string out;
    for (const auto& s : r.shaders()) out += (out.empty() ? "" : " ") + s.second;
    return out;
}

class TvkRenderSetupsTest : public TvkContextTest {
protected:
    void SetUp() override {
        // The base set-up runs first because the resources below are built on its context.
        TvkContextTest::SetUp();
        index_ = std::make_shared<tvk::IndexBuffer>(context_, 6);
        vertex_ = std::make_shared<tvk::VertexBuffer>(context_, 4);
        uniform_ = std::make_shared<tvk::UniformBuffer>(context_, 16);
        storage_ = std::make_shared<tvk::StorageBuffer>(context_, 16);
        depth_ = std::make_shared<tvk::DepthAttachment>(context_, 8, 8, -1, VK_FORMAT_D32_SFLOAT);
        for (auto& c : colour_) c = std::make_shared<tvk::NonStandartColorAttachment>(context_, 8, 8, -1,
                                                                                     VK_FORMAT_R32_SFLOAT);
        sheet_ = std::make_shared<tvk::core::Image>(
            device(), tvk::core::ImageDescription(VK_FORMAT_R32_SFLOAT, 8, 8, 1, 1, false));
        broker_ = std::make_unique<tvk::MemoryBroker>(context_, nullptr);
    }
    void TearDown() override {
        // The broker was built on the context, so it goes before the base tears down. The
        // multichannel attachments are given its raw pointer; as locals of a test body they are
        // gone by this point.
        broker_.reset();
        TvkContextTest::TearDown();
    }

    // Two channels of float32: two images each.
    std::shared_ptr<tvk::MutichannelColorAttachment> multichannel(uint32_t channels = 2) {
        // The broker returns one id per request, and the attachment receives the ids in request
        // order.
        std::vector<uint64_t> ids;
        for (const auto& request : tvk::MutichannelColorAttachment::imageRequests(
                 channels, tvk::ResourceLifetime::Persistent, 8, 8, 0, 0xFFFFFFFFu, DT_FLOAT32, false))
            ids.push_back(broker_->requestImage(request));
        return std::make_shared<tvk::MutichannelColorAttachment>(ids, broker_.get(), DT_FLOAT32, int32_t(channels),
                                                                 false);
    }

    std::shared_ptr<tvk::IndexBuffer> index_;
    std::shared_ptr<tvk::VertexBuffer> vertex_;
    BufferPtr uniform_, storage_;
    AttachmentPtr depth_;
    AttachmentPtr colour_[3];
    std::shared_ptr<tvk::core::Image> sheet_;
    std::unique_ptr<tvk::MemoryBroker> broker_;
};

TEST_F(TvkRenderSetupsTest, TheTenPassesGiveTheirLists) {
    const BufferPtr u = uniform_, s = storage_;
    const AttachmentPtr d = depth_, t0 = colour_[0], t1 = colour_[1], t2 = colour_[2];
    // All requests are made here and on the next line, ahead of allocate().
    const AttachmentList list_a = {multichannel(), multichannel()}, list_b = {multichannel()};
    const auto accum_a = multichannel(), accum_b = multichannel();
    broker_->allocate();

    struct Case {
        // More than a label: the loop compares it with "occlusions", "ghosting" and "mosaic" to
        // choose expectations, so renaming a case changes what is checked.
        const char* name;
        std::unique_ptr<GenericRenderer> renderer;
        // Null means that only the number of shaders is checked. Otherwise it may point into one
        // of the strings declared below, which must live as long as the cases.
        const char* shaders;
        const char* targets;
        const char* bindings;
        size_t push_bytes;
        VkCullModeFlags cull;
        int depth_compare;  // -1: the default state
    };
    const std::string outlier_stages = "outlier_mask.vert.spv outlier_mask.tesc.spv outlier_mask.tese.spv ";
    // Each array has eight slots, so image 0 of the attachments in list_a sits at binding 100 and
    // image 1 at 100 + 8 = 108. The 200 and 208 pair repeats the pattern, and 300 is an array of
    // storage buffers.
    const std::string arrays = "100/8/1/16 108/8/1/16 200/8/1/16 208/8/1/16 300/8/7/16";
    const std::string variation_bindings = "0/1/6/23 1/1/6/5 2/1/7/6 3/1/6/2 4/1/7/16 5/1/7/16 " + arrays;
    // Differs from the variation bindings only at binding 5, a combined image sampler here and a
    // storage buffer there.
    const std::string mask_bindings = "0/1/6/23 1/1/6/5 2/1/7/6 3/1/6/2 4/1/7/16 5/1/1/16 " + arrays;
    const std::string variation_shaders = outlier_stages + "variation.frag232f32f.spv";
    const std::string mask_shaders = outlier_stages + "outlier_mask.frag232f32f.spv";
    // The checks after the loop pick cases by position: 4 is winners_weight, 5 is variation and 8
    // is ghosting. Append new cases at the end, or adjust those indices.
    std::vector<Case> cases;
    cases.push_back({"depth_only", tvk::makeDepthOnlyRenderer(context_, index_, vertex_, d, u, u),
                     "depth_only.vert.spv depth_only.tesc.spv depth_only.tese.spv depth_only.frag.spv",
                     "U D G d C 1", "0/1/6/7 1/1/6/5", 0, VK_CULL_MODE_NONE, -1});
    cases.push_back({"render_to_camera", tvk::makeRenderToCameraRenderer(context_, index_, vertex_, d, t0, t1, u, u),
                     nullptr, "U D D d C 1|U C G c C max|U C G c C 0", "0/1/6/7 1/1/6/5", 0, VK_CULL_MODE_NONE, -1});
    // Its initial layouts, D for depth and G for colour, are the final ones of render_to_camera,
    // and both targets are loaded. With an EQUAL compare and no depth writes, only fragments at
    // the stored depth pass.
    cases.push_back({"render_to_camera_val",
                     tvk::makeRenderToCameraValRenderer(context_, index_, vertex_, d, t0, u, u, s), nullptr,
                     "D D D d L 1|G C G c L 0", "0/1/6/7 1/1/6/5 3/1/7/2", 0, VK_CULL_MODE_NONE,
                     VK_COMPARE_OP_EQUAL});
    // Leaves depth in the read-only layout, which is the layout variation and outlier mask expect
    // on entry.
    cases.push_back({"occlusions", tvk::makeOcclusionsRenderer(context_, t0, d, u, u, vertex_, index_), nullptr,
                     "D D DR d L 1|U C G c C 0", "0/1/6/23 1/1/6/5", 0, VK_CULL_MODE_NONE, -1});
    cases.push_back({"winners_weight",
                     tvk::makeWinnersWeightRenderer(context_, index_, vertex_, s, d, t0, t1, t2, u, u, {t0, t1, t2},
                                                    u, 1, 2),
                     nullptr, "U D D d C 1|U C G c C 0|U C G c C max|U C G c C 0",
                     "0/1/6/23 1/1/6/5 2/1/7/6 3/1/6/22 4/8/1/16", 16, VK_CULL_MODE_NONE, -1});
    cases.push_back({"variation",
                     tvk::makeVariationRenderer(context_, index_, vertex_, s, d, DT_FLOAT32, list_a, list_b, {s, s},
                                                s, s, u, u, u, 1, 2),
                     variation_shaders.c_str(), "DR DR DR d L 0", variation_bindings.c_str(), 16,
                     VK_CULL_MODE_BACK_BIT, VK_COMPARE_OP_LESS_OR_EQUAL});
    cases.push_back({"outlier mask",
                     tvk::makeOutlierMaskRenderer(context_, index_, vertex_, s, d, list_a, list_b, {s}, s, sheet_,
                                                  DT_FLOAT32, t0, u, u, u, 1, 2),
                     mask_shaders.c_str(), "DR DR DR d L 0|U C G c C 0", mask_bindings.c_str(), 16,
                     VK_CULL_MODE_BACK_BIT, VK_COMPARE_OP_LESS_OR_EQUAL});
    cases.push_back({"winners_mosaic",
                     tvk::makeWinnersMosaicRenderer(context_, index_, vertex_, s, d, t0, t1, d, u, u, u, 1, 2),
                     nullptr, "D D D d L 0|C C C c L 0", "0/1/6/23 1/1/6/5 2/1/1/16 3/1/1/16 4/1/7/2 5/1/6/18", 16,
                     VK_CULL_MODE_NONE, -1});
    // There is no depth target. The four entries are the two images of accum_a and the two of
    // accum_b, loaded and not cleared because blending adds to what they already hold.
    cases.push_back({"ghosting",
                     tvk::makeGhostingRenderer(context_, index_, vertex_, s, d, t0, sheet_, DT_FLOAT32, accum_a,
                                               accum_b, u, u, u, 1, 2),
                     "ghosting.vert.spv ghosting.tesc.spv ghosting.tese.spv ghosting.frag232f32f.spv",
                     "C C C c L 0|C C C c L 0|C C C c L 0|C C C c L 0",
                     "0/1/6/23 1/1/6/5 2/1/1/16 3/1/1/16 5/1/1/16 6/1/7/2 7/1/6/2", 16, VK_CULL_MODE_NONE, -1});
    cases.push_back({"mosaic",
                     tvk::makeMosaicRenderer(context_, index_, vertex_, s, d, t0, t1, sheet_, DT_FLOAT32, accum_a,
                                             accum_b, u, u, u, 1, 2),
                     "mosaic.vert.spv mosaic.tesc.spv mosaic.tese.spv mosaic.frag232f32f.spv",
                     "C C C c L 0|C C C c L 0|C C C c L 0|C C C c L 0",
                     "0/1/6/23 1/1/6/5 2/1/1/16 3/1/1/16 4/1/1/16 6/1/1/16 7/1/7/2 8/1/6/18", 16, VK_CULL_MODE_NONE,
                     -1});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GenericRenderer& r = *c.renderer;
        if (c.shaders) EXPECT_EQ(shaders(r), c.shaders);
        EXPECT_EQ(r.shaders().size(), 4u);
        EXPECT_EQ(targets(r), c.targets);
        EXPECT_EQ(bindings(r), c.bindings);
        EXPECT_EQ(r.pushConstants().size(), c.push_bytes);
        EXPECT_EQ(r.cullMode(), c.cull);
        EXPECT_EQ(r.topology(), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY);
        EXPECT_EQ(r.polygonMode(), VK_POLYGON_MODE_FILL);
        EXPECT_EQ(r.vertexLayout().stride, 20u);
        // Occlusions reads a single vertex attribute but keeps the same stride, so it can share
        // the vertex buffer of the other passes.
        EXPECT_EQ(r.vertexLayout().attributes.size(), std::string(c.name) == "occlusions" ? 1u : 2u);
        if (c.depth_compare < 0) {
            EXPECT_EQ(r.depthStencil(), nullptr);
        } else {
            // An ASSERT, as the next lines dereference the pointer.
            ASSERT_NE(r.depthStencil(), nullptr);
            EXPECT_EQ(r.depthStencil()->depthTestEnable, VK_TRUE);
            // Passes that set their own depth state test against existing depth but leave it
            // unchanged.
            EXPECT_EQ(r.depthStencil()->depthWriteEnable, VK_FALSE);
            EXPECT_EQ(int(r.depthStencil()->depthCompareOp), c.depth_compare);
        }
        const bool additive = std::string(c.name) == "ghosting" || std::string(c.name) == "mosaic";
        // Blend state is listed once per attachment for the two accumulating passes and is empty
        // for the others.
        EXPECT_EQ(r.blendAttachments().size(), additive ? r.attachments().size() : 0u);
        for (const auto& b : r.blendAttachments()) {
            EXPECT_EQ(b.blendEnable, VK_TRUE);
            EXPECT_EQ(b.srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
            EXPECT_EQ(b.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
            EXPECT_EQ(b.colorWriteMask, 0xFu);
        }
        EXPECT_EQ(r.indexBuffer(), index_);
    }

    // The pushed block is push0 then push1, byte for byte.
    const auto& push = cases[4].renderer->pushConstants();
    // Copied out because the pushed constants are plain bytes with no promise of alignment for a
    // 64-bit read.
    uint64_t words[2];
    std::memcpy(words, push.data(), 16);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    // Three source images fill eight slots: the three, then the first again, each with its nearest sampler.
    const auto& sources = cases[4].renderer->descriptorResources()[4];
    ASSERT_EQ(sources.images.size(), 8u);
    EXPECT_EQ(sources.images[2], t2->stagedImage()->image());
    // The spare slots repeat the first image and do not cycle: cycling would put source 7 % 3 = 1,
    // which is t1, in slot 7. Slot 5 below makes the same distinction for the samplers.
    EXPECT_EQ(sources.images[7], t0->stagedImage()->image());
    EXPECT_EQ(sources.samplers[1], t1->sampler(tvk::SamplerType::Nearest));
    EXPECT_EQ(sources.samplers[5], t0->sampler(tvk::SamplerType::Nearest));
    EXPECT_EQ(sources.layouts[6], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Binding 108 holds image 1 of both attachments of list_a, then the first of them again.
    const auto& array = cases[5].renderer->descriptorResources()[7];
    // Guards the position in the list: six single bindings, then 100 at index 6 and 108 at index
    // 7.
    ASSERT_EQ(array.binding.binding, 108u);
    EXPECT_EQ(array.images[0], list_a[0]->images()[1]);
    EXPECT_EQ(array.images[1], list_a[1]->images()[1]);
    EXPECT_EQ(array.images[2], list_a[0]->images()[1]);
    EXPECT_EQ(array.samplers[1], list_a[1]->attachments()[1]->sampler(tvk::SamplerType::Linear));
    // Ghosting's targets are accum_a's images, then accum_b's.
    const auto& ghosting = cases[8].renderer->attachments();
    // Indices 1 and 2 straddle the boundary between the two accumulators, so a swapped or
    // interleaved order would fail.
    EXPECT_EQ(ghosting[1].image, accum_a->images()[1]);
    EXPECT_EQ(ghosting[2].image, accum_b->images()[0]);
}

TEST_F(TvkRenderSetupsTest, RefusedDescriptions) {
    const BufferPtr u = uniform_, s = storage_;
    const AttachmentPtr d = depth_;
    const auto two = multichannel(2), one = multichannel(1);
    broker_->allocate();
    // Fixes the arguments that stay valid, so each call below varies only the two attachment lists
    // and the storage buffers.
    auto variation = [&](const AttachmentList& a, const AttachmentList& b, const std::vector<BufferPtr>& storage) {
        tvk::makeVariationRenderer(context_, index_, vertex_, s, d, DT_FLOAT32, a, b, storage, s, s, u, u, u, 0, 0);
    };
    // Nine buffers exceed the eight slots of the array; the empty list on the next line is refused
    // with the same message.
    EXPECT_EQ(errorText([&] { variation({two}, {two}, std::vector<BufferPtr>(9, s)); }), "Invalid binding");
    EXPECT_EQ(errorText([&] { variation({two}, {two}, {}); }), "Invalid binding");
    EXPECT_EQ(errorText([&] { variation({}, {two}, {s}); }), "Empty attachment list");
    // The second attachment of list_b has fewer images than the first.
    EXPECT_THROW(variation({two}, {two, one}, {s}), std::out_of_range);
    // Nine attachments are one more than the eight slots per image array. This check has its own
    // message, unlike the one for buffers.
    EXPECT_EQ(errorText([&] { variation(AttachmentList(9, two), {two}, {s}); }),
              "Assertion \"2137100258\" failed at line 37");
    EXPECT_EQ(errorText([&] {
                  tvk::makeWinnersWeightRenderer(context_, index_, vertex_, s, d, d, d, d, u, u, {}, u, 0, 0);
              }),
              "Assertion \"2197120257\" failed at line 36");
    EXPECT_EQ(errorText([&] {
                  tvk::makeGhostingRenderer(context_, index_, vertex_, s, d, d, sheet_, DT_FLOAT32, two, nullptr, u,
                                            u, u, 0, 0);
              }),
              "Missing accumulation attachment");

    // Shared by the calls below on purpose: the check for an empty list shows that a refused call
    // adds no partial entry.
    std::vector<tvk::DescriptorResources> list;
    // A binding with a count of zero has no slot for the image.
    EXPECT_EQ(errorText([&] {
                  tvk::addImage(list, tvk::DescriptorBinding(2, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                             VK_SHADER_STAGE_FRAGMENT_BIT),
                                d, tvk::SamplerType::Linear, VK_IMAGE_LAYOUT_GENERAL);
              }),
              "Invalid binding");
    // The binding declares two descriptors but gets one image, one layout and no samplers.
    EXPECT_EQ(errorText([&] {
                  tvk::addImages(list, tvk::DescriptorBinding(2, 2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                              VK_SHADER_STAGE_FRAGMENT_BIT),
                                 {d->stagedImage()->image()}, {}, {VK_IMAGE_LAYOUT_GENERAL});
              }),
              "Invalid binding");
    EXPECT_TRUE(list.empty());
    tvk::addSheet(list, tvk::DescriptorBinding(3, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                               VK_SHADER_STAGE_FRAGMENT_BIT),
                  sheet_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_EQ(list.size(), 1u);
    // The entry holds the sheet itself and no image handles.
    EXPECT_EQ(list[0].sheets, sheet_);
    EXPECT_TRUE(list[0].images.empty());
}

}  // namespace
