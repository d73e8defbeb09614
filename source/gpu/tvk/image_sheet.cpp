/*
 * Holds layered images with optional mip chains that can be refilled at different sizes without
 * new memory. Memory is allocated once for the extent given at construction; a smaller upload
 * destroys the image and binds a new one to the same allocation. An upload copies a buffer into
 * level 0, computes each further level from the one before with a compute kernel, and moves the
 * whole image to the requested layout. The sheet tracks one layout, access and stage for all its
 * levels, so code that moves single levels must bring them back together before that state is used
 * again.
 */
#include "gpu/tvk/image_sheet.h"

#include <array>
#include <stdexcept>
#include <string>

#include "core/exceptions.h"
#include "gpu/tvk/compute_kernel.h"
#include "gpu/tvk/formats.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/render_pass.h"
#include "gpu/tvk/shader_cache.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {
namespace core {

namespace {

// The assertion routine of the sheets: the expression is not quoted.
void check(int line, bool condition, const char* expression) {
    // The number comes from the caller and goes into the message as given; it is not derived from
    // the place of the call.
    if (!condition)
        throw std::runtime_error(std::string("Assertion ") + expression + " failed at line " + std::to_string(line) +
                                 "!");
}

// Transfer destination serves the buffer copy, sampled and storage serve the compute pyramid, and
// transfer source serves the blit chain. Views and barriers rely on the same set after each
// re-creation.
constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

}  // namespace

// The count is the bit length of the longer side: 1024x768 gives 11, and 5x3 gives 3 (5, then 2,
// then 1). Two zero sides give 0.
uint32_t mipLevelCount(uint32_t width, uint32_t height) {
    uint32_t m = width > height ? width : height;
    uint32_t bits = 0;
    while (m != 0) {
        ++bits;
        m >>= 1;
    }
    return bits;
}

// Rounds down but never below 1, which is how Vulkan sizes mip levels: 5 becomes 2, 3 becomes 1
// and 1 stays 1. Blits and dispatches must use these sizes to match the real levels.
uint32_t halveSide(uint32_t side) { return side <= 3 ? 1 : side / 2; }

// The description's extent becomes both the current size and the permanent upper limit. The order
// of the steps matters: memory needs the image, views need bound memory, and the pyramid
// descriptors need the level views, level samplers and kernels.
ImageSheet::ImageSheet(Device& device, const ImageDescription& description)
    : device_(device), format_(description.format), max_width_(description.width),
      max_height_(description.height), layers_(description.layers), layer_groups_(description.layer_groups),
      mipmapped_(description.mipmapped), width_(description.width), height_(description.height) {
    // Vulkan has no empty images: refused before anything is made.
    check(41, width_ != 0 && height_ != 0 && layerCount() != 0, "Image size is not zero");
    // A linear sampler on a format that cannot be filtered is invalid: such formats sample the nearest texel
    // (the unsigned mip step reads texels and filters them itself).
    VkFormatProperties properties{};
    // Queried before any sampler is made, because createSampler takes both its texel filter and
    // its mip mode from filter_.
    VKF.vkGetPhysicalDeviceFormatProperties(device_.physicalDevice(), format_, &properties);
    if (!(properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT))
        filter_ = VK_FILTER_NEAREST;
    try {
        createImage();
        allocateMemory();
        bindAndCreateView();
        sampler_ = createSampler(mipmapped_ ? float(mipLevelCount() - 1) : 0.0f);
        createLevelViews();
        createLevelSamplers();
        createPyramidKernels();
        bindPyramidDescriptors();
        createQueryPool();
        upload_command_buffer_ = device_.allocateCommandBuffer();
        upload_semaphore_ = static_cast<VkSemaphore>(device_.vk().createSemaphore({}, nullptr, VKF));
    } catch (...) {
        // The destructor does not run after a throwing constructor. release() skips null handles,
        // so it can be called after any of the steps above.
        release();
        for (auto& kernel : kernels_) kernel.reset();
        throw;
    }
}

// The kernels go last, after the views and samplers their descriptors refer to.
ImageSheet::~ImageSheet() {
    release();
    level_views_.clear();
    level_samplers_.clear();
    for (auto& kernel : kernels_) kernel.reset();
    kernels_.clear();
}

// Uses the current width and height rather than the maximum, so the same code serves the first
// creation and every resize.
void ImageSheet::createImage() {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format_;
    info.extent = {width_, height_, 1};
    info.mipLevels = levelCount();
    info.arrayLayers = layerCount();
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = kUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // A fresh image has no defined contents or layout, which is why resize() resets the tracked
    // state after a re-creation.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    image_ = static_cast<VkImage>(
        device_.vk().createImage(vk::ImageCreateInfo(info), nullptr, VKF));
}

// Called from the constructor only, while the image has its maximum extent. Later images reuse
// this allocation, so it must not be sized from a smaller one.
void ImageSheet::allocateMemory() {
    VmaAllocationCreateInfo alloc_ci{};
    // Smaller images later bind to the same memory.
    alloc_ci.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT | VMA_ALLOCATION_CREATE_CAN_ALIAS_BIT;
    alloc_ci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    VmaAllocationInfo info{};
    VK_CHECK_AT(373, vmaAllocateMemoryForImage(device_.allocator(), (VkImage) image_, &alloc_ci, &allocation_, &info));
}

// The view is an array view even for one layer, so shaders must declare an array image. It covers
// all layers and the given range of levels.
VkImageView ImageSheet::createView(uint32_t base_level, uint32_t level_count) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image_;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    info.format = format_;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base_level, level_count, 0, layerCount()};
    return static_cast<VkImageView>(
        device_.vk().createImageView(vk::ImageViewCreateInfo(info), nullptr, VKF));
}

// Needs an unbound image and an existing allocation. On a resize the allocation is the one made
// for the first image.
void ImageSheet::bindAndCreateView() {
    VK_CHECK_AT(49, vmaBindImageMemory(device_.allocator(), allocation_, (VkImage) image_));
    view_ = createView(0, levelCount());
}

// max_lod limits how deep sampling can go: a chain of 11 levels needs 10. Samplers for a single
// level pass 0.
VkSampler ImageSheet::createSampler(float max_lod) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = filter_;
    info.minFilter = filter_;
    // Linear mixing between levels also needs a filterable format, so the mip mode follows the
    // texel filter.
    info.mipmapMode = filter_ == VK_FILTER_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping across width and height keeps edge texels from being mixed with the opposite side
    // when a level is filtered.
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.maxLod = max_lod;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return static_cast<VkSampler>(
        device_.vk().createSampler(vk::SamplerCreateInfo(info), nullptr, VKF));
}

// The index in the vector is the mip level. bindPyramidDescriptors relies on this to pair a source
// level with the next one.
void ImageSheet::createLevelViews() {
    for (uint32_t i = 0; i < levelCount(); ++i) level_views_.push_back(createView(i, 1));
}

// Each one goes with a view of a single level, where no deeper level of detail exists.
void ImageSheet::createLevelSamplers() {
    for (uint32_t i = 0; i < levelCount(); ++i) level_samplers_.push_back(createSampler(0.0f));
}

// Handles are nulled and the vectors emptied as they go, so a repeated call does nothing. No
// pending command buffer may still use these objects.
void ImageSheet::destroyViewsAndSamplers() noexcept {
    const VkDevice device = device_;
    if (sampler_ != VK_NULL_HANDLE) VKF.vkDestroySampler(device, sampler_, nullptr);
    sampler_ = VK_NULL_HANDLE;
    while (!level_samplers_.empty()) {
        VKF.vkDestroySampler(device, level_samplers_.back(), nullptr);
        level_samplers_.pop_back();
    }
    if (view_ != VK_NULL_HANDLE) VKF.vkDestroyImageView(device, view_, nullptr);
    view_ = VK_NULL_HANDLE;
    while (!level_views_.empty()) {
        VKF.vkDestroyImageView(device, level_views_.back(), nullptr);
        level_views_.pop_back();
    }
}

// The handles decide how image and memory are given back. With both, VMA destroys them together;
// with an image only, as when the allocation failed during construction, the image is destroyed
// alone; with memory only, the memory is freed.
void ImageSheet::release() noexcept {
    const VkDevice device = device_;
    destroyViewsAndSamplers();
    if (image_ != VK_NULL_HANDLE) {
        if (allocation_ != nullptr)
            VK_CHECK_AT(528, vmaDestroyImage(device_.allocator(), (VkImage) image_, allocation_));
        else
            VKF.vkDestroyImage(device, image_, nullptr);
    } else if (allocation_ != nullptr) {
        // A re-creation that failed after destroying the image still holds the memory.
        vmaFreeMemory(device_.allocator(), allocation_);
    }
    image_ = VK_NULL_HANDLE;
    allocation_ = nullptr;
    if (upload_semaphore_ != VK_NULL_HANDLE) VKF.vkDestroySemaphore(device, upload_semaphore_, nullptr);
    upload_semaphore_ = VK_NULL_HANDLE;
    if (mipmap_query_pool_ != VK_NULL_HANDLE) VKF.vkDestroyQueryPool(device, mipmap_query_pool_, nullptr);
    mipmap_query_pool_ = VK_NULL_HANDLE;
    if (upload_command_buffer_ != VK_NULL_HANDLE) device_.freeCommandBuffer(upload_command_buffer_);
    upload_command_buffer_ = VK_NULL_HANDLE;
}

// Replaces the image and everything that refers to it but keeps the memory, kernels, query pool,
// semaphore and command buffer. If creating the new image throws, image_ is already null and the
// allocation stays owned for release().
void ImageSheet::recreate() {
    destroyViewsAndSamplers();
    if (image_ != VK_NULL_HANDLE) VKF.vkDestroyImage(device_, image_, nullptr);
    image_ = VK_NULL_HANDLE;
    createImage();
    bindAndCreateView();
    sampler_ = createSampler(mipmapped_ ? float(mipLevelCount() - 1) : 0.0f);
    createLevelViews();
    createLevelSamplers();
    // The descriptors still name the destroyed views, so they must be written again before the
    // next dispatch.
    bindPyramidDescriptors();
}

// An unchanged extent returns early and keeps contents and layout; any other extent loses the
// contents. The limit is the original extent, not the current one, so a 1024x1024 sheet shrunk to
// 512x512 can grow back.
void ImageSheet::resize(const uint32_t extent[2]) {
    if (extent[0] == width_ && extent[1] == height_) return;
    check(356, extent[0] <= max_width_ && extent[1] <= max_height_, "Source image is too large");
    check(357, extent[0] != 0 && extent[1] != 0, "Source image is not empty");
    width_ = extent[0];
    height_ = extent[1];
    recreate();
    // The new image has no earlier work to wait for: undefined layout, no access to flush, and the
    // top of the pipe as source stage.
    layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    access_ = 0;
    stage_ = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
}

// Records only; the tracked layout, access and stage are left alone. Callers that move a range of
// levels this way must keep account of it themselves.
void ImageSheet::recordBarrier(VkCommandBuffer& cmd, const VkImageLayout& old_layout, const VkImageLayout& new_layout,
                               const VkAccessFlags& src_access, const VkAccessFlags& dst_access,
                               const VkPipelineStageFlags& src_stage, const VkPipelineStageFlags& dst_stage,
                               uint32_t base_level, uint32_t level_count) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image_;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base_level, level_count, 0, layerCount()};
    VKF.vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void ImageSheet::transition(VkCommandBuffer& cmd, const VkImageLayout& layout, const VkAccessFlags& access,
                            const VkPipelineStageFlags& stage) {
    // Recorded before the fields are updated, because the old state is passed by reference to
    // them. It covers all levels, so each must really be in the tracked layout at this point.
    recordBarrier(cmd, layout_, layout, access_, access, stage_, stage, 0, levelCount());
    layout_ = layout;
    access_ = access;
    stage_ = stage;
}

// Moves some levels out of the tracked state without updating it, so several levels can start from
// the same old state one after another.
void ImageSheet::barrierFromCurrent(VkCommandBuffer& cmd, const VkImageLayout& layout, const VkAccessFlags& access,
                                    const VkPipelineStageFlags& stage, uint32_t base_level, uint32_t level_count) {
    recordBarrier(cmd, layout_, layout, access_, access, stage_, stage, base_level, level_count);
}

void ImageSheet::transitionLayout(VkImageLayout layout) {
    VkCommandBuffer cmd = device_.allocateCommandBuffer();
    // Frees the command buffer on success and on any exception; on success this happens after the
    // wait on the queue.
    struct Free {
        Device& device;
        VkCommandBuffer cmd;
        ~Free() { device.freeCommandBuffer(cmd); }
    } free_on_exit{device_, cmd};
    vk::CommandBuffer(cmd).begin(vk::CommandBufferBeginInfo{}, VKF);
    // The next users of the layout wait for whatever the image went through before.
    const LayoutUse next = layoutConsumer(layout);
    transition(cmd, layout, next.access, next.stages);
    vk::CommandBuffer(cmd).end(VKF);
    device_.queue(Queue::Type::General).submitAndWait(SubmitBatch(cmd, WaitList(), VkSemaphore(VK_NULL_HANDLE)));
    layout_ = layout;
}

// Fills level 0 from tightly packed data, with the layers one after another. For 640x480 the
// second layer starts at texel 307200. The image must already be in the transfer destination
// layout.
void ImageSheet::copyFromBuffer(VkCommandBuffer& cmd, Buffer2& buffer, const uint32_t extent[2]) {
    VkBufferImageCopy region{};
    region.bufferOffset = 0;
    region.bufferRowLength = extent[0];
    region.bufferImageHeight = extent[1];
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layerCount()};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {extent[0], extent[1], 1};
    VKF.vkCmdCopyBufferToImage(cmd, buffer.handle(), image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Expects level 0 in the transfer source layout, since the first blit reads it so, and the further
// levels in the tracked state. Afterwards the written levels are in the transfer source layout,
// while the tracked state is unchanged.
uint32_t ImageSheet::generateMipmapsByBlit(VkCommandBuffer& cmd) {
    uint32_t w = width_, h = height_;
    for (uint32_t i = 1; i < levelCount(); ++i) {
        recordBarrier(cmd, layout_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, access_, VK_ACCESS_TRANSFER_WRITE_BIT,
                      stage_, VK_PIPELINE_STAGE_TRANSFER_BIT, i, 1);
        const uint32_t w2 = halveSide(w), h2 = halveSide(h);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, layerCount()};
        // The first corner stays at zero from the initialiser, so each blit scales the full source
        // level onto the full target level. A 5x3 image goes to 2x1, then 1x1.
        blit.srcOffsets[1] = {int32_t(w), int32_t(h), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, layerCount()};
        blit.dstOffsets[1] = {int32_t(w2), int32_t(h2), 1};
        VKF.vkCmdBlitImage(cmd, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image_,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // The level just written is the source of the next blit, so its write must finish and its
        // layout change first.
        recordBarrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, i, 1);
        w = w2;
        h = h2;
    }
    return levelCount();
}

const VkSemaphore& ImageSheet::upload(Buffer2& buffer, const uint32_t extent[2], const VkImageLayout& final_layout) {
    // Bytes, not elements: the copy reads whole texels of the image's format.
    const uint64_t needed = uint64_t(extent[0]) * extent[1] * layerCount() * bytesPerPixel(format_);
    // Checked before the resize, so a short buffer leaves the sheet as it was. For 640x480, one
    // layer and 4 bytes per texel, 1228800 bytes are needed.
    check(269, buffer.size() >= needed, "Source buffer is too short");
    resize(extent);

    vk::CommandBuffer cmd(upload_command_buffer_);
    // Vulkan forbids resetting a command buffer that is still pending; the wait at the end of the
    // previous upload is what allows its reuse.
    cmd.reset({}, VKF);
    cmd.begin(vk::CommandBufferBeginInfo{}, VKF);
    VkCommandBuffer raw = upload_command_buffer_;
    // Queries must be reset before they are written again. The two stamps enclose the copy, the
    // pyramid and the final transition, not the mip levels alone.
    if (mipmap_query_pool_ != VK_NULL_HANDLE) {
        VKF.vkCmdResetQueryPool(raw, mipmap_query_pool_, 0, 2);
        VKF.vkCmdWriteTimestamp(raw, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, mipmap_query_pool_, 0);
    }
    // Moves every level although only level 0 is copied to, so the pyramid can take the further
    // levels from the one tracked state.
    transition(raw, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    copyFromBuffer(raw, buffer, extent);
    // Level 0 alone becomes readable for the first kernel. The tracked state deliberately stays at
    // transfer destination, which is still true of the levels recordPyramid handles next.
    recordBarrier(raw, layout_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, access_, VK_ACCESS_SHADER_READ_BIT, stage_,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1);
    recordPyramid(raw);
    // All levels are now in the read-only layout, but single-level barriers do not update the
    // fields, so they are set by hand. The write access and compute stage make the final
    // transition wait for the kernels' output.
    layout_ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    access_ = VK_ACCESS_SHADER_WRITE_BIT;
    stage_ = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const LayoutUse next = layoutConsumer(final_layout);
    transition(raw, final_layout, next.access, next.stages);
    if (mipmap_query_pool_ != VK_NULL_HANDLE)
        VKF.vkCmdWriteTimestamp(raw, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, mipmap_query_pool_, 1);
    cmd.end(VKF);
    // The returned reference is to the sheet's own semaphore, the one given to this submission, so
    // it must not outlive the sheet.
    device_.queue(Queue::Type::General).submitAndWait(SubmitBatch(raw, WaitList(), upload_semaphore_));
    return upload_semaphore_;
}

// Needs level 0 in the shader read-only layout and the others in the tracked state. Each pass
// opens level i for storage writes, runs its kernel and makes the result readable for the next
// pass.
void ImageSheet::recordPyramid(VkCommandBuffer& cmd) {
    uint32_t w = width_, h = height_;
    for (uint32_t i = 1; i < levelCount(); ++i) {
        w = halveSide(w);
        h = halveSide(h);
        barrierFromCurrent(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_WRITE_BIT,
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, i, 1);
        // Rounds up to whole groups of 16x16, so the last rows and columns are covered: a width of
        // 100 gives 7 groups, and a width of 1 still gives one.
        kernels_.at(i - 1)->recordDispatch(cmd, nullptr, (w + 15) / 16, (h + 15) / 16);
        // Without this the next kernel could sample level i before its writes are visible, and in
        // a layout its descriptor does not name.
        recordBarrier(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, i, 1);
    }
}

// One kernel per step, each with its own descriptors, because all steps are recorded into one
// command buffer with different levels bound. The count follows the maximum extent, so resizing
// never needs more: 1024x1024 makes 10 kernels, and 300x200, with 9 levels, uses the first 8.
void ImageSheet::createPyramidKernels() {
    if (!mipmapped_) return;
    const uint32_t levels = core::mipLevelCount(max_width_, max_height_);
    if (levels < 2) return;
    auto context = Context::get();
    if (!context) throw std::runtime_error("querying uninitialized context");
    const std::string name = shaderFileName("pyramid_step.comp", toDataType(format_));
    // Binding 0 is the level read and binding 1 the level written; bindPyramidDescriptors fills
    // them under the same numbers.
    const std::vector<DescriptorBinding> bindings = {
        {0, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_COMPUTE_BIT},
        {1, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_SHADER_STAGE_COMPUTE_BIT}};
    for (uint32_t i = 1; i < levels; ++i)
        kernels_.push_back(std::make_unique<CommonComputeKernel<>>(context, name, bindings,
                                                                   CommonComputeKernel<>::LocalSize{16, 16},
                                                                   Queue::Type::Compute));
}

// Kernel k reads level k and writes level k + 1. The layouts named here must equal those
// recordPyramid puts the levels in when the kernel runs.
void ImageSheet::bindPyramidDescriptors() {
    if (!mipmapped_) return;
    // Comparing k + 1 avoids subtracting from an unsigned count, and a single level binds nothing.
    for (uint32_t k = 0; k + 1 < levelCount(); ++k) {
        auto& descriptors = *kernels_.at(k)->descriptors_;
        descriptors.updateCombinedImageSampler(0, level_views_.at(k), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                               level_samplers_.at(k));
        descriptors.updateStorageImageView(1, level_views_.at(k + 1), VK_IMAGE_LAYOUT_GENERAL);
    }
}

void ImageSheet::createQueryPool() {
    // Decided once, at construction. Switching timing on later does not give an existing sheet a
    // pool, and upload() tests the handle rather than the switch.
    if (!vk_time_kernels) return;
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = 2;
    mipmap_query_pool_ = static_cast<VkQueryPool>(
        device_.vk().createQueryPool(vk::QueryPoolCreateInfo(info), nullptr, VKF));
}

// Gives the duration of the last upload in milliseconds, or 0 where it cannot be measured. An
// upload must have written both stamps first, because the read waits for them to become available.
double ImageSheet::mipmapTime() {
    // A sheet made while timing was off has no queries to read.
    if (mipmap_query_pool_ == VK_NULL_HANDLE || !vk_time_kernels) return 0.0;
    const VkPhysicalDeviceLimits limits = device_.limits();
    if (!limits.timestampComputeAndGraphics) return 0.0;
    std::array<uint64_t, 2> stamps{};
    VK_CHECK_AT(457, device_.vk().getQueryPoolResults(mipmap_query_pool_, 0, 2, stamps.size() * sizeof(stamps.front()),
                                                      stamps.data(), sizeof(stamps.data()),
                                                      vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait,
                                                      VKF));
    // timestampPeriod is in nanoseconds per tick, so 2000000 ticks at a period of 1.0 make 2.0 ms.
    return double(stamps[1] - stamps[0]) / 1000000.0 * double(limits.timestampPeriod);
}

// Makes exactly one sheet, so layout() can read the first element without testing for an empty
// list.
Image::Image(Device& device, const ImageDescription& description) : description_(description) {
    sheets_.push_back(std::make_shared<ImageSheet>(device, description_));
}

// In sheet order, like samplers(), so equal indices belong together. The handles stay owned by the
// sheets and go stale when a sheet is resized.
std::vector<VkImageView> Image::views() const {
    std::vector<VkImageView> out;
    for (const auto& sheet : sheets_) out.push_back(sheet->view());
    return out;
}

std::vector<VkSampler> Image::samplers() const {
    std::vector<VkSampler> out;
    for (const auto& sheet : sheets_) out.push_back(sheet->sampler());
    return out;
}

// One answer stands for all sheets, so a sheet in a different layout is reported as an error
// instead of being passed over.
VkImageLayout Image::layout() const {
    const VkImageLayout first = sheets_.front()->layoutRef();
    for (const auto& sheet : sheets_)
        if (sheet->layoutRef() != first) throwAssertionError("Layout mismatch", 582);
    return first;
}

}  // namespace core
}  // namespace tvk
