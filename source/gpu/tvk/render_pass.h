#pragma once

// Where a graphics pass draws: the description of each attachment, a render pass of one subpass built from
// an ordered attachment list, and a framebuffer over image views or the rendering resources' images.

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/tvk/context.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class ImageBuffer;

enum class AttachmentType : uint32_t { Color = 0, Depth = 1 };

struct AttachmentInfo {
    VkImageLayout initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // during the subpass
    VkImageLayout final_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    AttachmentType type = AttachmentType::Color;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkAttachmentLoadOp load_op = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    VkClearValue clear_value{};  // given when the pass begins; a load ignores it
    VkAttachmentStoreOp store_op = VK_ATTACHMENT_STORE_OP_STORE;
};

struct RenderTarget {
    RenderTarget() = default;
    RenderTarget(std::shared_ptr<ImageBuffer> image, AttachmentInfo info) : image(std::move(image)), info(info) {}
    // The format is the image's own.
    RenderTarget(std::shared_ptr<ImageBuffer> image, VkImageLayout initial_layout, VkImageLayout layout,
                 VkImageLayout final_layout, AttachmentType type, VkAttachmentLoadOp load_op,
                 VkClearValue clear_value, VkAttachmentStoreOp store_op = VK_ATTACHMENT_STORE_OP_STORE);

    std::shared_ptr<ImageBuffer> image;
    AttachmentInfo info;
};

// The stages that use an image in a layout and the accesses they make there, as one side of a dependency.
struct LayoutUse {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};
// Before: the work that may have left the image in `layout` (its writes are made visible).
LayoutUse layoutProducer(VkImageLayout layout);
// After: the work that may use the image next in `layout` (it waits for the writes).
LayoutUse layoutConsumer(VkImageLayout layout);

// Everything vkCreateRenderPass is given, kept apart so that the pointers into it can be set in one place.
struct RenderPassDescription {
    std::vector<VkAttachmentDescription> attachments;
    std::vector<VkAttachmentReference> color_references;
    VkAttachmentReference depth_reference{};
    std::vector<VkSubpassDependency> dependencies;
};
// Attachment i gives dependencies 2i (into the pass) and 2i + 1 (out of it). Only the first depth
// attachment is referenced; a list without one references VK_ATTACHMENT_UNUSED.
RenderPassDescription describeRenderPass(const std::vector<AttachmentInfo>& attachments);

class RenderPass {
public:
    // The device is the calling thread's current context's; the pass keeps that context until it is gone.
    explicit RenderPass(const std::vector<AttachmentInfo>& attachments);
    explicit RenderPass(const std::vector<RenderTarget>& targets);
    ~RenderPass();
    RenderPass(const RenderPass&) = delete;
    RenderPass& operator=(const RenderPass&) = delete;

    VkRenderPass handle() const { return renderpass_; }
    const std::vector<AttachmentInfo>& attachments() const { return attachments_; }

private:
    void create();

    std::shared_ptr<Context> context_;
    std::vector<AttachmentInfo> attachments_;
    VkRenderPass renderpass_ = VK_NULL_HANDLE;
};

class Framebuffer {
public:
    // The views are attachments 0, 1, 2, ... in order.
    Framebuffer(const std::shared_ptr<Context>& context, VkRenderPass render_pass, uint32_t width, uint32_t height,
                const std::vector<VkImageView>& views, uint32_t layers);
    // The images' views in order; the size is the first image's (an empty list throws std::out_of_range).
    Framebuffer(const std::shared_ptr<Context>& context, VkRenderPass render_pass,
                const std::vector<std::shared_ptr<ImageBuffer>>& images, uint32_t layers);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    VkFramebuffer handle() const { return framebuffer_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    std::shared_ptr<Context> context_;
    VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace tvk
