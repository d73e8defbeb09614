/*
 * Turns an ordered attachment list into a one-subpass Vulkan render pass and wraps the
 * framebuffers drawn with it. describeRenderPass works without the device: it copies each
 * attachment's settings, sorts it into colour or depth references, and asks layoutProducer and
 * layoutConsumer which work the pass waits for and which work waits for the pass.
 * RenderPass::create then points the Vulkan structures at that description and creates the handle.
 * A position in the list is the attachment index everywhere, including the views of a Framebuffer.
 * Both handle classes share ownership of their Context, which their destructors still need.
 */
#include "gpu/tvk/render_pass.h"

#include <stdexcept>

#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

// Both test stages are needed: depth is loaded or cleared in the early one and stored in the late
// one, so waiting on a single stage would leave part of the depth work unordered.
constexpr VkPipelineStageFlags kAttachmentTests =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
constexpr VkPipelineStageFlags kShaders =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

// The stages and accesses of the pass itself on one attachment.
LayoutUse attachmentUse(AttachmentType type) {
    if (type == AttachmentType::Depth)
        return {kAttachmentTests,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    // Read access is included because LOAD and blending both read the colour already in the image.
    return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
}

std::shared_ptr<Context> currentContext() {
    auto context = Context::get();
    if (!context) throw std::runtime_error("querying uninitialized context");
    return context;
}

}  // namespace

LayoutUse layoutProducer(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
    case VK_IMAGE_LAYOUT_PREINITIALIZED:
        // Nothing to make visible, but earlier reads must be done before the contents are discarded.
        return {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return attachmentUse(AttachmentType::Color);
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        return attachmentUse(AttachmentType::Depth);
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
        // Access is 0 for read-only layouts: reads leave nothing to make visible, so the pass only
        // has to wait until those stages have finished.
        return {kAttachmentTests | kShaders, 0};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return {kShaders, 0};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, 0};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    default:
        // GENERAL and anything else: any earlier work may have written the image.
        return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT};
    }
}

// Unlike on the producer side, read-only layouts name their read accesses here, because the writes
// of the pass must become visible to them. SHADER_READ_ONLY_OPTIMAL gives access 0 there and
// SHADER_READ here.
LayoutUse layoutConsumer(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return attachmentUse(AttachmentType::Color);
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        return attachmentUse(AttachmentType::Depth);
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
        return {kAttachmentTests | kShaders,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return {kShaders, VK_ACCESS_SHADER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    default:
        // GENERAL and anything else: compute stages, copies or later passes may read or write it.
        return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    }
}

RenderPassDescription describeRenderPass(const std::vector<AttachmentInfo>& attachments) {
    RenderPassDescription d;
    d.depth_reference = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    bool have_depth = false;
    for (uint32_t i = 0; i < attachments.size(); ++i) {
        const AttachmentInfo& a = attachments[i];
        VkAttachmentDescription description{};
        description.format = a.format;
        description.samples = VK_SAMPLE_COUNT_1_BIT;
        description.loadOp = a.load_op;
        description.storeOp = a.store_op;
        // Stencil contents are neither loaded nor kept, even if the format has them; load_op and
        // store_op govern colour and depth only.
        description.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        description.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        description.initialLayout = a.initial_layout;
        description.finalLayout = a.final_layout;
        d.attachments.push_back(description);

        if (a.type == AttachmentType::Color) {
            // i is the position in the whole list, while the order within color_references sets
            // the fragment output location. For a list of depth, colour, colour the references are
            // 1 and 2, so output 0 writes attachment 1 and output 1 writes attachment 2.
            d.color_references.push_back({i, a.layout});
        } else if (!have_depth) {
            d.depth_reference = {i, a.layout};
            have_depth = true;
        }

        // The pass waits for whatever left the image in its initial layout, and whatever reads the image in
        // its final layout waits for the pass.
        const LayoutUse pass = attachmentUse(a.type);
        const LayoutUse before = layoutProducer(a.initial_layout);
        const LayoutUse after = layoutConsumer(a.final_layout);
        // For a colour attachment going from UNDEFINED to GENERAL, this one runs from
        // BOTTOM_OF_PIPE with access 0 to COLOR_ATTACHMENT_OUTPUT, and the next from
        // COLOR_ATTACHMENT_OUTPUT to ALL_COMMANDS with memory read and write.
        d.dependencies.push_back({VK_SUBPASS_EXTERNAL, 0, before.stages, pass.stages, before.access, pass.access,
                                  VK_DEPENDENCY_BY_REGION_BIT});
        d.dependencies.push_back({0, VK_SUBPASS_EXTERNAL, pass.stages, after.stages, pass.access, after.access,
                                  VK_DEPENDENCY_BY_REGION_BIT});
    }
    return d;
}

RenderTarget::RenderTarget(std::shared_ptr<ImageBuffer> target, VkImageLayout initial_layout, VkImageLayout layout,
                           VkImageLayout final_layout, AttachmentType type, VkAttachmentLoadOp load_op,
                           VkClearValue clear_value, VkAttachmentStoreOp store_op)
    : image(std::move(target)) {
    info.initial_layout = initial_layout;
    info.layout = layout;
    info.final_layout = final_layout;
    info.type = type;
    // Read through the member because target has already been moved from; the image must not be
    // null.
    info.format = image->format();
    info.load_op = load_op;
    info.clear_value = clear_value;
    info.store_op = store_op;
}

RenderPass::RenderPass(const std::vector<AttachmentInfo>& attachments)
    : context_(currentContext()), attachments_(attachments) {
    create();
}

RenderPass::RenderPass(const std::vector<RenderTarget>& targets) : context_(currentContext()) {
    // Only the infos are copied, in order. The images are not kept, so the caller must hold them
    // and give the framebuffer their views in the same order.
    for (const auto& target : targets) attachments_.push_back(target.info);
    create();
}

void RenderPass::create() {
    const RenderPassDescription d = describeRenderPass(attachments_);
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = uint32_t(d.color_references.size());
    subpass.pColorAttachments = d.color_references.data();
    subpass.pDepthStencilAttachment = &d.depth_reference;

    VkRenderPassCreateInfo renderpass_info{};
    renderpass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    renderpass_info.attachmentCount = uint32_t(d.attachments.size());
    renderpass_info.pAttachments = d.attachments.data();
    renderpass_info.subpassCount = 1;
    renderpass_info.pSubpasses = &subpass;
    renderpass_info.dependencyCount = uint32_t(d.dependencies.size());
    renderpass_info.pDependencies = d.dependencies.data();
    // Vulkan reads these structures only during the call, so the pointers into the locals d and
    // subpass need not live longer.
    VK_CHECK_AT(153, VKF.vkCreateRenderPass(context_->device(), &renderpass_info, nullptr, &renderpass_));
}

RenderPass::~RenderPass() {
    VK_CHECK_AT(11, VKF.vkDestroyRenderPass(context_->device(), renderpass_, nullptr));
}

Framebuffer::Framebuffer(const std::shared_ptr<Context>& context, VkRenderPass render_pass, uint32_t width,
                         uint32_t height, const std::vector<VkImageView>& views, uint32_t layers)
    : context_(context), width_(width), height_(height) {
    VkFramebufferCreateInfo framebufferCreateInfo{};
    framebufferCreateInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebufferCreateInfo.renderPass = render_pass;
    // Count and order must match the attachment list of render_pass, and each view must cover at
    // least width by height.
    framebufferCreateInfo.attachmentCount = uint32_t(views.size());
    framebufferCreateInfo.pAttachments = views.data();
    framebufferCreateInfo.width = width;
    framebufferCreateInfo.height = height;
    framebufferCreateInfo.layers = layers;
    VK_CHECK_AT(62, VKF.vkCreateFramebuffer(context_->device(), &framebufferCreateInfo, nullptr, &framebuffer_));
}

namespace {
std::vector<VkImageView> viewsOf(const std::vector<std::shared_ptr<ImageBuffer>>& images) {
    std::vector<VkImageView> views;
    for (const auto& image : images) views.push_back(image->view());
    return views;
}
}  // namespace

// Since the first image sets the size, the others must be at least as large.
Framebuffer::Framebuffer(const std::shared_ptr<Context>& context, VkRenderPass render_pass,
                         const std::vector<std::shared_ptr<ImageBuffer>>& images, uint32_t layers)
    : Framebuffer(context, render_pass, images.at(0)->width(), images.at(0)->height(), viewsOf(images), layers) {}

Framebuffer::~Framebuffer() {
    VK_CHECK_AT(21, VKF.vkDestroyFramebuffer(context_->device(), framebuffer_, nullptr));
}

}  // namespace tvk
