#pragma once

// An image with an optional staging host buffer, and the recorded copies between the two. The staged image
// is what every attachment holds; the staging and its transfers serve one-off uploads and read-backs of the
// first layer, waited for on the transfer queue.

#include <cstdint>
#include <memory>

#include "gpu/tvk/image_buffer.h"

namespace tvk {

class Context;
class HostBuffer;
class ImageStaging;

class StagedImageBuffer {
public:
    // `usage` gains VK_IMAGE_USAGE_TRANSFER_SRC_BIT and VK_IMAGE_USAGE_TRANSFER_DST_BIT.
    StagedImageBuffer(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height, int32_t layers,
                      VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect);
    ~StagedImageBuffer();
    StagedImageBuffer(const StagedImageBuffer&) = delete;
    StagedImageBuffer& operator=(const StagedImageBuffer&) = delete;

    uint32_t width() const { return image_->width(); }
    uint32_t height() const { return image_->height(); }
    VkFormat format() const { return image_->format(); }
    VkImageView view() const { return image_->view(); }
    VkImage handle() const { return image_->imageHandle(); }
    uint32_t layers() const { return image_->layers(); }
    const std::shared_ptr<ImageBuffer>& image() const { return image_; }
    void transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags dst_access) {
        image_->transitionLayout(old_layout, new_layout, dst_access);
    }
    // Makes (or replaces) the staging of this image.
    ImageStaging& staging();

private:
    std::shared_ptr<Context> context_;
    std::shared_ptr<ImageBuffer> image_;
    std::unique_ptr<ImageStaging> staging_;
};

// A copy between a host buffer and the first layer of an image, recorded once at construction with a
// barrier before it (and, for a download, one after it) and submitted as often as asked.
class ImageTransfer {
public:
    struct CreateInfo {
        std::shared_ptr<Context> context;
        VkImageLayout layout_in = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImageLayout layout_out = VK_IMAGE_LAYOUT_GENERAL;
        VkAccessFlags access_in = 0;
        VkAccessFlags access_out = 0;
        VkPipelineStageFlags pipeline_in = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        VkPipelineStageFlags pipeline_out = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
        std::shared_ptr<ImageBuffer> image;
        std::shared_ptr<HostBuffer> staging_buffer;
        bool download = false;
    };

    // "Host buffer is too small for the image transfer" when the first layer does not fit the buffer,
    // before anything is recorded.
    explicit ImageTransfer(const CreateInfo& create_info);
    ~ImageTransfer();
    ImageTransfer(const ImageTransfer&) = delete;
    ImageTransfer& operator=(const ImageTransfer&) = delete;

    // Submits the recorded copy on the transfer queue and waits for it.
    void submit();

private:
    void record(VkCommandBuffer& command_buffer);

    VkCommandBuffer upload_ = VK_NULL_HANDLE;
    VkCommandBuffer download_ = VK_NULL_HANDLE;
    CreateInfo create_info_;
};

// A host buffer sized for four 32-bit channels of every texel of an image, and the transfer made with it.
class ImageStaging {
public:
    ImageStaging(const std::shared_ptr<Context>& context, const std::shared_ptr<ImageBuffer>* image);
    ~ImageStaging();

    const std::shared_ptr<HostBuffer>& buffer() const { return staging_buffer_; }
    // Records the copy from the image in `layout_in` (download) or into it (upload); replaces the last one.
    ImageTransfer& transfer(bool download, VkImageLayout layout_in, VkAccessFlags access_in,
                            VkPipelineStageFlags pipeline_in, VkImageLayout layout_out = VK_IMAGE_LAYOUT_GENERAL,
                            VkAccessFlags access_out = 0,
                            VkPipelineStageFlags pipeline_out = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);

private:
    std::shared_ptr<HostBuffer> staging_buffer_;
    std::unique_ptr<ImageTransfer> transfer_;
    std::shared_ptr<Context> context_;
    const std::shared_ptr<ImageBuffer>* image_;
};

}  // namespace tvk
