/*
 * Creates images for four kinds of use and fills them on the GPU in one of three ways: a buffer
 * copy, a clear inside a small render pass, or a transfer clear. One table turns a format into a
 * clear value, or into a refusal, for both families of clears. The plain clears pass through
 * clear(), which picks its path from the image's usage flags and discards the old contents, while
 * the direct ones rely on the layout the caller names. Uploads are submitted and not waited for,
 * so their command buffers gather in `uploads_` until the destructor has seen the transfer queue
 * go idle.
 */
#include "gpu/tvk/attachments.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "gpu/tvk/context.h"
#include "gpu/tvk/formats.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/render_pass.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

// D32_SFLOAT is left out although it holds floats. clearValue() asks here first, and a colour
// value shares its storage with the depth, so a maximum clear would get kFloatMax as its depth
// instead of 1.0.
bool isFloatFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return true;
    default:
        return false;
    }
}

VkClearValue colorValue(float f) {
    VkClearValue v{};
    for (float& c : v.color.float32) c = f;
    return v;
}

// The stencil of 0 is only a filler: the clears below name the depth aspect alone.
VkClearValue depthValue(float depth) {
    VkClearValue v{};
    v.depthStencil = {depth, 0};
    return v;
}

// Wider than isDepth(), which knows just two of these formats. A format that passes here but not
// there has a stencil part or is X8_D24.
bool isDepthStencilFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_S8_UINT:
        return true;
    default:
        return false;
    }
}

// The clear values by format: the render-pass clears fill all four components and take only the plain depth
// formats; the direct clears fill the first component and take depth formats with stencil too. None for a
// format they refuse.
std::optional<VkClearValue> clearValue(VkFormat format, bool to_max, bool direct) {
    // Float formats leave before `components` is consulted, so they get four filled components on
    // the direct path as well.
    if (isFloatFormat(format)) return colorValue(to_max ? kFloatMax : 0.0f);
    VkClearValue v{};
    const int components = direct ? 1 : 4;
    switch (format) {
    case VK_FORMAT_R32_UINT:
        // For a zero clear the loop does not run and the zeros of `v{}` stand. The format has one
        // channel, so components past the first do not change the texel.
        for (int i = 0; to_max && i < components; ++i) v.color.uint32[i] = 0xFFFFFFFFu;
        return v;
    case VK_FORMAT_R32_SINT:
        for (int i = 0; to_max && i < components; ++i) v.color.int32[i] = std::numeric_limits<int32_t>::max();
        return v;
    case VK_FORMAT_R16_UINT:
        if (to_max) return std::nullopt;
        return v;
    // The maximum is 1.0 because core Vulkan wants depth clear values between 0 and 1.
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
        return depthValue(to_max ? 1.0f : 0.0f);
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        if (!direct) return std::nullopt;
        return depthValue(to_max ? 1.0f : 0.0f);
    // Accepted for one case only: clearToZeroDirect() gets depth 0, while clearToMaxDirect() and
    // both render-pass clears are refused.
    case VK_FORMAT_D24_UNORM_S8_UINT:
        if (!direct || to_max) return std::nullopt;
        return depthValue(0.0f);
    default:
        return std::nullopt;
    }
}

[[noreturn]] void refuse() { throw std::runtime_error("Unsupported image operation"); }

}  // namespace

Attachment::Attachment(const std::shared_ptr<Context>& context, const std::shared_ptr<StagedImageBuffer>& image)
    : context_(context), image_(image) {
    linear_.reset(new Sampler(context_, SamplerType::Linear));
    nearest_.reset(new Sampler(context_, SamplerType::Nearest));
}

// The wait has to happen in the destructor body: members are destroyed after it, so `image_` and
// `context_` are still held while a pending copy may be writing to the image.
Attachment::~Attachment() { releaseUploads(); }

void Attachment::releaseUploads() noexcept {
    // Spares an attachment that never uploaded the wait for the whole queue, which would include
    // other users' work.
    if (uploads_.empty()) return;
    try {
        const Device& device = context_->device();
        // Must be the queue type upload() records for, since command buffers go back to the pool
        // they were allocated from.
        Queue& queue = device.queue(Queue::Type::Transfer);
        // A command buffer is freed only once it can no longer be pending.
        VK_TRACE(VKF.vkQueueWaitIdle(queue));
        VK_TRACE(VKF.vkFreeCommandBuffers(device, queue.commandPool(), uint32_t(uploads_.size()), uploads_.data()));
    } catch (...) {
        // Without a device set there is nothing left to give back to.
    }
    uploads_.clear();
}

bool Attachment::isDepth() const { return format() == VK_FORMAT_D16_UNORM || format() == VK_FORMAT_D32_SFLOAT; }

VkSampler Attachment::sampler(SamplerType type) const {
    switch (type) {
    case SamplerType::Linear: return linear_->handle();
    case SamplerType::Nearest: return nearest_->handle();
    default: throw std::logic_error("unsupported sampler type");
    }
}

VkDeviceSize Attachment::memorySize() const { return image_->image()->memoryRequirementSize(); }

void Attachment::transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags dst_access) {
    image_->transitionLayout(old_layout, new_layout, dst_access);
}

void Attachment::upload(const HostBuffer& buffer, VkExtent2D extent, VkSemaphore& signal) {
    // The copy names the colour aspect.
    if (isDepthStencilFormat(format())) refuse();
    // The copy starts at texel (0, 0), so comparing the extent with the image size is enough.
    // Vulkan does not allow an empty copy extent.
    if (extent.width == 0 || extent.height == 0 || extent.width > width() || extent.height > height())
        throw std::runtime_error("Upload extent does not fit the image");
    // Widened before multiplying: 16384 x 16384 texels of 16 bytes make 2^32, which would wrap to
    // 0 in 32 bits and pass the check for any buffer.
    const uint64_t bytes = uint64_t(extent.width) * extent.height * layers() * bytesPerPixel(format());
    if (bytes > buffer.size()) throw std::runtime_error("Host buffer is too small for the upload");

    const VkCommandBuffer command_buffer = beginCommandBuffer(*context_, Queue::Type::Transfer);
    // Stored before anything is recorded, so that if a later step throws, the command buffer is
    // still freed by releaseUploads().
    uploads_.push_back(command_buffer);
    // Starting from UNDEFINED makes the previous layout irrelevant but gives up the old contents.
    // After an upload smaller than the image, texels outside the extent hold nothing to rely on.
    recordLayoutBarrier(command_buffer, imageHandle(), {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers()},
                        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    // Counted in texels, not bytes. With a 64 x 32 extent, layer 1 is read from texel 2048 of the
    // buffer.
    region.bufferRowLength = extent.width;
    region.bufferImageHeight = extent.height;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers()};
    region.imageExtent = {extent.width, extent.height, 1};
    VK_CHECK(VKF.vkCmdCopyBufferToImage(command_buffer, buffer.handle(), imageHandle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region));
    VK_CHECK(VKF.vkEndCommandBuffer(command_buffer));
    // The wait list is empty, so nothing here orders the copy after work on another queue that
    // still uses the image; the caller has to see to that.
    context_->device().queue(Queue::Type::Transfer).submit({SubmitBatch(command_buffer, WaitList(), signal)});
}

void Attachment::clear(VkClearValue value, VkImageLayout layout) {
    const bool depth = isDepth();
    // Without this a format such as D24_UNORM_S8_UINT, for which `depth` is false, would be
    // treated as colour below.
    if (!depth && isDepthStencilFormat(format())) refuse();
    const VkImageUsageFlags usage = image_->image()->usage();
    const VkImageUsageFlags attachment_usage =
        depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if ((usage & attachment_usage) == 0) {
        // An image that cannot be a framebuffer attachment (a texture) is cleared by a transfer command.
        const VkImageSubresourceRange range{depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                                  : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                                            0, 1, 0, layers()};
        runOneShot(*context_, Queue::Type::General, [&](VkCommandBuffer command_buffer) {
            recordLayoutBarrier(command_buffer, imageHandle(), range, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            if (depth)
                VK_CHECK(VKF.vkCmdClearDepthStencilImage(command_buffer, imageHandle(),
                                                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value.depthStencil, 1,
                                                         &range));
            else
                VK_CHECK(VKF.vkCmdClearColorImage(command_buffer, imageHandle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                  &value.color, 1, &range));
            // Skipped when the caller wants the layout the clear already left the image in.
            if (layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)
                recordLayoutBarrier(command_buffer, imageHandle(), range, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
        });
        return;
    }

    AttachmentInfo info;
    // UNDEFINED and the DONT_CARE load drop the old texels, which is fine because the rectangle
    // below covers the whole image.
    info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    info.layout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The render pass makes this transition itself when it ends, so this path records no barrier.
    info.final_layout = layout;
    info.type = depth ? AttachmentType::Depth : AttachmentType::Color;
    info.format = format();
    info.load_op = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    info.store_op = VK_ATTACHMENT_STORE_OP_STORE;
    // The render pass and framebuffer are locals used by the recorded commands. They may be
    // destroyed on return only because runOneShot() waits for the device.
    RenderPass render_pass({info});
    Framebuffer framebuffer(context_, render_pass.handle(), width(), height(), {view()}, layers());
    runOneShot(*context_, Queue::Type::General, [&](VkCommandBuffer command_buffer) {
        VkRenderPassBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = render_pass.handle();
        begin.framebuffer = framebuffer.handle();
        begin.renderArea = {{0, 0}, {framebuffer.width(), framebuffer.height()}};
        VK_CHECK(VKF.vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE));
        VkClearAttachment clear_attachment{};
        clear_attachment.aspectMask = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        clear_attachment.colorAttachment = 0;
        clear_attachment.clearValue = value;
        VkClearRect rect{};
        rect.rect = {{0, 0}, {width(), height()}};
        rect.baseArrayLayer = 0;
        // Reaches past layer 0 only because the framebuffer was created with the same layer count;
        // the two must stay equal.
        rect.layerCount = layers();
        VK_CHECK(VKF.vkCmdClearAttachments(command_buffer, 1, &clear_attachment, 1, &rect));
        VK_CHECK(VKF.vkCmdEndRenderPass(command_buffer));
    });
}

// The value is looked up before any GPU work, so a refused format leaves the image untouched.
// R32_UINT to maximum, for instance, yields four components of 0xFFFFFFFF, while an 8-bit UNORM
// colour format has no entry and throws.
void Attachment::clearFromTable(bool to_max, VkImageLayout layout) {
    const auto value = clearValue(format(), to_max, false);
    if (!value) {
        std::cout << "Image type " << formatName(format()) << "\n" << std::flush;
        refuse();
    }
    clear(*value, layout);
}

void Attachment::clearToMax(VkImageLayout layout) { clearFromTable(true, layout); }

void Attachment::clearToZero(VkImageLayout layout) { clearFromTable(false, layout); }

// Records no barrier: the image must already be in `layout`, and Vulkan requires it to have
// TRANSFER_DST usage. `value` must have been filled through the member that matches the format,
// depthStencil or color, as clearValue() does.
void Attachment::clearDirect(const VkClearValue& value, VkImageLayout layout) {
    // The wide test is needed because the direct table also accepts formats with stencil. Only the
    // depth aspect is named, so their stencil keeps its contents.
    const bool depth = isDepthStencilFormat(format());
    const VkImageSubresourceRange range{depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                              : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                                        0, 1, 0, layers()};
    runOneShot(*context_, Queue::Type::General, [&](VkCommandBuffer command_buffer) {
        if (depth)
            VK_CHECK(VKF.vkCmdClearDepthStencilImage(command_buffer, imageHandle(), layout, &value.depthStencil, 1,
                                                     &range));
        else
            VK_CHECK(VKF.vkCmdClearColorImage(command_buffer, imageHandle(), layout, &value.color, 1, &range));
    });
}

// Refuses R16_UINT and D24_UNORM_S8_UINT, which clearToZeroDirect() accepts.
void Attachment::clearToMaxDirect(VkImageLayout layout) {
    const auto value = clearValue(format(), true, true);
    if (!value) refuse();
    clearDirect(*value, layout);
}

void Attachment::clearToZeroDirect(VkImageLayout layout) {
    const auto value = clearValue(format(), false, true);
    if (!value) {
        std::cout << "Format " << formatName(format()) << "\n" << std::flush;
        refuse();
    }
    clearDirect(*value, layout);
}

// The device has the last word on the format, so read format() afterwards rather than assuming
// `preferred_format`.
DepthAttachment::DepthAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height,
                                 int32_t layers, VkFormat preferred_format)
    : Attachment(context, std::make_shared<StagedImageBuffer>(
                              context, width, height, layers, context->device().depthFormat(preferred_format),
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                              VK_IMAGE_ASPECT_DEPTH_BIT)) {}

// The one kind that asks for STORAGE usage, so shaders can write to it as a storage image. The
// given format has to support all the usages listed.
NonStandartColorAttachment::NonStandartColorAttachment(const std::shared_ptr<Context>& context, uint32_t width,
                                                       uint32_t height, int32_t layers, VkFormat format)
    : Attachment(context, std::make_shared<StagedImageBuffer>(
                              context, width, height, layers, format,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                  VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT)) {}

// Asks for no COLOR_ATTACHMENT usage, which is what sends clear() down its transfer branch;
// TRANSFER_DST serves both that and upload().
TextureAttachment::TextureAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height,
                                     int32_t layers, VkFormat format)
    : Attachment(context, std::make_shared<StagedImageBuffer>(
                              context, width, height, layers, format,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT)) {}

// Asks for no TRANSFER_DST usage, so this kind is meant to be filled by rendering, and clear()
// reaches it through the render pass.
ColorAttachment::ColorAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height)
    : Attachment(context, std::make_shared<StagedImageBuffer>(
                              context, width, height, 1, VK_FORMAT_R32G32B32A32_SFLOAT,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT)) {}

}  // namespace tvk
