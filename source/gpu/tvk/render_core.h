#pragma once

// The render core: one indexed mesh drawn through one graphics pipeline into one set of attachments.
// GenericRenderer keeps the description of such a pass and, per target size, a RendererCore that owns every
// Vulkan object the pass needs at that size (render pass, framebuffer, descriptors, pipeline, a command
// buffer and, while kernels are timed, a timestamp pair). The users submit the recorded command buffer
// themselves; the core never submits and never waits.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk/descriptors.h"
#include "gpu/tvk/device_buffer.h"
#include "gpu/tvk/graphics_pipeline.h"
#include "gpu/tvk/render_pass.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

namespace core {
class Image;
}

// Vertices of binding 0. The default is the 20-byte vertex of the textured mesh: a position (location 0,
// three floats) and a two-float attribute (location 1, at byte 12).
struct VertexLayout {
    VertexLayout();
    VertexLayout(uint32_t stride, std::vector<VkVertexInputAttributeDescription> attributes)
        : stride(stride), attributes(std::move(attributes)) {}
    // The same vertices read for their positions only.
    static VertexLayout positionOnly();

    uint32_t stride;
    std::vector<VkVertexInputAttributeDescription> attributes;
};

// What one binding of the pass's descriptor set is written from: buffers, images with their samplers and
// layouts, or an image's sheets (written again at every recording). Exactly one of the three is filled.
struct DescriptorResources {
    explicit DescriptorResources(const DescriptorBinding& binding) : binding(binding) {}

    DescriptorBinding binding;
    std::vector<std::shared_ptr<ImageBuffer>> images;
    std::shared_ptr<core::Image> sheets;
    std::vector<VkSampler> samplers;
    std::vector<std::shared_ptr<Buffer2>> buffers;
    std::vector<VkImageLayout> layouts;
    // What owns the samplers above (the attachments they came from), kept as long as the description.
    std::vector<std::shared_ptr<const void>> owners;
};

using ShaderMap = std::map<VkShaderStageFlagBits, std::string>;

class RendererCore {
public:
    RendererCore(const std::shared_ptr<Context>& context, const ShaderMap& shaders,
                 const std::vector<uint8_t>& push_constants, const std::shared_ptr<IndexBuffer>& index_buffer,
                 const std::shared_ptr<VertexBuffer>& vertex_buffer, const std::vector<RenderTarget>& attachments,
                 const std::vector<DescriptorResources>& descriptor_resources, const VertexLayout& vertex_layout,
                 VkPrimitiveTopology topology, VkPolygonMode polygon_mode, VkCullModeFlags cull_mode,
                 VkViewport viewport, const std::vector<VkPipelineColorBlendAttachmentState>& blend_attachments,
                 std::unique_ptr<VkPipelineDepthStencilStateCreateInfo>& depth_stencil);
    virtual ~RendererCore();
    RendererCore(const RendererCore&) = delete;
    RendererCore& operator=(const RendererCore&) = delete;

    // Rewrites the sheet bindings, records the whole pass into the core's command buffer and returns it.
    virtual VkCommandBuffer record();
    // GPU milliseconds of the last executed recording; 0 without timestamps. Read only after it executed.
    double elapsedMilliseconds();

    // The stages in pipeline order (vertex, geometry, tessellation control and evaluation, fragment).
    static std::vector<VkShaderStageFlagBits> stageOrder();
    bool timed() const { return query_pool_ != VK_NULL_HANDLE; }
    VkCommandBuffer commandBuffer() const { return command_buffer_; }

private:
    void createDescriptors();
    void createPipeline(const ShaderMap& shaders, const std::vector<VkPipelineColorBlendAttachmentState>& blend,
                        std::unique_ptr<VkPipelineDepthStencilStateCreateInfo>& depth_stencil);
    void allocateCommandBuffer();
    void createQueryPool();
    void recordRenderPass();
    void writeSheetBinding(const DescriptorResources& resources);
    void destroy() noexcept;

    VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
    VkQueryPool query_pool_ = VK_NULL_HANDLE;
    std::shared_ptr<Context> context_;
    std::vector<uint8_t> push_constants_;
    std::shared_ptr<IndexBuffer> index_buffer_;
    std::shared_ptr<VertexBuffer> vertex_buffer_;
    std::shared_ptr<Pipeline> pipeline_;
    std::shared_ptr<Framebuffer> render_target_;
    std::unique_ptr<RenderPass> render_pass_;
    std::vector<RenderTarget> attachments_;
    std::vector<DescriptorResources> descriptor_resources_;
    std::shared_ptr<Descriptors> descriptors_;
    VertexLayout vertex_layout_;
    VkPrimitiveTopology topology_;
    VkPolygonMode polygon_mode_;
    VkCullModeFlags cull_mode_;
    VkViewport viewport_;
};

class GenericRenderer {
public:
    GenericRenderer(const std::shared_ptr<Context>& context, const ShaderMap& shaders,
                    const std::vector<uint8_t>& push_constants, const std::shared_ptr<IndexBuffer>& index_buffer,
                    const std::shared_ptr<VertexBuffer>& vertex_buffer, const std::vector<RenderTarget>& attachments,
                    const std::vector<DescriptorResources>& descriptor_resources, const VertexLayout& vertex_layout,
                    VkPrimitiveTopology topology, VkPolygonMode polygon_mode, VkCullModeFlags cull_mode,
                    const std::vector<VkPipelineColorBlendAttachmentState>& blend_attachments,
                    std::unique_ptr<VkPipelineDepthStencilStateCreateInfo> depth_stencil);
    GenericRenderer(const GenericRenderer&) = delete;
    GenericRenderer& operator=(const GenericRenderer&) = delete;

    // The freshly recorded command buffer of a core for the target size; a new size builds a new core.
    VkCommandBuffer commandBuffer(int32_t width, int32_t height);
    // GPU milliseconds of the current core's last executed recording; 0 while kernels are not timed or
    // before the first core.
    double gpuTime();
    void rebuildCore(uint32_t width, uint32_t height);

    const RendererCore* core() const { return core_.get(); }
    const ShaderMap& shaders() const { return shaders_; }
    const std::vector<uint8_t>& pushConstants() const { return push_constants_; }
    const std::vector<RenderTarget>& attachments() const { return attachments_; }
    const std::vector<DescriptorResources>& descriptorResources() const { return descriptor_resources_; }
    const VertexLayout& vertexLayout() const { return vertex_layout_; }
    VkPrimitiveTopology topology() const { return topology_; }
    VkPolygonMode polygonMode() const { return polygon_mode_; }
    VkCullModeFlags cullMode() const { return cull_mode_; }
    const std::vector<VkPipelineColorBlendAttachmentState>& blendAttachments() const { return blend_attachments_; }
    const VkPipelineDepthStencilStateCreateInfo* depthStencil() const { return depth_stencil_.get(); }
    const std::shared_ptr<IndexBuffer>& indexBuffer() const { return index_buffer_; }
    const std::shared_ptr<VertexBuffer>& vertexBuffer() const { return vertex_buffer_; }

private:
    std::unique_ptr<RendererCore> core_;
    int32_t width_ = -1;
    int32_t height_ = -1;
    std::shared_ptr<Context> context_;
    ShaderMap shaders_;
    std::vector<uint8_t> push_constants_;
    std::shared_ptr<IndexBuffer> index_buffer_;
    std::shared_ptr<VertexBuffer> vertex_buffer_;
    std::vector<RenderTarget> attachments_;
    std::vector<DescriptorResources> descriptor_resources_;
    VertexLayout vertex_layout_;
    VkPrimitiveTopology topology_;
    VkPolygonMode polygon_mode_;
    VkCullModeFlags cull_mode_;
    std::vector<VkPipelineColorBlendAttachmentState> blend_attachments_;
    std::unique_ptr<VkPipelineDepthStencilStateCreateInfo> depth_stencil_;
};

// Eight slots for an array binding of eight: slot i holds element i while there is one, else element 0.
// An empty list or one of more than eight elements is a fault of the caller.
template <class T>
std::vector<T> expandToEight(const std::vector<T>& list) {
    if (list.empty()) throwAssertionError(int64_t(2197120257), 36);
    if (list.size() > 8) throwAssertionError(int32_t(2137100258), 37);
    std::vector<T> out;
    for (size_t i = 0; i < 8; ++i) out.push_back(i < list.size() ? list[i] : list[0]);
    return out;
}

}  // namespace tvk
