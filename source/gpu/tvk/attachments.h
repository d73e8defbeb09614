#pragma once

// The images the mosaic and blending stages render into and sample: a staged image with a linear and a
// nearest sampler, in three kinds (depth, non-standard colour, texture; a plain colour kind besides). Uploads
// from host buffers run on the transfer queue without waiting; clears run on the general queue and wait.

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/tvk/sampler.h"
#include "gpu/tvk/staged_image.h"

namespace tvk {

class Context;
class HostBuffer;

class Attachment {
public:
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    uint32_t width() const { return image_->width(); }
    uint32_t height() const { return image_->height(); }
    VkFormat format() const { return image_->format(); }
    VkImageView view() const { return image_->view(); }
    VkImage imageHandle() const { return image_->handle(); }
    uint32_t layers() const { return image_->layers(); }
    const std::shared_ptr<StagedImageBuffer>& stagedImage() const { return image_; }
    const std::shared_ptr<Context>& context() const { return context_; }
    // D16_UNORM and D32_SFLOAT only: depth formats with a stencil part are not cleared as depth.
    bool isDepth() const;
    // std::logic_error "unsupported sampler type" for anything but Linear and Nearest.
    VkSampler sampler(SamplerType type) const;
    VkDeviceSize memorySize() const;

    // Blocks until the device has executed the barrier.
    void transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags dst_access);

    // Copies tightly packed texels (rows of extent.width, extent.height rows per layer, the layers one after
    // another) from the start of `buffer` into every layer and returns once submitted; `signal`, unless null,
    // is signalled when the copy has executed, and the image is then in TRANSFER_DST_OPTIMAL. The caller keeps
    // the buffer alive until then. A buffer too short for the extent, or an extent past the image, is refused
    // before anything is recorded; depth images are refused ("Unsupported image operation").
    void upload(const HostBuffer& buffer, VkExtent2D extent, VkSemaphore& signal);
    // Every texel of every layer set to `value`, the image left in `layout`; waits for the device.
    void clear(VkClearValue value, VkImageLayout layout);
    // "Unsupported image operation" (after an "Image type <format>" line) for formats without such a value.
    void clearToMax(VkImageLayout layout);
    void clearToZero(VkImageLayout layout);
    // The same values cleared with a transfer command, the image staying in `layout` (TRANSFER_DST_OPTIMAL or
    // GENERAL).
    void clearToMaxDirect(VkImageLayout layout);
    void clearToZeroDirect(VkImageLayout layout);

protected:
    Attachment(const std::shared_ptr<Context>& context, const std::shared_ptr<StagedImageBuffer>& image);

private:
    void clearFromTable(bool to_max, VkImageLayout layout);
    void clearDirect(const VkClearValue& value, VkImageLayout layout);
    void releaseUploads() noexcept;

    std::shared_ptr<Context> context_;
    std::shared_ptr<StagedImageBuffer> image_;
    std::shared_ptr<Sampler> linear_;
    std::shared_ptr<Sampler> nearest_;
    // Command buffers of submitted uploads, freed once the transfer queue is idle.
    std::vector<VkCommandBuffer> uploads_;
};

class DepthAttachment : public Attachment {
public:
    // The device's depth format for `preferred_format` (0: the first supported of its list).
    DepthAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height, int32_t layers,
                    VkFormat preferred_format);
};

class NonStandartColorAttachment : public Attachment {
public:
    NonStandartColorAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height,
                               int32_t layers, VkFormat format);
};

class TextureAttachment : public Attachment {
public:
    TextureAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height, int32_t layers,
                      VkFormat format);
};

class ColorAttachment : public Attachment {
public:
    ColorAttachment(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height);
};

}  // namespace tvk
