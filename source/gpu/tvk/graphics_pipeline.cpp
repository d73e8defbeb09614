/*
 * Builds a Vulkan graphics pipeline in the constructor, in three steps: layout, cache, then the
 * pipeline that uses both. The static functions each fill one state record, and createPipeline
 * gathers them on its stack for a single create call. Several records only point to arrays held by
 * the create info or by locals, so those have to stay in place until that call returns. The
 * destructor and a failed constructor share the same cleanup.
 */
#include "gpu/tvk/graphics_pipeline.h"

#include "gpu/tvk/compute_pipeline.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

// The create info is moved into the object first, so its shared context is still there when
// destroy() asks for the device.
Pipeline::Pipeline(CreateInfo&& create_info) : create_info_(std::move(create_info)) {
    try {
        // createPipeline reads the layout and cache handles, so it has to come last.
        createPipelineLayout();
        createPipelineCache();
        createPipeline();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handles made so far are
        // released here. Those not yet created still hold VK_NULL_HANDLE from their initialisers.
        destroy();
        throw;
    }
}

Pipeline::~Pipeline() { destroy(); }

void Pipeline::createPipelineLayout() {
    pipeline_layout_ = tvk::createPipelineLayout(create_info_.context->device(), create_info_.descriptors->layoutHandle(),
                                                 kPushConstantStages, create_info_.push_constant_size);
}

void Pipeline::createPipelineCache() { pipeline_cache_ = tvk::createPipelineCache(create_info_.context->device()); }

// The result points to the binding and to the attribute array inside info; neither is copied, so
// both must outlive the use of the record. Without attributes the count is 0.
VkPipelineVertexInputStateCreateInfo Pipeline::vertexInputState(const CreateInfo& info,
                                                                const VkVertexInputBindingDescription& binding) {
    VkPipelineVertexInputStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    s.vertexBindingDescriptionCount = 1;
    s.pVertexBindingDescriptions = &binding;
    s.vertexAttributeDescriptionCount = uint32_t(info.vertex_attributes.size());
    s.pVertexAttributeDescriptions = info.vertex_attributes.data();
    return s;
}

VkPipelineInputAssemblyStateCreateInfo Pipeline::inputAssemblyState(const CreateInfo& info) {
    VkPipelineInputAssemblyStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    s.topology = VkPrimitiveTopology(info.topology);
    s.primitiveRestartEnable = VK_FALSE;
    return s;
}

// With patch_control_points at -1 the cast gives 4294967295, which is no usable count;
// createPipeline then leaves this record out.
VkPipelineTessellationStateCreateInfo Pipeline::tessellationState(const CreateInfo& info) {
    VkPipelineTessellationStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    s.patchControlPoints = uint32_t(info.patch_control_points);
    return s;
}

// Only the counts are set. The rectangles stay null because createPipeline declares viewport and
// scissor dynamic, so they must be set in the command buffer before drawing.
VkPipelineViewportStateCreateInfo Pipeline::viewportState() {
    VkPipelineViewportStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    s.viewportCount = 1;
    s.scissorCount = 1;
    return s;
}

VkPipelineRasterizationStateCreateInfo Pipeline::rasterizationState(const CreateInfo& info) {
    VkPipelineRasterizationStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    s.depthClampEnable = VK_FALSE;
    s.rasterizerDiscardEnable = VK_FALSE;
    s.polygonMode = VkPolygonMode(info.polygon_mode);
    s.cullMode = info.cull_mode;
    s.frontFace = VK_FRONT_FACE_CLOCKWISE;
    s.depthBiasEnable = VK_FALSE;
    s.lineWidth = 1.0f;
    return s;
}

// One sample per pixel, which the colour and depth attachments of the render pass's subpass have
// to match.
VkPipelineMultisampleStateCreateInfo Pipeline::multisampleState() {
    VkPipelineMultisampleStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    s.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    return s;
}

VkPipelineDepthStencilStateCreateInfo Pipeline::depthStencilState() {
    VkPipelineDepthStencilStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    s.depthTestEnable = VK_TRUE;
    s.depthWriteEnable = VK_TRUE;
    s.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    return s;
}

// All entries are equal: the source colour replaces the stored one in all four channels. A count
// of 0, as in a depth-only pass, gives an empty vector.
std::vector<VkPipelineColorBlendAttachmentState> Pipeline::defaultBlendAttachments(uint32_t count) {
    VkPipelineColorBlendAttachmentState a{};
    a.blendEnable = VK_FALSE;
    a.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    return std::vector<VkPipelineColorBlendAttachmentState>(count, a);
}

// The count comes from the create info and not from the vector, so attachments must hold at least
// color_attachment_count entries; with fewer, Vulkan would read past the end. The vector must also
// outlive the record.
VkPipelineColorBlendStateCreateInfo Pipeline::colorBlendState(
    const CreateInfo& info, const std::vector<VkPipelineColorBlendAttachmentState>& attachments) {
    VkPipelineColorBlendStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    s.logicOpEnable = VK_FALSE;
    s.attachmentCount = info.color_attachment_count;
    s.pAttachments = attachments.data();
    return s;
}

VkPipelineDynamicStateCreateInfo Pipeline::dynamicState(const std::vector<VkDynamicState>& states) {
    VkPipelineDynamicStateCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    s.dynamicStateCount = uint32_t(states.size());
    s.pDynamicStates = states.data();
    return s;
}

void Pipeline::createPipeline() {
    const CreateInfo& info = create_info_;
    // One interleaved vertex buffer at binding 0, advancing by vertex_stride bytes per vertex. It
    // is a named local because vertex_input keeps its address.
    const VkVertexInputBindingDescription binding{0, info.vertex_stride, VK_VERTEX_INPUT_RATE_VERTEX};
    const auto vertex_input = vertexInputState(info, binding);
    const auto input_assembly = inputAssemblyState(info);
    const auto tessellation = tessellationState(info);
    const auto viewport = viewportState();
    const auto rasterization = rasterizationState(info);
    const auto multisample = multisampleState();
    // A supplied record replaces the default as a whole; its fields are not merged with those of
    // depthStencilState().
    const auto depth_stencil = info.depth_stencil ? *info.depth_stencil : depthStencilState();
    // This vector has to remain a local of this function, since color_blend points to its elements
    // until the pipeline is created.
    const auto blend_attachments =
        info.blend_attachments.empty() ? defaultBlendAttachments(info.color_attachment_count) : info.blend_attachments;
    const auto color_blend = colorBlendState(info, blend_attachments);
    const std::vector<VkDynamicState> dynamic_states = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const auto dynamic = dynamicState(dynamic_states);

    VkGraphicsPipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipelineInfo.stageCount = uint32_t(info.stages.size());
    pipelineInfo.pStages = info.stages.data();
    pipelineInfo.pVertexInputState = &vertex_input;
    pipelineInfo.pInputAssemblyState = &input_assembly;
    // Vulkan needs this record when the stages include tessellation shaders, so such a pipeline
    // must set patch_control_points; for 3-point patches that is 3.
    pipelineInfo.pTessellationState = info.patch_control_points != -1 ? &tessellation : nullptr;
    pipelineInfo.pViewportState = &viewport;
    pipelineInfo.pRasterizationState = &rasterization;
    pipelineInfo.pMultisampleState = &multisample;
    pipelineInfo.pDepthStencilState = &depth_stencil;
    pipelineInfo.pColorBlendState = &color_blend;
    pipelineInfo.pDynamicState = &dynamic;
    pipelineInfo.layout = pipeline_layout_;
    // The pipeline can be used with this render pass or one compatible with it, in subpass 0.
    pipelineInfo.renderPass = info.render_pass;
    pipelineInfo.subpass = 0;
    pipelineInfo.basePipelineHandle = VK_NULL_HANDLE;
    pipelineInfo.basePipelineIndex = -1;
    VK_CHECK(VKF.vkCreateGraphicsPipelines(info.context->device(), pipeline_cache_, 1, &pipelineInfo, nullptr,
                                           &pipeline_));
}

// Runs either from the constructor's catch block or from the destructor, never both for one
// object. The device must have finished with the pipeline by then.
void Pipeline::destroy() noexcept {
    destroyPipelineObjects(create_info_.context->device(), pipeline_, pipeline_cache_, pipeline_layout_);
}

}  // namespace tvk
