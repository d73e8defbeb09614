/*
 * Draws one indexed mesh into a set of attachments, building the Vulkan objects once per target
 * size and recording the commands anew on each request. GenericRenderer::commandBuffer compares
 * the requested size with the last one, has rebuildCore construct a RendererCore if it differs,
 * and then calls record on the core. The core's constructor goes from render pass and framebuffer
 * to descriptors, pipeline, command buffer and query pool, since later steps use handles from
 * earlier ones. Because a core has one command buffer, its previous submission must have finished
 * before the next recording.
 */
#include "gpu/tvk/render_core.h"

#include <array>
#include <stdexcept>

#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/image_sheet.h"
#include "gpu/tvk/shader_cache.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

// The attributes are packed: three floats fill bytes 0 to 11 and two floats bytes 12 to 19, which
// gives the stride of 20.
VertexLayout::VertexLayout()
    : stride(20),
      attributes{{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 12}} {}

// The stride stays 20 although only 12 bytes are read. With a stride of 12, the second vertex
// would start inside the first one's second attribute instead of at byte 20.
VertexLayout VertexLayout::positionOnly() { return VertexLayout(20, {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}}); }

std::vector<VkShaderStageFlagBits> RendererCore::stageOrder() {
    return {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_GEOMETRY_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
            VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, VK_SHADER_STAGE_FRAGMENT_BIT};
}

RendererCore::RendererCore(const std::shared_ptr<Context>& context, const ShaderMap& shaders,
                           const std::vector<uint8_t>& push_constants, const std::shared_ptr<IndexBuffer>& index_buffer,
                           const std::shared_ptr<VertexBuffer>& vertex_buffer,
                           const std::vector<RenderTarget>& attachments,
                           const std::vector<DescriptorResources>& descriptor_resources,
                           const VertexLayout& vertex_layout, VkPrimitiveTopology topology, VkPolygonMode polygon_mode,
                           VkCullModeFlags cull_mode, VkViewport viewport,
                           const std::vector<VkPipelineColorBlendAttachmentState>& blend_attachments,
                           std::unique_ptr<VkPipelineDepthStencilStateCreateInfo>& depth_stencil)
    : context_(context), push_constants_(push_constants), index_buffer_(index_buffer), vertex_buffer_(vertex_buffer),
      attachments_(attachments), descriptor_resources_(descriptor_resources), vertex_layout_(vertex_layout),
      topology_(topology), polygon_mode_(polygon_mode), cull_mode_(cull_mode), viewport_(viewport) {
    // A throwing constructor never reaches the destructor, so the raw command buffer and query
    // pool handles must be released here before the exception goes on.
    try {
        render_pass_ = std::make_unique<RenderPass>(attachments_);
        std::vector<std::shared_ptr<ImageBuffer>> images;
        // Keeps the order of attachments_, which the render pass and the clear values also follow;
        // an attachment's index must mean the same in all three.
        for (const auto& target : attachments_) images.push_back(target.image);
        // The layer count comes from the first attachment, and at(0) throws if the list is empty.
        render_target_ = std::make_shared<Framebuffer>(context_, render_pass_->handle(), images,
                                                       attachments_.at(0).image->layers());
        createDescriptors();
        createPipeline(shaders, blend_attachments, depth_stencil);
        allocateCommandBuffer();
        createQueryPool();
    } catch (...) {
        destroy();
        throw;
    }
}

RendererCore::~RendererCore() { destroy(); }

// Serves both the destructor and a constructor that failed halfway, hence the null checks: only
// what was actually created is released. The GPU must be done with the command buffer by then, as
// nothing here waits for it.
void RendererCore::destroy() noexcept {
    render_target_.reset();
    render_pass_.reset();
    if (query_pool_ != VK_NULL_HANDLE)
        VK_CHECK_AT(116, VKF.vkDestroyQueryPool(context_->device(), query_pool_, nullptr));
    query_pool_ = VK_NULL_HANDLE;
    // The buffer must go back to the pool it was allocated from, the General queue's, just as in
    // allocateCommandBuffer.
    if (command_buffer_ != VK_NULL_HANDLE)
        VK_CHECK_AT(117, VKF.vkFreeCommandBuffers(context_->device(),
                                                  context_->device().queue(Queue::Type::General).commandPool(), 1,
                                                  &command_buffer_));
    command_buffer_ = VK_NULL_HANDLE;
}

// Collects all bindings first, because the Descriptors object is created from the complete list,
// and then writes each binding's resources. Buffers take precedence over images and images over
// sheets, so a description with several filled would have only the first one written.
void RendererCore::createDescriptors() {
    std::vector<DescriptorBinding> bindings;
    for (const auto& resources : descriptor_resources_) bindings.push_back(resources.binding);
    descriptors_ = std::make_shared<Descriptors>(context_, bindings);
    for (const auto& resources : descriptor_resources_) {
        const uint32_t binding = resources.binding.binding;
        if (!resources.buffers.empty()) {
            descriptors_->updateBuffers(binding, resources.buffers);
        } else if (!resources.images.empty()) {
            std::vector<VkImageView> views;
            // Views, layouts and samplers are matched by position, so the three lists must run in
            // parallel.
            for (const auto& image : resources.images) views.push_back(image->view());
            descriptors_->updateCombinedImageSamplers(binding, views, resources.layouts, resources.samplers);
        } else if (resources.sheets) {
            writeSheetBinding(resources);
        } else {
            // A binding with no resources stops the construction, so no pass is ever recorded with
            // an unwritten binding.
            throw std::runtime_error("Descriptor not set");
        }
    }
}

// Views and samplers come from the sheets at the moment of the call, only the layouts from the
// description; resources.samplers is not used for such a binding. Called once at creation and
// again before each recording, so that the set follows the sheets' current views.
void RendererCore::writeSheetBinding(const DescriptorResources& resources) {
    descriptors_->updateCombinedImageSamplers(resources.binding.binding, resources.sheets->views(), resources.layouts,
                                              resources.sheets->samplers());
}

// Gathers everything the pipeline is built from. It needs render_pass_ and descriptors_, so it
// must run after both exist, and it takes over depth_stencil, leaving the caller's pointer empty.
void RendererCore::createPipeline(const ShaderMap& shaders,
                                  const std::vector<VkPipelineColorBlendAttachmentState>& blend_attachments,
                                  std::unique_ptr<VkPipelineDepthStencilStateCreateInfo>& depth_stencil) {
    Pipeline::CreateInfo info;
    info.context = context_;
    for (const VkShaderStageFlagBits stage : stageOrder()) {
        const auto found = shaders.find(stage);
        // Stages missing from the map are optional and skipped. An entry under a stage that
        // stageOrder() does not list, such as compute, is never looked up.
        if (found == shaders.end()) continue;
        const ShaderModule* module =
            context_->device().shaderCache().get(found->second, vk::ShaderStageFlagBits(stage));
        VkPipelineShaderStageCreateInfo stage_info{};
        stage_info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage_info.stage = stage;
        stage_info.module = module->handle();
        // Only a pointer to the name is stored, so the module's entry point string has to outlive
        // the construction of the Pipeline at the end of this function.
        stage_info.pName = module->entryPoint().c_str();
        info.stages.push_back(stage_info);
    }
    info.vertex_stride = vertex_layout_.stride;
    info.vertex_attributes = vertex_layout_.attributes;
    info.descriptors = descriptors_;
    info.render_pass = render_pass_->handle();
    // Depth attachments are left out: two colour targets and one depth target give a count of 2.
    for (const auto& target : attachments_)
        if (target.info.type == AttachmentType::Color) ++info.color_attachment_count;
    info.push_constant_size = uint32_t(push_constants_.size());
    // The control stage alone decides this. Vulkan requires the patch list topology with
    // tessellation, so the mesh's own topology then only determines the patch size.
    const bool tessellated = shaders.count(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT) != 0;
    info.topology = tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : topology_;
    if (tessellated) {
        // A patch takes as many indices as one primitive did, so the index buffer is used
        // unchanged: 12 indices make four patches of 3, or two patches of 6 with adjacency.
        if (topology_ == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST)
            info.patch_control_points = 3;
        else if (topology_ == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY)
            info.patch_control_points = 6;
        else
            throw std::runtime_error("Unsupported mesh topology");
    }
    info.polygon_mode = polygon_mode_;
    info.cull_mode = cull_mode_;
    info.blend_attachments = blend_attachments;
    info.depth_stencil = std::move(depth_stencil);
    pipeline_ = std::make_shared<Pipeline>(std::move(info));
}

// The buffer comes from the General queue's pool, so it can only be submitted to a queue of that
// family. Vulkan also requires that no other thread uses the pool while this buffer is allocated,
// recorded or freed.
void RendererCore::allocateCommandBuffer() {
    VkCommandBufferAllocateInfo commandBufferAllocateInfo{};
    commandBufferAllocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    commandBufferAllocateInfo.commandPool = context_->device().queue(Queue::Type::General).commandPool();
    commandBufferAllocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commandBufferAllocateInfo.commandBufferCount = 1;
    VK_CHECK_AT(53, VKF.vkAllocateCommandBuffers(context_->device(), &commandBufferAllocateInfo, &command_buffer_));
}

void RendererCore::createQueryPool() {
    // The flag is read once per core: switching it on later gives an existing core no timestamps
    // until a new core is built.
    if (!vk_time_kernels) return;
    VkQueryPoolCreateInfo query_pool_create_info{};
    query_pool_create_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    query_pool_create_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Query 0 is written before the pass and query 1 after it.
    query_pool_create_info.queryCount = 2;
    VK_CHECK_AT(338, VKF.vkCreateQueryPool(context_->device(), &query_pool_create_info, nullptr, &query_pool_));
}

// Overwrites the previous recording and returns the same handle each time, so the earlier
// submission must no longer be pending.
VkCommandBuffer RendererCore::record() {
    // Done before recording starts, because updating a descriptor set that is already bound in a
    // command buffer would normally invalidate that buffer.
    for (const auto& resources : descriptor_resources_)
        if (resources.sheets) writeSheetBinding(resources);

    VkCommandBufferBeginInfo begin_info{};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Beginning a buffer that was recorded before resets it implicitly, which is allowed because
    // Queue creates its pool with the reset flag.
    VK_CHECK_AT(61, VKF.vkBeginCommandBuffer(command_buffer_, &begin_info));
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    const std::array<VkMemoryBarrier, 1> barriers = {barrier};
    // Recorded ahead of the render pass, since inside one a barrier would need a matching subpass
    // self-dependency.
    VK_CHECK_AT(35, VKF.vkCmdPipelineBarrier( command_buffer_, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0, (uint32_t) barriers.size(), barriers.data(), 0, nullptr, 0, nullptr));
    // The first stamp waits for nothing, the second for the whole pass.
    if (query_pool_ != VK_NULL_HANDLE) {
        // Queries must be reset before they are written again, and Vulkan permits the reset only
        // outside a render pass, so it comes before recordRenderPass.
        VK_CHECK_AT(38, VKF.vkCmdResetQueryPool(command_buffer_, query_pool_, 0, 2));
        VK_CHECK_AT(39, VKF.vkCmdWriteTimestamp(command_buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query_pool_, 0));
    }
    recordRenderPass();
    if (query_pool_ != VK_NULL_HANDLE)
        VK_CHECK_AT(41, VKF.vkCmdWriteTimestamp(command_buffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool_, 1));
    VK_CHECK_AT(66, VKF.vkEndCommandBuffer(command_buffer_));
    return command_buffer_;
}

// Expects command_buffer_ to be in the recording state and leaves it there; record begins and ends
// it. The state is bound in full each time, because a newly begun primary buffer inherits none.
void RendererCore::recordRenderPass() {
    std::vector<VkClearValue> clear_values;
    // One value per attachment, even for those that are not cleared, because Vulkan looks clear
    // values up by attachment index.
    for (const auto& target : attachments_) clear_values.push_back(target.info.clear_value);
    VkRenderPassBeginInfo renderPassBeginInfo{};
    renderPassBeginInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    renderPassBeginInfo.renderPass = render_pass_->handle();
    renderPassBeginInfo.framebuffer = render_target_->handle();
    renderPassBeginInfo.renderArea.extent = {render_target_->width(), render_target_->height()};
    renderPassBeginInfo.clearValueCount = uint32_t(clear_values.size());
    renderPassBeginInfo.pClearValues = clear_values.data();
    VK_CHECK_AT(82, VKF.vkCmdBeginRenderPass(command_buffer_, &renderPassBeginInfo, VK_SUBPASS_CONTENTS_INLINE));
    VK_CHECK_AT(84, VKF.vkCmdSetViewport(command_buffer_, 0, 1, &viewport_));
    // Render area and scissor span the framebuffer's own extent, while the viewport is the one
    // handed to the constructor.
    const VkRect2D scissor{{0, 0}, {render_target_->width(), render_target_->height()}};
    VK_CHECK_AT(89, VKF.vkCmdSetScissor(command_buffer_, 0, 1, &scissor));
    VK_CHECK_AT(91, VKF.vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_->handle()));
    const VkDescriptorSet descriptor_set = descriptors_->handle();
    // The whole pass reads from a single descriptor set, bound as set 0 without dynamic offsets.
    VK_CHECK_AT(93, VKF.vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_->layoutHandle(), 0, 1, &descriptor_set, 0, 0));
    const VkBuffer vertexBufferHandle = vertex_buffer_->handle();
    const VkDeviceSize offsets[1] = {0};
    VK_CHECK_AT(97, VKF.vkCmdBindVertexBuffers(command_buffer_, 0, 1, &vertexBufferHandle, offsets));
    // Indices are read as 32-bit values, so the index buffer must hold uint32 elements.
    VK_CHECK_AT(98, VKF.vkCmdBindIndexBuffer(command_buffer_, index_buffer_->handle(), 0, VK_INDEX_TYPE_UINT32));
    // Vulkan does not allow a push of size zero. The bytes were copied at construction, so other
    // values need a new core.
    if (!push_constants_.empty())
        VK_CHECK_AT(316, VKF.vkCmdPushConstants( command_buffer_, pipeline_->layoutHandle(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, (uint32_t) push_constants_.size(), push_constants_.data()));
    // Draws the whole index buffer as one instance, from index 0 and with no vertex offset.
    VK_CHECK_AT(102, VKF.vkCmdDrawIndexed(command_buffer_, (uint32_t) index_buffer_->nelements(), 1, 0, 0, 0));
    VK_CHECK_AT(104, VKF.vkCmdEndRenderPass(command_buffer_));
}

// Blocks until both stamps are available, so a recording that was never submitted must not be
// queried.
double RendererCore::elapsedMilliseconds() {
    if (query_pool_ == VK_NULL_HANDLE) return 0.0;
    const VkPhysicalDeviceLimits limits = context_->device().limits();
    // Without this device limit, timestamps are not guaranteed on every graphics and compute
    // queue, so the result is 0 rather than an unreliable number.
    if (!limits.timestampComputeAndGraphics) return 0.0;
    std::array<uint64_t, 2> stamps{};
    VK_CHECK_AT(349, VKF.vkGetQueryPoolResults(context_->device(), query_pool_, 0, 2, stamps.size() * sizeof(stamps.front()), stamps.data(), sizeof(stamps.data()), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT ));
    // timestampPeriod is in nanoseconds per tick, and a million nanoseconds make a millisecond:
    // 3,000,000 ticks at a period of 0.5 give 3.0 * 0.5 = 1.5 ms.
    return double(stamps[1] - stamps[0]) / 1000000.0 * double(limits.timestampPeriod);
}

// Only stores the description and creates no Vulkan object; the first commandBuffer or rebuildCore
// call does that.
GenericRenderer::GenericRenderer(const std::shared_ptr<Context>& context, const ShaderMap& shaders,
                                 const std::vector<uint8_t>& push_constants,
                                 const std::shared_ptr<IndexBuffer>& index_buffer,
                                 const std::shared_ptr<VertexBuffer>& vertex_buffer,
                                 const std::vector<RenderTarget>& attachments,
                                 const std::vector<DescriptorResources>& descriptor_resources,
                                 const VertexLayout& vertex_layout, VkPrimitiveTopology topology,
                                 VkPolygonMode polygon_mode, VkCullModeFlags cull_mode,
                                 const std::vector<VkPipelineColorBlendAttachmentState>& blend_attachments,
                                 std::unique_ptr<VkPipelineDepthStencilStateCreateInfo> depth_stencil)
    : context_(context), shaders_(shaders), push_constants_(push_constants), index_buffer_(index_buffer),
      vertex_buffer_(vertex_buffer), attachments_(attachments), descriptor_resources_(descriptor_resources),
      vertex_layout_(vertex_layout), topology_(topology), polygon_mode_(polygon_mode), cull_mode_(cull_mode),
      blend_attachments_(blend_attachments), depth_stencil_(std::move(depth_stencil)) {}

// The same size records the existing core again: 640x480 twice uses one core, and 320x240 after
// that builds another. A size change destroys the old core along with its command buffer, so an
// earlier returned handle must have finished executing and is invalid afterwards.
VkCommandBuffer GenericRenderer::commandBuffer(int32_t width, int32_t height) {
    if (width == width_ && height == height_) {
        // Reached when the request equals the initial size of -1 by -1 before any core was built.
        if (!core_) throw std::runtime_error("rendering core NPE");
    } else {
        // Negative sizes are refused as empty ones before they turn into huge unsigned extents.
        if (width <= 0 || height <= 0) throw std::runtime_error("Empty render target");
        rebuildCore(uint32_t(width), uint32_t(height));
        // Stored only after the rebuild succeeded. If it throws, the old size and the old core
        // still belong together, and the next request for the new size tries again.
        width_ = width;
        height_ = height;
    }
    return core_->record();
}

void GenericRenderer::rebuildCore(uint32_t width, uint32_t height) {
    // Repeated here because this method is public and can be called without going through
    // commandBuffer.
    if (width == 0 || height == 0) throw std::runtime_error("Empty render target");
    std::unique_ptr<VkPipelineDepthStencilStateCreateInfo> depth_stencil;
    // The core's constructor moves its argument away, so each core gets a copy and the stored
    // state remains for the next size. The copy is shallow: a pNext chain would be shared.
    if (depth_stencil_) depth_stencil = std::make_unique<VkPipelineDepthStencilStateCreateInfo>(*depth_stencil_);
    // The requested size reaches the core only through this viewport; the framebuffer is built
    // from the attachments.
    const VkViewport viewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
    auto core = std::make_unique<RendererCore>(context_, shaders_, push_constants_, index_buffer_, vertex_buffer_,
                                               attachments_, descriptor_resources_, vertex_layout_, topology_,
                                               polygon_mode_, cull_mode_, viewport, blend_attachments_, depth_stencil);
    // The new core is complete before the swap, so a failed construction leaves core_ untouched.
    // The old core is destroyed when the local pointer goes out of scope.
    std::swap(core_, core);
}

double GenericRenderer::gpuTime() {
    // Returns 0 once timing is switched off, even if the current core still has its query pool.
    if (!vk_time_kernels || !core_) return 0.0;
    return core_->elapsedMilliseconds();
}

}  // namespace tvk
