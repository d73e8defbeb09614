/*
 * Draws indexed triangles into image attachments with programs of several graphics stages. A
 * RenderBuilder gathers the mesh, the attachments and the draw settings, and derives from them a
 * pipeline key and a list of clear values. The key selects a GraphicsPipelineState, which merges
 * the stages' bindings and holds the layouts, the pipeline and the assertion slots. The launch
 * then checks the arguments, fills descriptor sets, makes a render pass and framebuffer of its own
 * and hands the recording to the scheduler. Attachment descriptions, clear values and image views
 * are built separately but must share one order: the depth attachment first, then each colour
 * layer in the order added.
 */
#include "gpu/tvk2_render.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <limits>
#include <sstream>

#include "core/exceptions.h"
#include "gpu/context.h"
#include "gpu/tvk2_errors.h"
#include "gpu/tvk2_formats.h"

namespace tvk2 {

namespace {

bool endsWith(const std::string& name, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The length test comes first, because the unsigned subtraction would wrap around for a name
    // shorter than the suffix.
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

// The shader stage is read from the ending of the program's name, so a graphics program has to be
// named accordingly: a name ending in "_vert" is a vertex shader. A name with none of the known
// endings throws.
vk::ShaderStageFlagBits stageOf(const std::string& name) {
    if (endsWith(name, "_vert")) return vk::ShaderStageFlagBits::eVertex;
    if (endsWith(name, "_frag")) return vk::ShaderStageFlagBits::eFragment;
    if (endsWith(name, "_geom")) return vk::ShaderStageFlagBits::eGeometry;
    // The device context enables no tessellation, so such stages cannot be built.
    if (endsWith(name, "_tesc") || endsWith(name, "_tese"))
        throwAssertionError(950100011, 2520, "tessellation stages are not supported", name);
    throwAssertionError(950100012, 2522, "not a graphics stage", name);
}

// Components of the 32-bit vertex formats: float ones positive, unsigned ones negative, 0 for any other.
int32_t vertexComponents(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R32_SFLOAT: return 1;
    case VK_FORMAT_R32G32_SFLOAT: return 2;
    case VK_FORMAT_R32G32B32_SFLOAT: return 3;
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 4;
    case VK_FORMAT_R32_UINT: return -1;
    case VK_FORMAT_R32G32_UINT: return -2;
    case VK_FORMAT_R32G32B32_UINT: return -3;
    case VK_FORMAT_R32G32B32A32_UINT: return -4;
    default: return 0;
    }
}

// The five graphics stage bits, from vertex to fragment. The descriptor layouts, the push constant
// range and the pushConstants command all use this one mask; Vulkan requires the command's stages
// to cover those of the range it updates.
constexpr vk::ShaderStageFlags kGraphicsStages = vk::ShaderStageFlags(0x1F);

// The render pass of a launch: one attachment per layer, loaded or cleared, kept in the general layout.
vk::raii::RenderPass makeRenderPass(const vk::raii::Device& device, const std::vector<VkFormat>& colourFormats,
                                    VkFormat depthFormat, const std::vector<bool>& clears) {
    std::vector<vk::AttachmentDescription> descriptions;
    std::vector<vk::AttachmentReference> colourRefs;
    vk::AttachmentReference depthRef;
    auto add = [&](VkFormat format, bool clear) {
        // The same operation is used for colour or depth and for stencil, so a cleared depth
        // attachment has its stencil cleared as well. Both layouts being general, the pass changes
        // no image layout.
        const auto load = clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad;
        descriptions.emplace_back(vk::AttachmentDescriptionFlags(), vk::Format(format), vk::SampleCountFlagBits::e1,
                                  load, vk::AttachmentStoreOp::eStore, load, vk::AttachmentStoreOp::eStore,
                                  vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        return uint32_t(descriptions.size() - 1);
    };
    size_t c = 0;
    // The depth attachment takes index 0 and consumes the first clear flag; colours follow. With
    // depth and two colour layers the indices are 0, 1 and 2, and `clears` needs three flags in
    // that order. A list that is too short makes at() throw.
    if (depthFormat != VK_FORMAT_UNDEFINED)
        depthRef = vk::AttachmentReference(add(depthFormat, clears.at(c++)), vk::ImageLayout::eGeneral);
    for (VkFormat f : colourFormats) colourRefs.emplace_back(add(f, clears.at(c++)), vk::ImageLayout::eGeneral);
    // The subpass points to colourRefs and depthRef, so both must stay in place until the render
    // pass has been created.
    vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colourRefs);
    if (depthFormat != VK_FORMAT_UNDEFINED) subpass.setPDepthStencilAttachment(&depthRef);
    return vk::raii::RenderPass(device, vk::RenderPassCreateInfo({}, descriptions, subpass));
}

}  // namespace

// Flattens the key into one string. Numbers of variable length are set apart by separators, so
// that a stride of 12 followed by 3 does not read like 1 followed by 23; the four flags print as
// one digit each and need none. A new setting that changes the pipeline has to be added here, or
// keys differing just in it would give the same text.
std::string GraphicsPipelineKey::text() const {
    std::ostringstream out;
    for (const auto* p : programs) out << p->id << ":" << p->name << ";";
    out << entry_point << "|";
    for (VkFormat f : colour_formats) out << int32_t(f) << ",";
    out << "|" << int32_t(depth_format) << "|" << wireframe << additive_blend << depth_write << adjacency << "|"
        << vertex_stride << "," << first_float_components << "," << other_float_components << "," << uint_components;
    return out.str();
}

// Builds everything that launches with the same key can share: reflected bindings, layouts, a
// render pass for compatibility, the pipeline and the assertion slots. The order matters, since
// the layouts come from the merged bindings and the pipeline needs both the layout and the render
// pass.
GraphicsPipelineState::GraphicsPipelineState(ComputeEngine& engine, const GraphicsPipelineKey& key) {
    const auto start = std::chrono::steady_clock::now();
    const vk::raii::Device& device = engine.getDevice();
    std::vector<vk::raii::ShaderModule> modules;
    std::vector<vk::PipelineShaderStageCreateInfo> stageInfos;
    std::vector<std::vector<uint32_t>> codes;
    std::vector<vk::ShaderStageFlagBits> stages;
    // All names are resolved before the first module is created, so an unsupported stage throws
    // before any Vulkan object is made here.
    for (const SpirvProgram* program : key.programs) stages.push_back(stageOf(program->name));
    for (size_t i = 0; i < key.programs.size(); ++i) {
        codes.push_back(key.programs[i]->code());
        stages_.push_back(std::make_shared<ShaderModuleInfo>(codes.back(), key.programs[i]->name));
        modules.emplace_back(device, vk::ShaderModuleCreateInfo({}, codes.back().size() * 4, codes.back().data()));
    }
    for (size_t i = 0; i < modules.size(); ++i)
        stageInfos.emplace_back(vk::PipelineShaderStageCreateFlags(), stages[i], *modules[i], key.entry_point.c_str());

    // Set 0 over all stages: a binding declared by several stages must agree, and is read-only only when
    // every stage only reads it.
    bool usesSet0 = false, usesSet1 = false;
    for (const auto& info : stages_) {
        // One range serves all stages, so the largest block among them sets its size, which is
        // also the upper limit for a launch.
        max_push_constant_size_ = std::max(max_push_constant_size_, info->pushConstantSize());
        for (const auto& b : info->bindings()) {
            usesSet0 = usesSet0 || b.set == 0;
            usesSet1 = usesSet1 || b.set == 1;
            // Binding 0 of set 1 is the place of the assertion record; its presence in one stage
            // is enough for launches to attach a slot.
            if (b.set == 1 && b.binding == 0) has_rassert_ = true;
            if (b.set != 0) continue;
            auto same = std::find_if(set0_.begin(), set0_.end(),
                                     [&](const ReflectedBinding& x) { return x.binding == b.binding; });
            if (same == set0_.end()) {
                set0_.push_back(b);
            } else {
                // One descriptor is written for the binding whatever the number of stages using
                // it, so differing types or array sizes could not both be satisfied.
                if (same->descriptor_type != b.descriptor_type || same->array_size != b.array_size)
                    throwAssertionError(950100013, 2530, info->name(), b.binding);
                same->read_only = same->read_only && b.read_only;
            }
        }
    }
    std::sort(set0_.begin(), set0_.end(),
              [](const ReflectedBinding& a, const ReflectedBinding& b) { return a.binding < b.binding; });
    std::vector<vk::DescriptorSetLayoutBinding> layoutBindings;
    for (const auto& b : set0_) {
        // Both tables are indexed by binding number, and gaps stay unused with array size 0.
        // Bindings 0 and 2 give three entries with entry 1 marked false, and a launch then has to
        // pass three arguments.
        if (bindings_.size() <= b.binding) {
            bindings_.resize(b.binding + 1, {0, false});
            array_sizes_.resize(b.binding + 1, 0);
        }
        bindings_[b.binding] = {b.descriptor_type, true};
        array_sizes_[b.binding] = b.array_size;
        // A reflected array size of 0 still reserves one descriptor, as a count of 0 would leave
        // the shader nothing to access; array_sizes_ keeps the reflected value.
        layoutBindings.emplace_back(b.binding, vk::DescriptorType(b.descriptor_type), std::max(1u, b.array_size),
                                    kGraphicsStages);
    }
    // Set layouts only for the sets the stages use; a set 1 alone gets an empty set 0 before it, so that it
    // keeps its number.
    std::vector<vk::DescriptorSetLayout> layouts;
    if (usesSet0 || usesSet1) {
        set0_layout_ = std::make_shared<vk::raii::DescriptorSetLayout>(
            device, vk::DescriptorSetLayoutCreateInfo({}, layoutBindings));
        layouts.push_back(**set0_layout_);
    }
    if (usesSet1) {
        const vk::DescriptorSetLayoutBinding slotBinding(0, vk::DescriptorType::eStorageBuffer, 1, kGraphicsStages);
        set1_layout_ = std::make_shared<vk::raii::DescriptorSetLayout>(
            device, vk::DescriptorSetLayoutCreateInfo({}, slotBinding));
        layouts.push_back(**set1_layout_);
    }
    const vk::PushConstantRange range(kGraphicsStages, 0, max_push_constant_size_);
    vk::PipelineLayoutCreateInfo layoutInfo({}, layouts);
    // Vulkan does not allow a push constant range of size 0, so stages without constants get a
    // layout with no range.
    if (max_push_constant_size_ > 0) layoutInfo.setPushConstantRanges(range);
    pipeline_layout_ = std::make_shared<vk::raii::PipelineLayout>(device, layoutInfo);

    // Every attachment loaded: a launch makes its own render pass with its clears, compatible with this one.
    std::vector<bool> clears(key.colour_formats.size() + (key.depth_format != VK_FORMAT_UNDEFINED ? 1 : 0), false);
    // Render pass compatibility ignores load operations but not formats or attachment order. A
    // launch must therefore list its attachments as the key does, or its framebuffer and pass
    // could not be used with this pipeline.
    render_pass_ =
        std::make_shared<vk::raii::RenderPass>(makeRenderPass(device, key.colour_formats, key.depth_format, clears));

    std::vector<vk::VertexInputAttributeDescription> attributes;
    uint32_t offset = 0;
    // Locations count up from 0 and offsets are packed without padding. Components 3, 2 and 1 give
    // offsets 0, 12 and 20 and end at 24 bytes; abs is needed because unsigned formats report
    // negative counts.
    for (VkFormat format : vertexAttributeFormats(key.first_float_components, key.other_float_components,
                                                  key.uint_components)) {
        attributes.emplace_back(uint32_t(attributes.size()), 0, vk::Format(format), offset);
        offset += 4 * uint32_t(std::abs(vertexComponents(format)));
    }
    const vk::VertexInputBindingDescription vertexBinding(0, key.vertex_stride, vk::VertexInputRate::eVertex);
    const vk::PipelineVertexInputStateCreateInfo vertexInput({}, vertexBinding, attributes);
    const vk::PipelineInputAssemblyStateCreateInfo assembly(
        {}, key.adjacency ? vk::PrimitiveTopology::eTriangleListWithAdjacency : vk::PrimitiveTopology::eTriangleList);
    // The viewport and scissor are dynamic, so just their number is fixed here and one pipeline
    // serves any target size. Each recording must set both before it draws.
    const vk::PipelineViewportStateCreateInfo viewport({}, 1, nullptr, 1, nullptr);
    // Culling is off, so triangles are drawn whichever way their vertices wind.
    const vk::PipelineRasterizationStateCreateInfo raster(
        {}, false, false, key.wireframe ? vk::PolygonMode::eLine : vk::PolygonMode::eFill, vk::CullModeFlagBits::eNone,
        vk::FrontFace::eCounterClockwise, false, 0.0f, 0.0f, 0.0f, 1.0f);
    const vk::PipelineMultisampleStateCreateInfo multisample({}, vk::SampleCountFlagBits::e1);
    // The depth test is on even when the key has no depth format; Vulkan lets fragments pass when
    // there is no depth attachment. Equal depths pass too, so the same geometry can be drawn again
    // over its own depth.
    const vk::PipelineDepthStencilStateCreateInfo depth({}, true, key.depth_write, vk::CompareOp::eLessOrEqual);
    // Vulkan expects one blend state for each colour attachment of the subpass, hence one per
    // format, that is per layer. With additive blending the result is source plus destination in
    // all four channels; otherwise the source replaces it.
    std::vector<vk::PipelineColorBlendAttachmentState> blends(
        key.colour_formats.size(),
        vk::PipelineColorBlendAttachmentState(key.additive_blend, vk::BlendFactor::eOne, vk::BlendFactor::eOne,
                                              vk::BlendOp::eAdd, vk::BlendFactor::eOne, vk::BlendFactor::eOne,
                                              vk::BlendOp::eAdd, vk::ColorComponentFlags(0xF)));
    const vk::PipelineColorBlendStateCreateInfo blend({}, false, vk::LogicOp::eCopy, blends);
    const std::array<vk::DynamicState, 2> dynamics = {vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic({}, dynamics);
    const vk::GraphicsPipelineCreateInfo info({}, stageInfos, &vertexInput, &assembly, nullptr, &viewport, &raster,
                                              &multisample, &depth, &blend, &dynamic, **pipeline_layout_,
                                              **render_pass_, 0);
    // The create info points to the local structures above and to the key's entry point name, all
    // of which live until this call returns. The shader modules may go when the constructor ends,
    // since a finished pipeline no longer needs them.
    pipeline_ = std::make_shared<vk::raii::Pipeline>(device, nullptr, info);
    // A pair of slots, so that consecutive launches of this pipeline can alternate between them.
    if (usesSet1)
        for (int i = 0; i < 2; ++i) rassert_slots_.push_back(std::make_shared<KernelRassertSlot>(engine));
    reportCompilationTime(secondsSince(start));
}

// ---- Builder ----

RenderBuilder& RenderBuilder::setPositionMesh(const gpu::shared_device_buffer& vertices,
                                              const gpu::shared_device_buffer& indices, uint64_t first,
                                              uint64_t count) {
    return setMesh(vertices, indices, first, count, 3, 0, 0);
}

RenderBuilder& RenderBuilder::setAttributedMesh(const gpu::shared_device_buffer& vertices,
                                                const gpu::shared_device_buffer& indices, uint64_t first,
                                                uint64_t count) {
    // Each vertex has three floats, two floats and one unsigned integer, tightly packed into 24
    // bytes.
    return setMesh(vertices, indices, first, count, 3, 2, 1);
}

RenderBuilder& RenderBuilder::setBuffers(const VertexBufferDescription& vertices,
                                         const IndexBufferDescription& indices) {
    // Both checks precede the first assignment, so a refused call leaves the builder as it was.
    // Buffers can be set once per builder.
    if (!vertex_buffer.empty()) throwAssertionError(638681160, 2707);
    if (!index_buffer.empty()) throwAssertionError(638681161, 2708);
    vertex_buffer = vertices.buffer;
    vertex_stride = vertices.stride;
    float_components_a = vertices.float_components_a;
    float_components_c = vertices.float_components_c;
    uint_components_d = vertices.uint_components_d;
    index_buffer = indices.buffer;
    index_flag = indices.flag;
    index_count = indices.index_count;
    primitive_count = indices.primitive_count;
    return *this;
}

RenderBuilder& RenderBuilder::setMesh(const gpu::shared_device_buffer& vertices,
                                      const gpu::shared_device_buffer& indices, uint64_t first, uint64_t count,
                                      uint32_t a, uint32_t c, uint32_t d) {
    // Indices are 32-bit and three make a triangle, so the size in bytes is divided by 4 and by
    // 12. A buffer of 48 bytes gives 12 indices and 4 triangles; one of 40 bytes gives 10 and 3,
    // and is refused because 10 is not 9.
    IndexBufferDescription index{indices, 0, 3, indices.size() / 4, indices.size() / 12};
    if (index.index_count != 3 * index.primitive_count) throwAssertionError(318799883, 244);
    setBuffers({vertices, 4 * uint64_t(a + c + d), a, c, d}, index);
    const uint64_t perPrimitive = index.indices_per_primitive;
    // The range is given in triangles and checked against the indices. With 12 indices, first 1
    // and count 3 reach exactly 12 and pass, while count 4 reaches 15 and throws. The buffers are
    // already set at this point, so after a failure the mesh cannot be set again on this builder.
    if ((first + count) * perPrimitive > index_count)
        throwAssertionError(214394803, 514, first, count, perPrimitive, index_count,
                            source && !source->programs_.empty() ? source->programs_[0]->name : "");
    if (perPrimitive != 3) throwAssertionError(208130221, 516);
    // From here on the range is counted in indices: first 2 and count 5 become index 6 and 15
    // indices.
    first_index = int32_t(3 * first);
    draw_index_count = int32_t(3 * count);
    return *this;
}

// Without a clear value the attachment is loaded, so the draw adds to what the image already
// holds.
RenderBuilder& RenderBuilder::addColorAttachment(const gpu::shared_device_image& image) {
    return addAttachment({&image, nullptr, true});
}

RenderBuilder& RenderBuilder::addColorAttachments(const std::vector<const gpu::shared_device_image*>& images) {
    for (const auto* image : images) addAttachment({image, nullptr, true});
    return *this;
}

RenderBuilder& RenderBuilder::addCleared(const gpu::shared_device_image& image, const vk::ClearColorValue& colour) {
    return addAttachment({&image, std::make_shared<vk::ClearValue>(colour), true});
}

RenderBuilder& RenderBuilder::addColorAttachment(const gpu::shared_device_image& image,
                                                 const std::array<uint8_t, 4>& bytes) {
    // Bytes are scaled to the range 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
    return addCleared(image, vk::ClearColorValue(std::array<float, 4>{bytes[0] / 255.0f, bytes[1] / 255.0f,
                                                                      bytes[2] / 255.0f, bytes[3] / 255.0f}));
}

RenderBuilder& RenderBuilder::addColorAttachment(const gpu::shared_device_image& image,
                                                 const std::array<float, 4>& colour) {
    return addCleared(image, vk::ClearColorValue(colour));
}

RenderBuilder& RenderBuilder::addColorAttachment(const gpu::shared_device_image& image,
                                                 const std::array<int32_t, 4>& colour) {
    return addCleared(image, vk::ClearColorValue(colour));
}

RenderBuilder& RenderBuilder::addSingleChannelAttachment(const gpu::shared_device_image& image, float value) {
    // The value goes into the first component of the clear colour. It is not converted to the
    // image's type, since clearValues copies the raw words; the overload chosen must therefore
    // suit the image's format.
    if (image.channels() != 1) throwAssertionError(388381945, 2763, image.channels());
    return addCleared(image, vk::ClearColorValue(std::array<float, 4>{value, 0, 0, 0}));
}

RenderBuilder& RenderBuilder::addSingleChannelAttachment(const gpu::shared_device_image& image, int32_t value) {
    if (image.channels() != 1) throwAssertionError(388381945, 2763, image.channels());
    return addCleared(image, vk::ClearColorValue(std::array<int32_t, 4>{value, 0, 0, 0}));
}

RenderBuilder& RenderBuilder::addAttachment(const RenderAttachment& entry) {
    // The order of the calls decides the fragment shader's output locations, counted by layer: an
    // image of two layers followed by one of a single layer takes locations 0 and 1, then 2.
    attachments.push_back(entry);
    return *this;
}

RenderBuilder& RenderBuilder::setDepthAttachment(const RenderAttachment& entry) {
    // The depth attachment has to be added before any colour, which also rules out a second one
    // through this path.
    if (!attachments.empty()) throwAssertionError(925300184, 2731);
    return addAttachment(entry);
}

RenderBuilder& RenderBuilder::addDepthAttachment(const gpu::shared_device_image& image, uint32_t stencil,
                                                 float depthValue) {
    return setDepthAttachment(
        {&image, std::make_shared<vk::ClearValue>(vk::ClearDepthStencilValue(depthValue, stencil)), false});
}

RenderBuilder& RenderBuilder::addDepthAttachment(const gpu::shared_device_image& image, bool depthWrite) {
    // The existing depth is loaded here rather than cleared. The flag then decides whether the
    // draw updates it or just tests against it.
    setDepthAttachment({&image, nullptr, false});
    depth_write = depthWrite;
    return *this;
}

// Returns the scheduler's submission number without waiting for the drawing. The builder's source
// is dereferenced here and in pipelineKey, so it must be set and still alive.
uint64_t RenderBuilder::launch(const std::vector<VulkanKernelArg>& args) const {
    if (vertex_buffer.empty()) throwAssertionError(218981433, 2789);
    if (index_buffer.empty()) throwAssertionError(218981434, 2790);
    return source->launchRenderAsync(*this, args);
}

void RenderBuilder::launchSync(const std::vector<VulkanKernelArg>& args) const {
    currentEngine().getScheduler().wait(launch(args));
}

// Checks the attachments and the vertex layout while gathering what the pipeline depends on. Size,
// clear values and index range stay out of the key, so launches that differ just in these can
// share a pipeline.
GraphicsPipelineKey RenderBuilder::pipelineKey() const {
    GraphicsPipelineKey key;
    key.programs = source->programs_;
    key.program_tags.assign(key.programs.size(), 0xFFFFFFFFu);
    key.entry_point = source->entry_point_;
    bool haveDepth = false;
    uint32_t layers = 0;
    for (const auto& a : attachments) {
        if (!a.image || a.image->backend() != gpu::Backend::Vulkan || !a.image->vkImage())
            throw gpu::gpu_exception("GPU buffer type mismatch");
        const raii::VulkanImage& image = vulkanImage(*a.image->vkImage());
        if (a.colour) {
            // Each layer is a separate colour attachment, so an image of three layers contributes
            // its format three times. Depth counts as one layer towards the limit.
            for (uint32_t l = 0; l < image.layers_; ++l) key.colour_formats.push_back(image.getFormat());
        } else {
            if (haveDepth) throwAssertionError(950100003, 1986);
            haveDepth = true;
            key.depth_format = image.getFormat();
        }
        layers += a.colour ? image.layers_ : 1;
        if (layers > kMaxAttachmentLayers) throwAssertionError(736698915, 2240, layers);
    }
    if (attachments.empty()) throwAssertionError(488150461, 2276);
    // The stride must equal the packed size of the attributes, for example 24 = 4 * (3 + 2 + 1),
    // because the pipeline computes offsets without padding.
    if (vertex_stride != 4 * (float_components_a + float_components_c + uint_components_d))
        throwAssertionError(704555959, 2596);
    key.wireframe = wireframe;
    key.additive_blend = additive_blend;
    key.depth_write = depth_write;
    key.adjacency = adjacency;
    key.vertex_stride = uint32_t(vertex_stride);
    // Going through the formats normalises the counts: components 0, 2, 1 yield the same formats
    // as 2, 0, 1, and both become 2, 0, 1 in the key.
    const auto counts =
        vertexComponentCounts(vertexAttributeFormats(float_components_a, float_components_c, uint_components_d));
    key.first_float_components = counts[0];
    key.other_float_components = counts[1];
    key.uint_components = counts[2];
    return key;
}

std::vector<vk::ClearValue> RenderBuilder::clearValues() const {
    std::vector<vk::ClearValue> values;
    const float big = std::numeric_limits<float>::max();
    // Two passes put the depth value before the colours, whatever their places in the list. Vulkan
    // looks clear values up by attachment index, so loaded attachments need an entry as well,
    // though its content is ignored.
    for (size_t pass = 0; pass < 2; ++pass)
        for (const auto& a : attachments) {
            if (a.colour != (pass == 1)) continue;
            // The builder's flag switches off all clears at once. The launch uses the same
            // condition to choose between clearing and loading, and the two have to agree.
            const bool cleared = clear && a.clear;
            if (!a.colour) {
                // All 16 bytes defined, though the depth and stencil take only the first 8.
                vk::ClearValue depth(vk::ClearColorValue(std::array<uint32_t, 4>{0, 0, 0, 0}));
                depth.depthStencil = cleared ? a.clear->depthStencil : vk::ClearDepthStencilValue(big, 0);
                values.push_back(depth);
                continue;
            }
            const uint32_t layers = vulkanImage(*a.image->vkImage()).layers_;
            // The four given words are dealt out over the layers, with the channels per layer
            // rounded up. Six channels in two layers make three each: layer 0 takes words 0 to 2,
            // layer 1 takes word 3, and its other components stay 0.
            const uint64_t perLayer = std::max<uint64_t>(1, (a.image->channels() + layers - 1) / layers);
            for (uint32_t l = 0; l < layers; ++l) {
                if (!cleared) {
                    values.push_back(vk::ClearColorValue(std::array<float, 4>{big, big, big, big}));
                    continue;
                }
                // The union's 32-bit words, whatever their type: float, signed or unsigned colours alike.
                const std::array<uint32_t, 4> given = a.clear->color.uint32;
                std::array<uint32_t, 4> words{0, 0, 0, 0};
                for (uint64_t j = 0; j < std::min<uint64_t>(perLayer, 4); ++j) {
                    const uint64_t p = l * perLayer + j;
                    if (p < 4) words[j] = given[p];
                }
                values.push_back(vk::ClearColorValue(words));
            }
        }
    return values;
}

std::vector<VkFormat> vertexAttributeFormats(uint32_t a, uint32_t c, uint32_t d) {
    std::vector<VkFormat> formats;
    // A count of 0 adds no attribute, so the following ones move up and shader locations have no
    // gaps.
    if (a != 0) formats.push_back(channelFormat(DT_FLOAT32, a));
    if (c != 0) formats.push_back(channelFormat(DT_FLOAT32, c));
    if (d != 0) formats.push_back(channelFormat(DT_UINT32, d));
    return formats;
}

std::array<uint32_t, 3> vertexComponentCounts(const std::vector<VkFormat>& formats) {
    std::array<uint32_t, 3> counts{0, 0, 0};
    bool first = true;
    for (VkFormat format : formats) {
        const int32_t n = vertexComponents(format);
        if (n == 0)
            throwAssertionError(950100004, 2014, "Unsupported vertex attribute format",
                                vk::to_string(vk::Format(format)));
        if (n < 0) {
            counts[2] += uint32_t(-n);
        } else {
            // The first float format fills the first count and later ones add up in the second, so
            // float formats of 3, 2 and 2 components give 3 and 4. Unsigned formats go to the
            // third count wherever they stand.
            counts[first ? 0 : 1] += uint32_t(n);
            first = false;
        }
    }
    return counts;
}

// ---- Launch ----

uint64_t KernelSource::launchRenderAsync(const RenderBuilder& builder, const std::vector<VulkanKernelArg>& all) const {
    if (programs_.size() < 2) throwAssertionError(850196408, 1903);
    gpu::Context context = gpu::Context::current();
    ComputeEngine& engine = currentEngine();
    engine.getScheduler().collectCompleted();
    // Copies let the caller drop its argument list and builder after the call. Arguments and
    // attachments hold pointers to the caller's buffers and images, however, so the copies do not
    // prolong the life of those objects.
    auto args = std::make_shared<std::vector<VulkanKernelArg>>(collectKernelArgs(all));
    auto copy = std::make_shared<RenderBuilder>(builder);
    const std::string& name = programs_[0]->name;

    const auto start = std::chrono::steady_clock::now();
    // This must come before the loop below, which dereferences each attachment's image;
    // pipelineKey has by then rejected null images and those of another backend.
    const GraphicsPipelineKey key = copy->pipelineKey();
    std::vector<raii::VulkanImage*> images;
    bool haveDepth = false;
    for (const auto& a : copy->attachments) {
        raii::VulkanImage& image = vulkanImage(*a.image->vkImage());
        images.push_back(&image);
        haveDepth = haveDepth || !a.colour;
        // A framebuffer may not be larger than the images behind it, so the draw area has to fit
        // into each attachment.
        if (copy->width > image.width_ || copy->height > image.height_) throwAssertionError(131106553, 2271);
    }
    if (copy->min_depth < 0.0f || copy->max_depth > 1.0f) throwAssertionError(691689354, 2480);
    // A draw that starts partway through the mesh may not have clearing enabled, as that would
    // wipe out what an earlier range had drawn into the same attachments.
    if (copy->first_index != 0 && copy->clear) throwAssertionError(448020569, 2505, name);
    const auto state = engine.getPipelineCache().graphicsState(key);
    if (!state) throwAssertionError(950100005, 2030);
    baking_time_ = secondsSince(start);
    if (copy->push_constant_size > state->max_push_constant_size_)
        throwAssertionError(950100010, 2465, copy->push_constant_size, state->max_push_constant_size_);

    const size_t n = args->size();
    if (n != state->bindings_.size())
        throwAssertionError(992024390169LL, 2037, uint64_t(n), uint64_t(state->bindings_.size()));
    std::shared_ptr<vk::raii::DescriptorSet> set0;
    // The descriptor writes point into this object, so it has to stay alive and unmoved until
    // updateDescriptorSets below.
    ArgumentDescriptors described(n);
    if (n > 0) {
        set0 = engine.allocateDescriptorSetForBindings(*state->set0_layout_, state->bindings_);
        // The bindings merged over all stages answer the per-binding questions.
        const auto declared = [&](uint32_t b) -> const ReflectedBinding& {
            for (const auto& r : state->set0_)
                if (r.binding == b) return r;
            throwAssertionError(758388889, 2131, name, b);
        };
        describeArguments(name, *args, state->bindings_, state->array_sizes_, declared, **set0,
                          VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                          described);
    }
    std::shared_ptr<vk::raii::DescriptorSet> set1;
    std::shared_ptr<KernelRassertSlot> slot;
    if (state->has_rassert_) {
        if (!state->set1_layout_) throwAssertionError(950100008, 2138);
        // Launches of this pipeline take slots 0, 1, 0, 1 in turn, so two successive ones report
        // into different records.
        const uint32_t index = state->slot_toggle_;
        state->slot_toggle_ = (state->slot_toggle_ + 1) % 2;
        slot = state->rassert_slots_.at(index);
        set1 = engine.allocateDescriptorSet(*state->set1_layout_);
        const VkBuffer handle = vulkanBuffer(*slot->buffer.vkbuffer()).buffer();
        // The element after those of the arguments is kept for the slot: with three arguments they
        // own 0 to 2 and the slot uses 3.
        described.buffers[n] = vk::DescriptorBufferInfo(vk::Buffer(handle), slot->buffer.vkoffset(), 16);
        described.writes.push_back(vk::WriteDescriptorSet(**set1, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                                                          &described.buffers[n]));
        ResourceAccess access;
        access.handle = uint64_t(handle);
        // Declared as a write, so the scheduler puts a barrier between this launch and an earlier
        // one that used the same slot.
        access.writes = true;
        access.stage_mask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
        access.access_mask = VK_ACCESS_SHADER_WRITE_BIT;
        described.accesses.push_back(access);
    }
    std::shared_ptr<void> guards;
    std::function<void()> completion;
    // Without guard checks both stay empty, and the submission gets no completion callback.
    if (context.memoryGuardChecksAfterKernels()) std::tie(guards, completion) = guardCheck(*args, name, 68607859, 2186);
    if (!described.writes.empty()) {
        // The sets are filled before the recording binds them, under the engine's mutex. A launch
        // with neither arguments nor a slot has nothing to write.
        std::lock_guard<std::recursive_mutex> lock(engine.engineMutex());
        engine.getDevice().updateDescriptorSets(described.writes, nullptr);
    }

    // The launch's own render pass: the pipeline's, with each attachment cleared or loaded as asked.
    std::vector<bool> clears;
    std::vector<VkFormat> colourFormats;
    for (size_t i = 0; i < copy->attachments.size(); ++i) {
        const auto& a = copy->attachments[i];
        const bool clear = copy->clear && a.clear;
        // The render pass declares the general layout as its initial one, so an image in any other
        // layout would contradict it.
        if (images[i]->getLayout() != VK_IMAGE_LAYOUT_GENERAL) throwAssertionError(236398327, 2233);
        images[i]->setLayout(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
        if (a.colour)
            for (uint32_t l = 0; l < images[i]->layers_; ++l) {
                colourFormats.push_back(images[i]->getFormat());
                clears.push_back(clear);
            }
    }
    if (haveDepth) {
        const auto depthAt = std::find_if(copy->attachments.begin(), copy->attachments.end(),
                                          [](const RenderAttachment& a) { return !a.colour; });
        // The flag of the depth attachment goes to the front, where makeRenderPass expects it. A
        // cleared depth with a loaded colour image of two layers gives true, false, false.
        clears.insert(clears.begin(), copy->clear && depthAt->clear);
    }
    auto renderPass = std::make_shared<vk::raii::RenderPass>(
        makeRenderPass(engine.getDevice(), colourFormats, key.depth_format, clears));
    std::vector<vk::ImageView> views;
    const std::vector<vk::ClearValue> clearValues = copy->clearValues();
    // The views follow the same two-pass order as the clear values. The framebuffer itself has one
    // layer, because each image layer is an attachment of its own.
    for (size_t pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < copy->attachments.size(); ++i) {
            const auto& a = copy->attachments[i];
            if (a.colour != (pass == 1)) continue;
            for (uint32_t l = 0; l < (a.colour ? images[i]->layers_ : 1); ++l)
                views.push_back(vk::ImageView(images[i]->layerView(l, true)));
        }
    auto framebuffer = std::make_shared<vk::raii::Framebuffer>(
        engine.getDevice(), vk::FramebufferCreateInfo({}, **renderPass, views, copy->width, copy->height, 1));

    std::vector<ResourceAccess> accesses = described.accesses;
    auto bufferAccess = [&](const gpu::shared_device_buffer& b, uint32_t access) {
        ResourceAccess r;
        r.handle = uint64_t(vulkanBuffer(*b.vkbuffer()).buffer());
        r.stage_mask = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
        r.access_mask = access;
        accesses.push_back(r);
    };
    // The mesh buffers are read and not written, so they need a barrier just when their last
    // recorded access was a write. The vertex input stage covers the fetching of both attributes
    // and indices.
    bufferAccess(copy->vertex_buffer, VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT);
    bufferAccess(copy->index_buffer, VK_ACCESS_INDEX_READ_BIT);
    for (size_t i = 0; i < copy->attachments.size(); ++i) {
        ResourceAccess r;
        r.is_image = true;
        r.handle = uint64_t(images[i]->getImage());
        // Attachments count as written even when loaded or drawn without depth writes, since the
        // render pass stores them at its end. The access masks include reads for loading, blending
        // and depth testing.
        r.writes = true;
        r.aspect_mask = images[i]->getAspectMask();
        const bool colour = copy->attachments[i].colour;
        r.stage_mask = colour ? VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT
                              : VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        r.access_mask =
            colour ? VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT
                   : VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        accesses.push_back(r);
    }
    // These objects have to outlive the GPU's work, not just this call. They are copied rather
    // than moved into the list, because the recorder below still uses the local pointers.
    std::vector<std::shared_ptr<void>> keepAlive = {copy, args, state, renderPass, framebuffer};
    if (set0) keepAlive.push_back(set0);
    if (set1) keepAlive.push_back(set1);
    if (guards) keepAlive.push_back(guards);

    // The recorder captures locals by reference, so it may run just while this function is active,
    // that is inside submit; a Submission has no field for it.
    auto record = [&](const vk::raii::CommandBuffer& commands) {
        const vk::Rect2D area({0, 0}, {copy->width, copy->height});
        commands.beginRenderPass(vk::RenderPassBeginInfo(**renderPass, **framebuffer, area, clearValues),
                                 vk::SubpassContents::eInline);
        commands.bindPipeline(vk::PipelineBindPoint::eGraphics, **state->pipeline_);
        std::vector<vk::DescriptorSet> sets;
        if (set0) sets.push_back(**set0);
        if (set1) sets.push_back(**set1);
        // When the stages use set 1 alone, binding starts at set 1, as the empty set 0 of the
        // layout has no descriptor set to bind.
        if (!sets.empty())
            commands.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, **state->pipeline_layout_, set0 ? 0 : 1, sets,
                                        nullptr);
        // The constants may be shorter than the range of the layout; the bytes beyond them are not
        // set by this launch.
        if (copy->push_constant_size > 0)
            commands.pushConstants<uint8_t>(
                **state->pipeline_layout_, kGraphicsStages, 0,
                vk::ArrayProxy<const uint8_t>(copy->push_constant_size, copy->push_constant_bytes.data()));
        commands.setViewport(
            0, vk::Viewport(0, 0, float(copy->width), float(copy->height), copy->min_depth, copy->max_depth));
        commands.setScissor(0, area);
        commands.bindVertexBuffers(0, vk::Buffer(vulkanBuffer(*copy->vertex_buffer.vkbuffer()).buffer()),
                                   copy->vertex_buffer.vkoffset());
        commands.bindIndexBuffer(vk::Buffer(vulkanBuffer(*copy->index_buffer.vkbuffer()).buffer()),
                                 copy->index_buffer.vkoffset(), vk::IndexType::eUint32);
        // Draws one instance. The start is an index position relative to the bound offset, and no
        // vertex offset is added to the index values.
        commands.drawIndexed(uint32_t(copy->draw_index_count), 1, uint32_t(copy->first_index), 0, 0);
        commands.endRenderPass();
    };
    // The number returned can be passed to the scheduler's wait, as launchSync does.
    return engine.getScheduler().submit(accesses, record, std::move(keepAlive), std::move(slot), std::move(completion));
}

}  // namespace tvk2
