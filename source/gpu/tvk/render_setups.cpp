/*
 * Builds the renderers of the mosaicking passes, from depth and camera rendering through
 * occlusions and weights to the accumulating mosaic. Each make function fills a local Pass with
 * shader names, targets, descriptors and fixed state, and Pass::make hands it all to a new
 * GenericRenderer. The add functions check their arguments and append one entry to a target or
 * descriptor list. The passes are tied together by image layouts: the initial layout a target is
 * given here must be the one earlier work left it in, so changing a final layout means checking
 * each pass that loads or samples that image. Order of targets matters too, as it sets the
 * attachment indices.
 */
#include "gpu/tvk/render_setups.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/exceptions.h"
#include "gpu/tvk/attachments.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/multichannel_attachment.h"
#include "gpu/tvk/shader_cache.h"

namespace tvk {

namespace {

constexpr uint32_t UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr uint32_t SB = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
constexpr uint32_t CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
// Stage bits are kept as uint32_t so that they can be joined with | into the stages argument of
// uniform() and storage(). A stage missing from the mask may not use that binding in its shader.
constexpr uint32_t V = VK_SHADER_STAGE_VERTEX_BIT;
constexpr uint32_t TC = VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
constexpr uint32_t TE = VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
constexpr uint32_t F = VK_SHADER_STAGE_FRAGMENT_BIT;

constexpr VkImageLayout UNDEFINED = VK_IMAGE_LAYOUT_UNDEFINED;
constexpr VkImageLayout GENERAL = VK_IMAGE_LAYOUT_GENERAL;
constexpr VkImageLayout COLOR = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout DEPTH = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout DEPTH_RO = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
constexpr VkImageLayout SHADER_RO = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkAttachmentLoadOp LOAD = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr VkAttachmentLoadOp CLEAR = VK_ATTACHMENT_LOAD_OP_CLEAR;

// Also serves as the filler for targets that are loaded, where the clear value is ignored.
VkClearValue zeroClear() { return VkClearValue{}; }
// 1.0 is the far end of the usual 0 to 1 depth range, so pixels that nothing covers count as
// farthest away.
VkClearValue depthOne() {
    VkClearValue v{};
    v.depthStencil = {1.0f, 0};
    return v;
}
// Only the first channel gets the largest float; the other three stay 0. A pixel nothing was drawn
// to can thus be told from one holding an ordinary value in that channel.
VkClearValue maxClear() {
    VkClearValue v{};
    v.color.float32[0] = std::numeric_limits<float>::max();
    return v;
}

// The description of one pass, filled by a set-up and handed to a new renderer.
struct Pass {
    ShaderMap shaders;
    std::vector<uint8_t> push_constants;
    // Position in this list is the attachment index, and the colour targets in list order are
    // fragment outputs 0, 1, 2 and so on.
    std::vector<RenderTarget> targets;
    std::vector<DescriptorResources> resources;
    VertexLayout vertex_layout;
    VkCullModeFlags cull_mode = VK_CULL_MODE_NONE;
    // Stays empty unless additive() is called.
    std::vector<VkPipelineColorBlendAttachmentState> blend;
    // Stays null unless depthTest() is called, and is emptied again by make().
    std::unique_ptr<VkPipelineDepthStencilStateCreateInfo> depth_stencil;

    // The four stage files of a stem; the fragment file may be a variant.
    void stages(const std::string& stem, const std::string& fragment = std::string()) {
        // The stem "occlusions" gives "occlusions.vert.spv", "occlusions.tesc.spv",
        // "occlusions.tese.spv" and "occlusions.frag.spv".
        shaders[VK_SHADER_STAGE_VERTEX_BIT] = stem + ".vert.spv";
        shaders[VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT] = stem + ".tesc.spv";
        shaders[VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT] = stem + ".tese.spv";
        // A variant is taken as it stands, with no suffix added, so it must be a complete file
        // name.
        shaders[VK_SHADER_STAGE_FRAGMENT_BIT] = fragment.empty() ? stem + ".frag.spv" : fragment;
    }
    // Lays the two values out as 16 bytes, push0 at offset 0 and push1 at offset 8, which the push
    // constant block of the shaders has to match. A pass that skips this call hands over an empty
    // block.
    void push(uint64_t push0, uint64_t push1) {
        push_constants.resize(16);
        std::memcpy(push_constants.data(), &push0, 8);
        std::memcpy(push_constants.data() + 8, &push1, 8);
    }
    // Tests against the depth already in the target without changing it. With writes off, the
    // depth target may also be in the read-only layout. make_unique zeroes the other fields, so
    // the stencil and depth bounds tests are off.
    void depthTest(VkCompareOp op) {
        depth_stencil = std::make_unique<VkPipelineDepthStencilStateCreateInfo>();
        depth_stencil->sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        depth_stencil->depthTestEnable = VK_TRUE;
        depth_stencil->depthWriteEnable = VK_FALSE;
        depth_stencil->depthCompareOp = op;
    }
    void target(const AttachmentPtr& image, VkImageLayout initial, VkImageLayout layout, VkImageLayout final_layout,
                AttachmentType type, VkAttachmentLoadOp load, VkClearValue clear) {
        addTarget(targets, image, initial, layout, final_layout, type, load, clear);
    }
    void uniform(uint32_t binding, uint32_t stages, const BufferPtr& buffer) {
        addBuffer(resources, DescriptorBinding(binding, 1, UB, stages), buffer);
    }
    void storage(uint32_t binding, uint32_t stages, const BufferPtr& buffer) {
        addBuffer(resources, DescriptorBinding(binding, 1, SB, stages), buffer);
    }
    // The layout is not a request for a transition: it states the layout the image will be in when
    // the pass samples it. Only the fragment stage sees the binding.
    void image(uint32_t binding, const AttachmentPtr& attachment, VkImageLayout layout) {
        addImage(resources, DescriptorBinding(binding, 1, CIS, F), attachment, SamplerType::Linear, layout);
    }
    void sheet(uint32_t binding, const std::shared_ptr<core::Image>& sheet) {
        addSheet(resources, DescriptorBinding(binding, 1, CIS, F), sheet, SHADER_RO);
    }
    // Binding base + 8i holds image i of every attachment of the list, each expanded to eight slots.
    void imageArrays(uint32_t base, const AttachmentList& list) {
        // The first attachment decides how many arrays there are. Another one with fewer images
        // makes at(i) below throw std::out_of_range, and extra images in it are ignored. The list
        // must hold at least one entry and no null, which requireList checks beforehand.
        const size_t n = list.at(0)->imageIds().size();
        for (size_t i = 0; i < n; ++i) {
            std::vector<std::shared_ptr<ImageBuffer>> images;
            std::vector<VkSampler> samplers;
            std::vector<VkImageLayout> layouts;
            // The samplers are bare handles that own nothing, so the attachments they came from
            // are held next to them. There is one owner for each attachment, not one for each of
            // the eight slots.
            std::vector<std::shared_ptr<const void>> owners;
            for (const auto& attachment : list) {
                const AttachmentPtr image = attachment->attachments().at(i);
                images.push_back(image->stagedImage()->image());
                samplers.push_back(image->sampler(SamplerType::Linear));
                layouts.push_back(SHADER_RO);
                owners.push_back(image);
            }
            // With base 100 and three images in each attachment the arrays go to bindings 100, 108
            // and 116. Slot k of an array belongs to attachment k of the list.
            addImages(resources, DescriptorBinding(uint32_t(base + 8 * i), 8, CIS, F), expandToEight(images),
                      expandToEight(samplers), expandToEight(layouts), owners);
        }
        // Each image reserves eight binding numbers and the bases in use lie 100 apart. Twelve
        // images reserve 96 numbers and pass; thirteen would reserve 104 and throw. The entries
        // are appended by then, but the exception abandons the whole Pass.
        if (8 * n > 100) throwAssertionError("Image arrays past their binding range", int(base));
    }
    // Adds what is drawn to what the target holds, alpha included: 0.25 drawn over 0.5 leaves
    // 0.75. Overlapping draws therefore sum up in any order, apart from rounding.
    void additive() {
        VkPipelineColorBlendAttachmentState state{};
        state.blendEnable = VK_TRUE;
        state.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
        state.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        state.colorBlendOp = VK_BLEND_OP_ADD;
        state.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        state.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        state.alphaBlendOp = VK_BLEND_OP_ADD;
        state.colorWriteMask =
            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        // One state for each target present now, so the targets must be added first; called
        // earlier, this would leave the list empty. It also counts on all targets being colour,
        // since Vulkan wants one state for each colour attachment.
        blend.assign(targets.size(), state);
    }
    // Every image of the accumulation attachments as a loaded colour target.
    void accumulationTargets(const std::shared_ptr<MutichannelColorAttachment>& accum_a,
                             const std::shared_ptr<MutichannelColorAttachment>& accum_b) {
        // All images of accum_a come before those of accum_b. With two images each, fragment
        // outputs 0 and 1 go to accum_a and 2 and 3 to accum_b. LOAD with an unchanged layout
        // keeps earlier sums, so the images must already be in the colour layout with their
        // starting contents.
        for (const auto& accum : {accum_a, accum_b})
            for (const auto& image : accum->attachments())
                target(image, COLOR, COLOR, COLOR, AttachmentType::Color, LOAD, zeroClear());
    }

    std::unique_ptr<GenericRenderer> make(const std::shared_ptr<Context>& context,
                                          const std::shared_ptr<IndexBuffer>& index_buffer,
                                          const std::shared_ptr<VertexBuffer>& vertex_buffer) {
        // The depth state is moved out, so a Pass is good for one renderer: a second call would
        // hand over a null depth state.
        return std::make_unique<GenericRenderer>(context, shaders, push_constants, index_buffer, vertex_buffer,
                                                 targets, resources, vertex_layout,
                                                 VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY,
                                                 VK_POLYGON_MODE_FILL, cull_mode, blend, std::move(depth_stencil));
    }
};

// Must run before anything looks at list.front() or the images of an entry. A null entry is
// reported with the same message as an empty list.
void requireList(const AttachmentList& list) {
    if (list.empty()) throw std::runtime_error("Empty attachment list");
    for (const auto& attachment : list)
        if (!attachment) throw std::runtime_error("Empty attachment list");
}

// Needed before fragmentVariant, which is given *accum_a, and before accumulationTargets, which
// follows both pointers.
void requireAccumulation(const std::shared_ptr<MutichannelColorAttachment>& a,
                         const std::shared_ptr<MutichannelColorAttachment>& b) {
    if (!a || !b) throw std::runtime_error("Missing accumulation attachment");
}

// Channel count and output type come from the attachment, while the input type is the caller's.
// Only one attachment is asked, so the chosen shader has to suit the others bound in the same pass
// as well.
std::string fragmentVariant(const std::string& stem, const MutichannelColorAttachment& attachment,
                            DataType input_type) {
    return shaderFileName(stem, attachment.channels(), input_type, attachment.dataType());
}

// Never returns, so the lines after a failed check in the add functions are not reached.
void invalid() { throw std::runtime_error("Invalid binding"); }

}  // namespace

void addTarget(std::vector<RenderTarget>& targets, const AttachmentPtr& image, VkImageLayout initial_layout,
               VkImageLayout layout, VkImageLayout final_layout, AttachmentType type, VkAttachmentLoadOp load_op,
               VkClearValue clear_value, VkAttachmentStoreOp store_op) {
    // Checked before the image is followed; the RenderTarget constructor then reads the format
    // from it.
    if (!image) throw std::runtime_error("Missing render target");
    targets.emplace_back(image->stagedImage()->image(), initial_layout, layout, final_layout, type, load_op,
                         clear_value, store_op);
}

void addBuffer(std::vector<DescriptorResources>& list, const DescriptorBinding& binding, const BufferPtr& buffer) {
    // Checked before the entry is appended, so a refused call leaves the list as it was. The same
    // order holds in the other add functions.
    if (binding.count < 1 || !buffer) invalid();
    list.emplace_back(binding);
    list.back().buffers = {buffer};
}

void addBuffers(std::vector<DescriptorResources>& list, const DescriptorBinding& binding,
                const std::vector<BufferPtr>& buffers) {
    // The array may be filled only in part: a binding with count 8 takes from one to eight
    // buffers, while none or nine throw.
    if (buffers.empty() || binding.count < buffers.size()) invalid();
    list.emplace_back(binding);
    list.back().buffers = buffers;
}

void addImages(std::vector<DescriptorResources>& list, const DescriptorBinding& binding,
               const std::vector<std::shared_ptr<ImageBuffer>>& images, const std::vector<VkSampler>& samplers,
               const std::vector<VkImageLayout>& layouts, const std::vector<std::shared_ptr<const void>>& owners) {
    // Images, samplers and layouts are parallel, one of each for every slot, so their sizes must
    // agree. The owners are left out of the check because callers pass one for each source: three
    // sources expanded to eight slots come with three owners.
    if (images.empty() || binding.count < images.size() || samplers.size() != images.size() ||
        layouts.size() != images.size())
        invalid();
    list.emplace_back(binding);
    list.back().images = images;
    list.back().samplers = samplers;
    list.back().layouts = layouts;
    list.back().owners = owners;
}

void addSheet(std::vector<DescriptorResources>& list, const DescriptorBinding& binding,
              const std::shared_ptr<core::Image>& sheet, VkImageLayout layout) {
    if (!sheet) invalid();
    list.emplace_back(binding);
    // The sheet is stored as a whole, with no image or sampler taken from it here; only the layout
    // is fixed now.
    list.back().sheets = sheet;
    list.back().layouts = {layout};
}

void addImage(std::vector<DescriptorResources>& list, const DescriptorBinding& binding, const AttachmentPtr& image,
              SamplerType sampler_type, VkImageLayout layout) {
    if (binding.count < 1 || !image) invalid();
    // The attachment goes along as its own owner, because the sampler is only a bare handle.
    addImages(list, binding, {image->stagedImage()->image()}, {image->sampler(sampler_type)}, {layout}, {image});
}

std::unique_ptr<GenericRenderer> makeDepthOnlyRenderer(const std::shared_ptr<Context>& context,
                                                       const std::shared_ptr<IndexBuffer>& index_buffer,
                                                       const std::shared_ptr<VertexBuffer>& vertex_buffer,
                                                       const AttachmentPtr& depth, const BufferPtr& uniform0,
                                                       const BufferPtr& uniform1) {
    Pass p;
    p.stages("depth_only");
    // Old contents are dropped and the depth ends in GENERAL, for which layoutConsumer makes all
    // later commands wait. No colour target is added, so depth is the only result.
    p.target(depth, UNDEFINED, DEPTH, GENERAL, AttachmentType::Depth, CLEAR, depthOne());
    p.uniform(0, V | TC | TE, uniform0);
    p.uniform(1, V | TE, uniform1);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeRenderToCameraRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const AttachmentPtr& depth, const AttachmentPtr& target0,
    const AttachmentPtr& target1, const BufferPtr& uniform0, const BufferPtr& uniform1) {
    Pass p;
    p.stages("render_to_camera");
    // The depth stays in the attachment layout, which is what makeRenderToCameraValRenderer
    // expects when it loads a depth target.
    p.target(depth, UNDEFINED, DEPTH, DEPTH, AttachmentType::Depth, CLEAR, depthOne());
    // The two colour targets differ in what an uncovered pixel holds: the largest float in the
    // first channel here, zeros in the next one.
    p.target(target0, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, maxClear());
    p.target(target1, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, zeroClear());
    p.uniform(0, V | TC | TE, uniform0);
    p.uniform(1, V | TE, uniform1);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeRenderToCameraValRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const AttachmentPtr& depth, const AttachmentPtr& target,
    const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& storage3) {
    Pass p;
    p.stages("render_to_camera_val");
    // Only fragments at exactly the stored depth are drawn: over a stored 0.5, both 0.4 and 0.6
    // are dropped. The geometry and its transforms must therefore give the very same depth values
    // as the pass that filled the target.
    p.depthTest(VK_COMPARE_OP_EQUAL);
    p.target(depth, DEPTH, DEPTH, DEPTH, AttachmentType::Depth, LOAD, depthOne());
    // Loaded rather than cleared, so pixels that fail the depth test keep what the target had. The
    // image must arrive in GENERAL.
    p.target(target, GENERAL, COLOR, GENERAL, AttachmentType::Color, LOAD, zeroClear());
    p.uniform(0, V | TC | TE, uniform0);
    p.uniform(1, V | TE, uniform1);
    p.storage(3, TC, storage3);
    return p.make(context, index_buffer, vertex_buffer);
}

// The argument order differs from the other make functions: target comes before depth, and the
// vertex buffer before the index buffer. Swapping target and depth would still compile, as they
// have the same type.
std::unique_ptr<GenericRenderer> makeOcclusionsRenderer(const std::shared_ptr<Context>& context,
                                                        const AttachmentPtr& target, const AttachmentPtr& depth,
                                                        const BufferPtr& uniform0, const BufferPtr& uniform1,
                                                        const std::shared_ptr<VertexBuffer>& vertex_buffer,
                                                        const std::shared_ptr<IndexBuffer>& index_buffer) {
    Pass p;
    p.stages("occlusions");
    p.vertex_layout = VertexLayout::positionOnly();
    // Loads the depth from the attachment layout and leaves it read-only, the layout in which the
    // variation and outlier mask passes take their depth target.
    p.target(depth, DEPTH, DEPTH, DEPTH_RO, AttachmentType::Depth, LOAD, depthOne());
    p.target(target, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, zeroClear());
    p.uniform(0, V | TC | TE | F, uniform0);
    p.uniform(1, V | TE, uniform1);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeWinnersWeightRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage2, const AttachmentPtr& depth,
    const AttachmentPtr& target0, const AttachmentPtr& target1, const AttachmentPtr& target2,
    const BufferPtr& uniform0, const BufferPtr& uniform1, const std::vector<AttachmentPtr>& source_images,
    const BufferPtr& uniform3, uint64_t push0, uint64_t push1) {
    Pass p;
    p.stages("winners_weight");
    p.push(push0, push1);
    p.target(depth, UNDEFINED, DEPTH, DEPTH, AttachmentType::Depth, CLEAR, depthOne());
    p.target(target0, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, zeroClear());
    // Only this target starts at the largest float; its two neighbours start at zero.
    p.target(target1, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, maxClear());
    p.target(target2, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, zeroClear());
    p.uniform(0, V | TC | TE | F, uniform0);
    p.uniform(1, V | TE, uniform1);
    p.storage(2, TC | TE, storage2);
    p.uniform(3, TC | TE | F, uniform3);
    // Gathered by hand rather than with Pass::image because the sources share one array binding
    // and are sampled with Nearest, which returns single texels without blending neighbours.
    std::vector<std::shared_ptr<ImageBuffer>> images;
    std::vector<VkSampler> samplers;
    std::vector<VkImageLayout> layouts;
    std::vector<std::shared_ptr<const void>> owners;
    for (const auto& source : source_images) {
        if (!source) throw std::runtime_error("Invalid binding");
        images.push_back(source->stagedImage()->image());
        samplers.push_back(source->sampler(SamplerType::Nearest));
        layouts.push_back(SHADER_RO);
        owners.push_back(source);
    }
    // Images, samplers and layouts are each brought to the eight slots of binding 4, while owners
    // keeps one entry for each source.
    addImages(p.resources, DescriptorBinding(4, 8, CIS, F), expandToEight(images), expandToEight(samplers),
              expandToEight(layouts), owners);
    return p.make(context, index_buffer, vertex_buffer);
}

namespace {

// The bindings the variation and outlier mask passes share before their own binding 4.
void outlierBindings(Pass& p, const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& storage2,
                     const BufferPtr& uniform3) {
    p.uniform(0, V | TC | TE | F, uniform0);
    p.uniform(1, V | TE, uniform1);
    p.storage(2, TC | TE, storage2);
    // Binding 3 is visible to tessellation control only, unlike binding 3 of the winners weight
    // pass, which evaluation and fragment shaders may read too.
    p.uniform(3, TC, uniform3);
}

void outlierArrays(Pass& p, const AttachmentList& list_a, const AttachmentList& list_b,
                   const std::vector<BufferPtr>& storage_array) {
    // The three ranges must not meet: list_a starts at 100, list_b at 200 and the buffer array
    // sits at 300. imageArrays enforces the gap of 100. Both lists must have passed requireList.
    p.imageArrays(100, list_a);
    p.imageArrays(200, list_b);
    addBuffers(p.resources, DescriptorBinding(300, 8, SB, F), storage_array);
}

}  // namespace

// Adds no colour target, so the fragment stage can leave results only in storage buffers. It
// shares its geometry stages, culling, depth test and most bindings with makeOutlierMaskRenderer.
std::unique_ptr<GenericRenderer> makeVariationRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage2, const AttachmentPtr& depth,
    const DataType& input_type, const AttachmentList& list_a, const AttachmentList& list_b,
    const std::vector<BufferPtr>& storage_array, const BufferPtr& storage4, const BufferPtr& storage5,
    const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& uniform3, uint64_t push0, uint64_t push1) {
    requireList(list_a);
    requireList(list_b);
    Pass p;
    // Only the fragment file is the variation's own. The vertex and tessellation files are those
    // of the outlier mask, so a change to them affects both passes.
    p.stages("outlier_mask", fragmentVariant("variation.frag", *list_a.front(), input_type));
    p.push(push0, push1);
    p.cull_mode = VK_CULL_MODE_BACK_BIT;
    // Lets the surface that wrote the depth pass again: over a stored 0.5, a fragment at 0.5 or
    // 0.4 is kept and one at 0.6 is dropped, so hidden surfaces add nothing.
    p.depthTest(VK_COMPARE_OP_LESS_OR_EQUAL);
    // The read-only layout is allowed because depthTest turns depth writes off.
    p.target(depth, DEPTH_RO, DEPTH_RO, DEPTH_RO, AttachmentType::Depth, LOAD, zeroClear());
    outlierBindings(p, uniform0, uniform1, storage2, uniform3);
    p.storage(4, F, storage4);
    p.storage(5, F, storage5);
    outlierArrays(p, list_a, list_b, storage_array);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeOutlierMaskRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage2, const AttachmentPtr& depth,
    const AttachmentList& list_a, const AttachmentList& list_b, const std::vector<BufferPtr>& storage_array,
    const BufferPtr& storage4, const std::shared_ptr<core::Image>& sheet, const DataType& input_type,
    const AttachmentPtr& target, const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& uniform3,
    uint64_t push0, uint64_t push1) {
    // Both checks come first because the shader name below is taken from *list_a.front().
    requireList(list_a);
    requireList(list_b);
    Pass p;
    p.stages("outlier_mask", fragmentVariant("outlier_mask.frag", *list_a.front(), input_type));
    p.push(push0, push1);
    p.cull_mode = VK_CULL_MODE_BACK_BIT;
    p.depthTest(VK_COMPARE_OP_LESS_OR_EQUAL);
    p.target(depth, DEPTH_RO, DEPTH_RO, DEPTH_RO, AttachmentType::Depth, LOAD, zeroClear());
    // Attachment 1, yet fragment output 0, as the depth before it is not a colour target. Pixels
    // that no fragment reaches read as zero.
    p.target(target, UNDEFINED, COLOR, GENERAL, AttachmentType::Color, CLEAR, zeroClear());
    outlierBindings(p, uniform0, uniform1, storage2, uniform3);
    p.storage(4, F, storage4);
    // Binding 5 is a sampled sheet here but a storage buffer in the variation pass, so the two
    // fragment shaders cannot be exchanged.
    p.sheet(5, sheet);
    outlierArrays(p, list_a, list_b, storage_array);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeWinnersMosaicRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage4, const AttachmentPtr& depth_image,
    const AttachmentPtr& image, const AttachmentPtr& target, const AttachmentPtr& depth, const BufferPtr& uniform0,
    const BufferPtr& uniform1, const BufferPtr& uniform5, uint64_t push0, uint64_t push1) {
    Pass p;
    p.stages("winners_mosaic");
    p.push(push0, push1);
    // This depth is attached while depth_image is sampled at binding 3. They must be different
    // images, since one is in the attachment layout and the other in the read-only layout during
    // the same pass.
    p.target(depth, DEPTH, DEPTH, DEPTH, AttachmentType::Depth, LOAD, zeroClear());
    // Loaded and left in the colour layout, so one draw after another can build on the same image.
    // Clearing it and bringing it into that layout must happen before the first one.
    p.target(target, COLOR, COLOR, COLOR, AttachmentType::Color, LOAD, zeroClear());
    p.uniform(0, V | TC | TE | F, uniform0);
    p.uniform(1, V | TE, uniform1);
    // The bindings do not follow the argument order: image goes to 2 and depth_image to 3. Both
    // have the same type, so a mix-up would compile.
    p.image(2, image, GENERAL);
    p.image(3, depth_image, DEPTH_RO);
    p.storage(4, TC, storage4);
    p.uniform(5, TC | F, uniform5);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeGhostingRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage6, const AttachmentPtr& depth_image,
    const AttachmentPtr& image, const std::shared_ptr<core::Image>& sheet, const DataType& input_type,
    const std::shared_ptr<MutichannelColorAttachment>& accum_a,
    const std::shared_ptr<MutichannelColorAttachment>& accum_b, const BufferPtr& uniform0, const BufferPtr& uniform1,
    const BufferPtr& uniform7, uint64_t push0, uint64_t push1) {
    requireAccumulation(accum_a, accum_b);
    Pass p;
    p.stages("ghosting", fragmentVariant("ghosting.frag", *accum_a, input_type));
    p.push(push0, push1);
    // Has to come before additive(), which makes one blend state for each target present. There is
    // no depth target; the fragment shader can only sample depth_image.
    p.accumulationTargets(accum_a, accum_b);
    p.additive();
    p.uniform(0, V | TC | TE | F, uniform0);
    p.uniform(1, V | TE, uniform1);
    p.image(2, image, GENERAL);
    p.sheet(3, sheet);
    // Binding 4 is left free here; the numbers must match those declared in the shaders.
    p.image(5, depth_image, DEPTH_RO);
    p.storage(6, TC, storage6);
    p.uniform(7, TC, uniform7);
    return p.make(context, index_buffer, vertex_buffer);
}

std::unique_ptr<GenericRenderer> makeMosaicRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage7, const AttachmentPtr& depth_image,
    const AttachmentPtr& image2, const AttachmentPtr& image3, const std::shared_ptr<core::Image>& sheet,
    const DataType& input_type, const std::shared_ptr<MutichannelColorAttachment>& accum_a,
    const std::shared_ptr<MutichannelColorAttachment>& accum_b, const BufferPtr& uniform0, const BufferPtr& uniform1,
    const BufferPtr& uniform8, uint64_t push0, uint64_t push1) {
    requireAccumulation(accum_a, accum_b);
    Pass p;
    // The variant follows accum_a alone, so accum_b has to fit the same channel count and output
    // type.
    p.stages("mosaic", fragmentVariant("mosaic.frag", *accum_a, input_type));
    p.push(push0, push1);
    p.accumulationTargets(accum_a, accum_b);
    p.additive();
    p.uniform(0, V | TC | TE | F, uniform0);
    p.uniform(1, V | TE, uniform1);
    // Both images are sampled in GENERAL, the layout in which the camera and winners weight passes
    // leave their colour targets.
    p.image(2, image2, GENERAL);
    p.image(3, image3, GENERAL);
    p.sheet(4, sheet);
    p.image(6, depth_image, DEPTH_RO);
    p.storage(7, TC, storage7);
    // Visible to the fragment stage as well, whereas the last uniform of the ghosting pass reaches
    // tessellation control only.
    p.uniform(8, TC | F, uniform8);
    return p.make(context, index_buffer, vertex_buffer);
}

}  // namespace tvk
