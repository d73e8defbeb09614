#pragma once

// The compiled form of one set of graphics shaders for one render pass: its pipeline layout (one descriptor
// set and an optional push-constant block shared by the vertex, tessellation and fragment stages), its own
// pipeline cache and the pipeline. Most fixed-function state is fixed here (one sample, clockwise front
// faces, line width 1, dynamic viewport and scissor); depth-stencil state and blending can be replaced whole.

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/tvk/context.h"
#include "gpu/tvk/descriptors.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Pipeline {
public:
    struct CreateInfo {
        std::shared_ptr<Context> context;
        // The modules and entry names they point to must live until the constructor returns.
        std::vector<VkPipelineShaderStageCreateInfo> stages;
        uint32_t vertex_stride = 0;
        std::vector<VkVertexInputAttributeDescription> vertex_attributes;  // all on binding 0
        std::shared_ptr<Descriptors> descriptors;
        VkRenderPass render_pass = VK_NULL_HANDLE;  // drawn in its subpass 0
        uint32_t color_attachment_count = 0;
        uint32_t push_constant_size = 0;  // 0: none
        uint32_t topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        int32_t patch_control_points = -1;  // -1: no tessellation state
        uint32_t polygon_mode = VK_POLYGON_MODE_FILL;
        uint32_t cull_mode = VK_CULL_MODE_NONE;
        // Empty: every attachment unblended, writing RGBA. Otherwise one entry per colour attachment.
        std::vector<VkPipelineColorBlendAttachmentState> blend_attachments;
        // Absent: depth test and write on with LESS_OR_EQUAL.
        std::unique_ptr<VkPipelineDepthStencilStateCreateInfo> depth_stencil;
    };

    // The push-constant range's stages.
    static constexpr VkShaderStageFlags kPushConstantStages =
        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT |
        VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

    explicit Pipeline(CreateInfo&& create_info);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    VkPipeline handle() const { return pipeline_; }
    VkPipelineLayout layoutHandle() const { return pipeline_layout_; }

    // The fixed-function records of the pipeline, each built from the create info where it takes values.
    static VkPipelineVertexInputStateCreateInfo vertexInputState(const CreateInfo& info,
                                                                 const VkVertexInputBindingDescription& binding);
    static VkPipelineInputAssemblyStateCreateInfo inputAssemblyState(const CreateInfo& info);
    static VkPipelineTessellationStateCreateInfo tessellationState(const CreateInfo& info);
    static VkPipelineViewportStateCreateInfo viewportState();
    static VkPipelineRasterizationStateCreateInfo rasterizationState(const CreateInfo& info);
    static VkPipelineMultisampleStateCreateInfo multisampleState();
    static VkPipelineDepthStencilStateCreateInfo depthStencilState();
    static std::vector<VkPipelineColorBlendAttachmentState> defaultBlendAttachments(uint32_t count);
    static VkPipelineColorBlendStateCreateInfo colorBlendState(
        const CreateInfo& info, const std::vector<VkPipelineColorBlendAttachmentState>& attachments);
    static VkPipelineDynamicStateCreateInfo dynamicState(const std::vector<VkDynamicState>& states);

private:
    void createPipelineLayout();
    void createPipelineCache();
    void createPipeline();
    void destroy() noexcept;

    CreateInfo create_info_;
    VkPipelineCache pipeline_cache_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace tvk
