/*
 * Turns finished texture pages on the GPU into BC6H layers by a round trip through host memory.
 * compressTexturePages checks the shapes, then runs downloadPages, compressPageData and
 * uploadPages in that order, passing one PageData from step to step. Download and upload each
 * record a command buffer through TransferCommands and wait for it, so staging buffers are read or
 * dropped only once the GPU is done with them. In between, repack spreads the channels over half
 * RGBA sub-pages and compressSubPage encodes each one in parallel bands.
 */
#include "gpu/tvk/bc6h_pages.h"

#include <omp.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "gpu/tvk/bc6h.h"
#include "gpu/tvk/device.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/multichannel_attachment.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

// Channel c goes to sub-page c / 3, as half number c % 3 of each 8-byte texel, so the last of four
// channels lands in the red of sub-page 1. Halves that no channel fills keep the initial 0, as
// does alpha, which the encoder ignores.
template <class Value, class Convert>
std::vector<std::vector<uint8_t>> repack(const Value* values, uint32_t width, uint32_t height, uint32_t channels,
                                         Convert&& convert) {
    const size_t texels = size_t(width) * height;
    std::vector<std::vector<uint8_t>> sub_pages((channels + 2) / 3, std::vector<uint8_t>(8 * texels, 0));
    // The step follows the source texel, not the channel count: with three channels it is 4 and
    // the fourth value of each texel is skipped.
    const size_t stride = channels <= 2 ? 2 : 4;
    for (uint32_t c = 0; c < channels; ++c) {
        uint8_t* target = sub_pages[c / 3].data() + 2 * (c % 3);
        for (size_t t = 0; t < texels; ++t) {
            const uint16_t h = convert(values[t * stride + c]);
            std::memcpy(target + 8 * t, &h, 2);
        }
    }
    return sub_pages;
}

// A one-off primary command buffer of the transfer queue, submitted alone and waited for; it is given back
// on every path.
class TransferCommands {
public:
    explicit TransferCommands(const std::shared_ptr<Context>& context)
        : context_(context), queue_(context->device().queue(Queue::Type::Transfer)) {
        VkCommandBufferAllocateInfo alloc_info{};
        alloc_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc_info.commandPool = queue_.commandPool();
        alloc_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc_info.commandBufferCount = 1;
        VK_CHECK(VKF.vkAllocateCommandBuffers(context->device(), &alloc_info, &copy_buffer_));
        VkCommandBufferBeginInfo begin_info{};
        begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        try {
            VK_CHECK(VKF.vkBeginCommandBuffer(copy_buffer_, &begin_info));
        } catch (...) {
            // The destructor does not run when the constructor throws, so the buffer allocated
            // above has to be given back here.
            release();
            throw;
        }
    }
    ~TransferCommands() { release(); }
    TransferCommands(const TransferCommands&) = delete;
    TransferCommands& operator=(const TransferCommands&) = delete;

    VkCommandBuffer buffer() const { return copy_buffer_; }
    // Ends the recording, so commands must all be recorded before this call. The wait is needed
    // because Vulkan forbids freeing a command buffer that is still pending, and the destructor
    // may run right after.
    void submitAndWait() {
        VK_CHECK(VKF.vkEndCommandBuffer(copy_buffer_));
        queue_.submitAndWait(SubmitBatch(copy_buffer_, WaitList(), VkSemaphore(VK_NULL_HANDLE)));
    }

private:
    void release() noexcept {
        if (copy_buffer_ != VK_NULL_HANDLE)
            VKF.vkFreeCommandBuffers(context_->device(), queue_.commandPool(), 1, &copy_buffer_);
        // A null handle turns a later call into a no-op.
        copy_buffer_ = VK_NULL_HANDLE;
    }
    // Keeps the device alive until the destructor has freed the command buffer.
    std::shared_ptr<Context> context_;
    Queue& queue_;
    VkCommandBuffer copy_buffer_ = VK_NULL_HANDLE;
};

// Covers mip level 0 and layers 0 to layers - 1 of a colour image. With the queue families
// ignored, the barrier changes layout and orders access but transfers no queue ownership.
VkImageMemoryBarrier layerBarrier(VkImage image, uint32_t layers, VkImageLayout from, VkImageLayout to,
                                  VkAccessFlags src_access, VkAccessFlags dst_access) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    return barrier;
}

// The zeroed offset, row length and image height mean that the layer starts at byte 0 of its
// buffer with tightly packed rows. The extent counts texels for block-compressed images too, so
// one region form serves both copy directions.
VkBufferImageCopy layerRegion(uint32_t layer, uint32_t width, uint32_t height) {
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    region.imageExtent = {width, height, 1};
    return region;
}

// Writes to the pages by shaders and render passes are waited for; those are what the pages come from.
constexpr VkAccessFlags kPageWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;

}  // namespace

// Values beyond the half range become infinity, for example 70000, and the encoder then stores the
// largest half.
std::vector<std::vector<uint8_t>> repackFloatPage(const float* values, uint32_t width, uint32_t height,
                                                  uint32_t channels) {
    return repack(values, width, height, channels, [](float v) { return bc6h::floatToHalf(v); });
}

// The values are halves already and pass through bit for bit.
std::vector<std::vector<uint8_t>> repackHalfPage(const uint16_t* values, uint32_t width, uint32_t height,
                                                 uint32_t channels) {
    return repack(values, width, height, channels, [](uint16_t v) { return v; });
}

// Reads four floats per texel whatever the channel count, so the buffer must hold 16 bytes per
// texel, as downloadPages allocates. With one or two channels, repack uses only the first half of
// what is read.
std::vector<std::vector<uint8_t>> repackFloatPage(HostBuffer& buffer, uint32_t width, uint32_t height,
                                                  uint32_t channels) {
    std::vector<float> values(size_t(4) * width * height);
    buffer.read(values.data(), values.size() * sizeof(float));
    return repackFloatPage(values.data(), width, height, channels);
}

std::vector<std::vector<uint8_t>> repackHalfPage(HostBuffer& buffer, uint32_t width, uint32_t height,
                                                 uint32_t channels) {
    std::vector<uint16_t> values(size_t(4) * width * height);
    buffer.read(values.data(), values.size() * sizeof(uint16_t));
    return repackHalfPage(values.data(), width, height, channels);
}

// Splits the page at k * page_size / count texel rows, rounded down to whole block rows. Each band
// ends where the next begins, so no row is lost or encoded twice. A page of 132 has 33 block rows
// in 32 bands: band 0 is [0, 1) and band 31 is [31, 33), taking the extra row. Below 128 every
// block row is its own band.
std::vector<std::pair<uint32_t, uint32_t>> compressionBands(uint32_t page_size) {
    const uint32_t block_rows = page_size / 4;
    const uint32_t count = page_size >= 128 ? 32 : block_rows;
    std::vector<std::pair<uint32_t, uint32_t>> bands;
    for (uint32_t k = 0; k < count; ++k) {
        // The product is formed in 64 bits so that it cannot wrap for large pages.
        const uint32_t first = uint32_t(uint64_t(k) * page_size / count) / 4;
        const uint32_t end = std::min(block_rows, uint32_t(uint64_t(k + 1) * page_size / count) / 4);
        bands.emplace_back(first, end);
    }
    return bands;
}

std::vector<uint8_t> compressSubPage(const std::vector<uint8_t>& input, uint32_t page_size) {
    // Sixteen texels of 8 bytes become one 16-byte block, hence an eighth of the input size.
    std::vector<uint8_t> output(input.size() / 8, 0);
    if (output.empty()) return output;
    // Checked before the parallel loop, since an exception may not leave an OpenMP region and the
    // band offsets below rely on these sizes.
    if (page_size % 4 != 0 || input.size() != size_t(8) * page_size * page_size)
        throw std::runtime_error("Texture page of " + std::to_string(input.size()) + " bytes is not a page of " +
                                 std::to_string(page_size));
    const auto bands = compressionBands(page_size);
    const size_t row_bytes = size_t(8) * page_size;
#pragma omp parallel for schedule(static)
    // Threads share the output without locks because their bands cover separate block rows.
    for (int64_t k = 0; k < int64_t(bands.size()); ++k) {
        const auto [first, end] = bands[size_t(k)];
        if (end <= first) continue;
        // A block row is 4 * row_bytes of input and page_size / 4 blocks of 16 bytes, so 4 *
        // page_size, of output. For page_size 256, band 1 starts at block row 2: input byte 4 * 2
        // * 2048 = 16384, output byte 4 * 2 * 256 = 2048.
        bc6h::encodeSurface(input.data() + size_t(4) * first * row_bytes, page_size, 4 * (end - first),
                            uint32_t(row_bytes), output.data() + size_t(4) * first * page_size);
    }
    return output;
}

// Sub-pages are taken one after another, as the threads work inside compressSubPage. Each result
// replaces its input.
void compressPageData(PageData& pages, uint32_t page_size) {
    for (auto& page : pages)
        for (auto& sub_page : page) sub_page = compressSubPage(sub_page, page_size);
}

void copyLayersToHost(const std::shared_ptr<Context>& context, const TexturePageImages& source,
                      const std::vector<std::shared_ptr<HostBuffer>>& buffers) {
    const VkImage image = source.images.at(0);
    TransferCommands commands(context);
    // The old layout must be the one the image is really in, or its contents may be lost in the
    // transition.
    const VkImageMemoryBarrier to_source =
        layerBarrier(image, source.layers, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kPageWrites,
                     VK_ACCESS_TRANSFER_READ_BIT);
    VK_CHECK(VKF.vkCmdPipelineBarrier(commands.buffer(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_source));
    for (uint32_t layer = 0; layer < source.layers; ++layer) {
        const VkBufferImageCopy region = layerRegion(layer, source.width, source.height);
        VK_CHECK(VKF.vkCmdCopyImageToBuffer(commands.buffer(), image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                            buffers.at(layer)->handle(), 1, &region));
    }
    // Back to the resting layout of storage images, and the copies made visible to the host.
    const VkImageMemoryBarrier to_general =
        layerBarrier(image, source.layers, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, 0,
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    // Waiting for the submission alone does not make device writes visible to host reads; this
    // barrier does. The image barrier above needs no source access, because the copy only reads
    // the image.
    VkMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VK_CHECK(VKF.vkCmdPipelineBarrier(commands.buffer(), VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host,
                                      0, nullptr, 1, &to_general));
    commands.submitAndWait();
}

// The staging buffers must stay alive until this returns, and staging may not have more pages than
// the destination has layers.
void copyHostToLayers(const std::shared_ptr<Context>& context,
                      const std::vector<std::vector<std::shared_ptr<HostBuffer>>>& staging,
                      const TexturePageImages& destination) {
    TransferCommands commands(context);
    std::vector<VkImageMemoryBarrier> barriers;
    // Starting from UNDEFINED lets Vulkan discard the old contents of every layer, including those
    // that staging has no page for. The first barrier waits for no earlier work, so the images
    // must not be in use any more.
    for (VkImage image : destination.images)
        barriers.push_back(layerBarrier(image, destination.layers, VK_IMAGE_LAYOUT_UNDEFINED,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT));
    VK_CHECK(VKF.vkCmdPipelineBarrier(commands.buffer(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                                      uint32_t(barriers.size()), barriers.data()));
    for (size_t page = 0; page < staging.size(); ++page)
        for (size_t sub = 0; sub < staging[page].size(); ++sub) {
            const VkBufferImageCopy region = layerRegion(uint32_t(page), destination.width, destination.height);
            VK_CHECK(VKF.vkCmdCopyBufferToImage(commands.buffer(), staging[page][sub]->handle(),
                                                destination.images.at(sub), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                                &region));
        }
    barriers.clear();
    // The uploaded blocks become readable in fragment and compute shaders only.
    for (VkImage image : destination.images)
        barriers.push_back(layerBarrier(image, destination.layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                        VK_ACCESS_SHADER_READ_BIT));
    VK_CHECK(VKF.vkCmdPipelineBarrier(commands.buffer(), VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                      0, nullptr, 0, nullptr, uint32_t(barriers.size()), barriers.data()));
    commands.submitAndWait();
}

PageData downloadPages(const std::shared_ptr<Context>& context, const TexturePageImages& source) {
    if (source.type != DT_FLOAT32 && source.type != DT_FLOAT16)
        throw std::runtime_error("Texture pages must be float32 or float16");
    const uint64_t value_size = source.type == DT_FLOAT32 ? 4 : 2;
    std::vector<std::shared_ptr<HostBuffer>> buffers;
    // Room for four values per texel even when the image has two, because the repack functions
    // read that many. A 1024 x 1024 float32 layer takes 16 MiB, and the buffers of all layers
    // exist at once.
    for (uint32_t layer = 0; layer < source.layers; ++layer)
        buffers.push_back(std::make_shared<HostBuffer>(context, 4 * uint64_t(source.width) * source.height * value_size,
                                                       VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    copyLayersToHost(context, source, buffers);
    PageData pages;
    for (const auto& buffer : buffers)
        pages.push_back(source.type == DT_FLOAT32
                            ? repackFloatPage(*buffer, source.width, source.height, source.channels)
                            : repackHalfPage(*buffer, source.width, source.height, source.channels));
    return pages;
}

// Every page is checked and staged before the copy is recorded, so a page with too many parts
// throws with the destination untouched.
void uploadPages(const std::shared_ptr<Context>& context, const PageData& pages, const TexturePageImages& destination) {
    std::vector<std::vector<std::shared_ptr<HostBuffer>>> staging;
    for (const auto& page : pages) {
        if (page.size() > destination.images.size())
            throw std::runtime_error("Compressed page has more parts than the destination has images");
        staging.emplace_back();
        for (const auto& sub_page : page) {
            auto buffer = std::make_shared<HostBuffer>(context, sub_page.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
            buffer->write(sub_page.data(), sub_page.size());
            staging.back().push_back(std::move(buffer));
        }
    }
    copyHostToLayers(context, staging, destination);
}

void compressTexturePages(const std::shared_ptr<Context>& context, const TexturePageImages& source,
                          const TexturePageImages& destination) {
    timeval start{};
    gettimeofday(&start, nullptr);
    if (source.channels != destination.channels || source.channels == 0)
        throw std::runtime_error("Compression failed: number of channels does not match.");
    // Pages must be square because a single page_size describes them from here on, and a multiple
    // of 4 to split into whole blocks. The image count must match the sub-pages repack makes: one
    // for up to three channels, two for four.
    if (source.channels > 4 || destination.images.size() != (source.channels + 2) / 3 ||
        destination.layers < source.layers || destination.width != source.width ||
        destination.height != source.height || source.width != source.height || source.width % 4 != 0)
        throw std::runtime_error("Compression failed: destination does not fit the pages.");
    PageData pages = downloadPages(context, source);
    compressPageData(pages, source.width);
    uploadPages(context, pages, destination);
    timeval end{};
    gettimeofday(&end, nullptr);
    // The microsecond difference may be negative and still add up: 10.9 s to 12.1 s gives -0.8 + 2
    // = 1.2. The clamp to 0 below covers a wall clock set back during the run.
    const double elapsed = double(end.tv_usec - start.tv_usec) / 1e6 + double(end.tv_sec - start.tv_sec);
    std::cout << "Compressed texture pages. (in " << std::max(elapsed, 0.0) << " sec)" << std::endl;
}

namespace {

// Holds plain image handles, so the attachment must outlive the result. A negative channel count
// becomes 0, which compressTexturePages rejects.
TexturePageImages pagesOf(const MutichannelColorAttachment& attachment) {
    TexturePageImages pages;
    for (const auto& image : attachment.images()) pages.images.push_back(image->imageHandle());
    pages.width = attachment.width();
    pages.height = attachment.height();
    pages.layers = attachment.layers();
    pages.channels = uint32_t(std::max(attachment.channels(), 0));
    pages.type = attachment.dataType();
    return pages;
}

}  // namespace

void compressTexturePages(const std::shared_ptr<Context>& context,
                          const std::shared_ptr<MutichannelColorAttachment>& source,
                          const std::shared_ptr<MutichannelColorAttachment>& destination) {
    // Compared while still signed, before pagesOf clamps the counts.
    if (source->channels() != destination->channels() || source->channels() <= 0)
        throw std::runtime_error("Compression failed: number of channels does not match.");
    compressTexturePages(context, pagesOf(*source), pagesOf(*destination));
}

}  // namespace tvk
