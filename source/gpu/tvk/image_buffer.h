#pragma once

// One two-dimensional Vulkan image of the texturing engine (optionally an array), its memory and one view
// over all of it; the engine's bytes-per-pixel and channel tables; and the one-shot command buffers with
// which images are transitioned, copied and cleared. The image keeps no record of its layout: every
// operation is told the old and new layout by its caller.

#include <cstdint>
#include <functional>
#include <memory>

#include "gpu/tvk/queue.h"
#include "gpu/tvk2_allocator.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Context;

// Bytes per texel (BC6H counts as one byte per texel: a 16-byte block of 4x4); "Unsupported image type"
// for a format outside the table.
uint32_t bytesPerPixel(VkFormat format);
// "Unsupported image format" for a format outside the table.
uint32_t channelCount(VkFormat format);
// The aspects a layout transition of an image of `format` must name (depth and stencil together).
VkImageAspectFlags barrierAspect(VkFormat format, VkImageAspectFlags aspect);

// An image barrier from `old_layout` to `new_layout` that waits for the work behind the old layout and makes
// its writes visible to the users of the new one (and to `extra_access`), recorded with the matching stages.
void recordLayoutBarrier(VkCommandBuffer command_buffer, VkImage image, VkImageSubresourceRange range,
                         VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags extra_access = 0);

// A primary command buffer from the pool of `queue_type`, begun for one recording; the caller frees it.
VkCommandBuffer beginCommandBuffer(const Context& context, Queue::Type queue_type);

// Allocates a primary command buffer from the pool of `queue_type`, records `record` into it, submits it and
// waits (at most defines::global_timelimit); the command buffer is freed on every path.
void runOneShot(const Context& context, Queue::Type queue_type, const std::function<void(VkCommandBuffer)>& record);

class ImageBuffer {
public:
    // layers -1: a plain image with a 2-D view; n >= 1: an array of n layers with a 2-D array view.
    // "Failed to initialize empty image" for a zero width, height, layer count or format, "Image exceeds the
    // device's limits" past the device's largest 2-D image, both before any Vulkan call.
    ImageBuffer(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height, int32_t layers,
                VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect);
    virtual ~ImageBuffer();
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    VkImage imageHandle() const { return image_; }
    VkImageView view() const { return view_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    VkFormat format() const { return format_; }
    VkImageAspectFlags aspect() const { return aspect_; }
    VkImageUsageFlags usage() const { return usage_; }
    uint32_t layers() const { return layers_ == -1 ? 1u : uint32_t(layers_); }
    // -1 for a plain image.
    int32_t layerValue() const { return layers_; }
    const std::shared_ptr<Context>& context() const { return context_; }
    VkDeviceSize memoryRequirementSize() const;

    // Blocks until the device has executed the barrier (general queue).
    void transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags dst_access);

private:
    void release() noexcept;

    std::shared_ptr<Context> context_;
    VmaAllocation allocation_ = nullptr;
    VkImage image_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    uint32_t width_;
    uint32_t height_;
    int32_t layers_;
    VkFormat format_;
    VkImageUsageFlags usage_;
    VkImageAspectFlags aspect_;
};

}  // namespace tvk
