/*
 * Creates an image that can be copied to and from host memory, and records and submits those
 * copies. StagedImageBuffer::staging makes an ImageStaging with a host buffer; its transfer method
 * makes an ImageTransfer, whose constructor records the commands and whose submit runs them. For
 * an upload the host buffer is filled before submit, for a download it is read afterwards. Each
 * level replaces its previous child, so a reference from an earlier staging or transfer call
 * dangles after the next one.
 */
#include "gpu/tvk/staged_image.h"

#include <stdexcept>

#include "gpu/tvk/context.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

StagedImageBuffer::StagedImageBuffer(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height,
                                     int32_t layers, VkFormat format, VkImageUsageFlags usage,
                                     VkImageAspectFlags aspect)
    : context_(context),
      image_(new ImageBuffer(context, width, height, layers, format,
                             usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, aspect)) {}

// The staging goes first because it holds the address of `image_`.
StagedImageBuffer::~StagedImageBuffer() { staging_.reset(); }

ImageStaging& StagedImageBuffer::staging() {
    // The new staging is complete before the old one is released, so both host buffers exist for a
    // moment. The address of `image_` stays good because this class cannot be copied or moved.
    staging_ = std::make_unique<ImageStaging>(context_, &image_);
    return *staging_;
}

ImageStaging::ImageStaging(const std::shared_ptr<Context>& context, const std::shared_ptr<ImageBuffer>* image)
    : context_(context), image_(image) {
    // In 64 bits: a large image's four float channels pass 4 GiB.
    const uint64_t size = uint64_t((*image)->width()) * (*image)->height() * 16;
    staging_buffer_ = std::make_shared<HostBuffer>(context_, size,
                                                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
}

ImageStaging::~ImageStaging() {
    // Dropping this reference first does no harm: the transfer keeps its own in its create info
    // and uses it to free its command buffer.
    context_.reset();
    transfer_.reset();
    staging_buffer_.reset();
}

ImageTransfer& ImageStaging::transfer(bool download, VkImageLayout layout_in, VkAccessFlags access_in,
                                      VkPipelineStageFlags pipeline_in, VkImageLayout layout_out,
                                      VkAccessFlags access_out, VkPipelineStageFlags pipeline_out) {
    ImageTransfer::CreateInfo info;
    info.context = context_;
    info.layout_in = layout_in;
    info.layout_out = layout_out;
    info.access_in = access_in;
    info.access_out = access_out;
    info.pipeline_in = pipeline_in;
    info.pipeline_out = pipeline_out;
    info.image = *image_;
    info.staging_buffer = staging_buffer_;
    info.download = download;
    // Frees the old command buffer before the new one is recorded. If the new transfer throws,
    // `transfer_` stays empty.
    transfer_.reset();
    transfer_ = std::make_unique<ImageTransfer>(info);
    return *transfer_;
}

ImageTransfer::ImageTransfer(const CreateInfo& create_info) : create_info_(create_info) {
    const ImageBuffer& image = *create_info_.image;
    // A 1920 x 1080 image of 4-byte texels needs 8,294,400 bytes, while ImageStaging reserves
    // 33,177,600; formats of up to 16 bytes per texel fit.
    const uint64_t bytes = uint64_t(image.width()) * image.height() * bytesPerPixel(image.format());
    if (bytes > create_info_.staging_buffer->size())
        throw std::runtime_error("Host buffer is too small for the image transfer");
    // One direction is recorded per object, and the other handle stays null. The destructor and
    // submit depend on this.
    VkCommandBuffer& command_buffer = create_info_.download ? download_ : upload_;
    try {
        record(command_buffer);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        if (command_buffer != VK_NULL_HANDLE) {
            const Device& device = create_info_.context->device();
            VK_TRACE(VKF.vkFreeCommandBuffers(device, device.queue(Queue::Type::Transfer).commandPool(), 1,
                                              &command_buffer));
        }
        throw;
    }
}

ImageTransfer::~ImageTransfer() {
    try {
        const Device& device = create_info_.context->device();
        const VkCommandPool pool = device.queue(Queue::Type::Transfer).commandPool();
        for (VkCommandBuffer* command_buffer : {&upload_, &download_})
            if (*command_buffer != VK_NULL_HANDLE) VK_TRACE(VKF.vkFreeCommandBuffers(device, pool, 1, command_buffer));
    } catch (...) {
        // Without a device set there is nothing left to give back to.
    }
}

void ImageTransfer::record(VkCommandBuffer& command_buffer) {
    // Stored through the reference at once, so that the constructor can free the buffer if a later
    // step throws.
    command_buffer = beginCommandBuffer(*create_info_.context, Queue::Type::Transfer);
    const ImageBuffer& image = *create_info_.image;
    // The barrier's aspect is worked out separately from the copy's: Vulkan can require a barrier
    // on a combined depth-stencil image to cover both aspects, while a buffer copy names just one.
    const VkImageSubresourceRange range{barrierAspect(image.format(), image.aspect()), 0, 1, 0, 1};
    const bool download = create_info_.download;
    const VkImageLayout transfer_layout =
        download ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = create_info_.access_in;
    barrier.dstAccessMask = download ? VK_ACCESS_TRANSFER_READ_BIT : VK_ACCESS_TRANSFER_WRITE_BIT;
    // VK_IMAGE_LAYOUT_UNDEFINED lets the driver discard the old texels. An upload can accept that
    // because it rewrites the whole first layer; a download must name the real layout.
    barrier.oldLayout = create_info_.layout_in;
    barrier.newLayout = transfer_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.imageHandle();
    barrier.subresourceRange = range;
    VK_CHECK(VKF.vkCmdPipelineBarrier(command_buffer, create_info_.pipeline_in, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                                      nullptr, 0, nullptr, 1, &barrier));

    // Row length and image height stay 0, which means tightly packed rows, as the size check in
    // the constructor assumes.
    VkBufferImageCopy region{};
    region.imageSubresource = {image.aspect(), 0, 0, 1};
    region.imageExtent = {image.width(), image.height(), 1};
    const VkBuffer buffer = create_info_.staging_buffer->handle();
    if (download) {
        VK_CHECK(VKF.vkCmdCopyImageToBuffer(command_buffer, image.imageHandle(), transfer_layout, buffer, 1, &region));
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.dstAccessMask = create_info_.access_out;
        // The second barrier takes the image from the transfer layout to the one the caller asked
        // for, and makes later stages wait for the copy.
        barrier.oldLayout = transfer_layout;
        barrier.newLayout = create_info_.layout_out;
        VK_CHECK(VKF.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, create_info_.pipeline_out, 0,
                                          0, nullptr, 0, nullptr, 1, &barrier));
    } else {
        // No barrier follows, so an upload leaves the image in TRANSFER_DST_OPTIMAL and the `_out`
        // values are not used. The next user has to transition from that layout.
        VK_CHECK(VKF.vkCmdCopyBufferToImage(command_buffer, buffer, image.imageHandle(), transfer_layout, 1, &region));
    }
    VK_CHECK(VKF.vkEndCommandBuffer(command_buffer));
}

// The recorded barrier starts from `layout_in`, so before a repeated submit the image must be in
// that layout again, unless it is UNDEFINED.
void ImageTransfer::submit() {
    const VkCommandBuffer command_buffer = create_info_.download ? download_ : upload_;
    create_info_.context->device().queue(Queue::Type::Transfer).submitAndWait(
        SubmitBatch(command_buffer, WaitList(), VK_NULL_HANDLE));
}

}  // namespace tvk
