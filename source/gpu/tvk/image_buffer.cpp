/*
 * Creates single-level, single-sample 2-D images in device memory through VMA and records the
 * layout barriers they need. One-shot work follows a fixed path: a command buffer is allocated and
 * begun, a callback records into it, and it is ended, submitted to the chosen queue, waited for
 * and freed. A layout transition is such a one-shot whose callback records one barrier. The
 * barrier takes its stages and accesses from the producer and consumer entries of the two layouts.
 * A failed image construction and normal destruction share one release routine.
 */
#include "gpu/tvk/image_buffer.h"

#include <stdexcept>

#include "gpu/tvk/context.h"
#include "gpu/tvk/render_pass.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

// The cases are numeric VkFormat values. This table is wider than the one in channelCount: 77
// gives 4 bytes here but throws there, so a format accepted here may still have no channel count.
uint32_t bytesPerPixel(VkFormat format) {
    const int f = int(format);
    if ((f >= 9 && f <= 15) || f == 143 || f == 144) return 1;
    switch (f) {
    case 70: case 71: case 74: case 75: case 76: case 124:
        return 2;
    case 77: case 78: case 81: case 82: case 83: case 98: case 99: case 100: case 126: case 129:
        return 4;
    case 91: case 92: case 95: case 96: case 97: case 103:
        return 8;
    case 107: case 108: case 109:
        return 16;
    default:
        break;
    }
    if (f >= 37 && f <= 43) return 4;
    throw std::runtime_error("Unsupported image type");
}

uint32_t channelCount(VkFormat format) {
    const int f = int(format);
    if ((f >= 9 && f <= 15) || (f >= 98 && f <= 100)) return 1;
    if ((f >= 37 && f <= 43) || (f >= 107 && f <= 109)) return 4;
    throw std::runtime_error("Unsupported image format");
}

// Vulkan wants a barrier on a combined depth and stencil image to name both aspects, unless
// separate depth/stencil layouts are enabled. The caller's aspect is therefore replaced for these
// formats and passed through for the others.
VkImageAspectFlags barrierAspect(VkFormat format, VkImageAspectFlags aspect) {
    switch (format) {
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return aspect;
    }
}

namespace {

// The stages that can make an access; an access the layout tables do not cover needs its own stages.
VkPipelineStageFlags stagesOf(VkAccessFlags access) {
    // The result is a union, so an access several stages can make yields all of them. An access of
    // 0 yields 0, which adds nothing to the consumer's stages in recordLayoutBarrier.
    VkPipelineStageFlags stages = 0;
    if (access & (VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT))
        stages |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    if (access & VK_ACCESS_INPUT_ATTACHMENT_READ_BIT) stages |= VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    if (access & (VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    if (access & (VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT))
        stages |= VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    if (access & (VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT)) stages |= VK_PIPELINE_STAGE_TRANSFER_BIT;
    if (access & (VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT)) stages |= VK_PIPELINE_STAGE_HOST_BIT;
    if (access & (VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT)) stages |= VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    return stages;
}

}  // namespace

void recordLayoutBarrier(VkCommandBuffer command_buffer, VkImage image, VkImageSubresourceRange range,
                         VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags extra_access) {
    // The source half depends on the old layout alone and the destination half on the new one.
    // With VK_IMAGE_LAYOUT_UNDEFINED as the old layout, Vulkan may discard the texels, so it suits
    // only images about to be overwritten.
    const LayoutUse before = layoutProducer(old_layout);
    const LayoutUse after = layoutConsumer(new_layout);
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = before.access;
    barrier.dstAccessMask = after.access | extra_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    // Ignored on both sides: the barrier changes the layout but hands no ownership from one queue
    // family to another.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    // Vulkan requires each access in the destination mask to be supported by a stage in the
    // destination stage mask. Extra access therefore brings its own stages:
    // VK_ACCESS_HOST_READ_BIT adds the host stage.
    const VkPipelineStageFlags dst_stages = after.stages | stagesOf(extra_access);
    VK_CHECK(VKF.vkCmdPipelineBarrier(command_buffer, before.stages, dst_stages, 0, 0, nullptr, 0, nullptr, 1, &barrier));
}

VkCommandBuffer beginCommandBuffer(const Context& context, Queue::Type queue_type) {
    const Device& device = context.device();
    const VkCommandPool pool = device.queue(queue_type).commandPool();
    VkCommandBufferAllocateInfo alloc_info{};
    alloc_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc_info.commandPool = pool;
    alloc_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc_info.commandBufferCount = 1;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkAllocateCommandBuffers(device, &alloc_info, &command_buffer));
    VkCommandBufferBeginInfo begin_info{};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Until this function returns, the caller has no handle to free, so a failed begin must give
    // the buffer back here before rethrowing.
    try {
        VK_CHECK(VKF.vkBeginCommandBuffer(command_buffer, &begin_info));
    } catch (...) {
        VK_TRACE(VKF.vkFreeCommandBuffers(device, pool, 1, &command_buffer));
        throw;
    }
    return command_buffer;
}

void runOneShot(const Context& context, Queue::Type queue_type, const std::function<void(VkCommandBuffer)>& record) {
    const Device& device = context.device();
    Queue& queue = device.queue(queue_type);
    VkCommandBuffer command_buffer = beginCommandBuffer(context, queue_type);
    // Declared before the callback runs, so an exception from recording, ending or submitting
    // still frees the buffer. On success it runs after the wait.
    struct Release {
        const Device& device;
        VkCommandPool pool;
        VkCommandBuffer& command_buffer;
        ~Release() { VK_TRACE(VKF.vkFreeCommandBuffers(device, pool, 1, &command_buffer)); }
    } release{device, queue.commandPool(), command_buffer};
    // The callback must leave the buffer in the recording state and end any render pass it begins,
    // because the buffer is ended right below.
    record(command_buffer);
    VK_CHECK(VKF.vkEndCommandBuffer(command_buffer));
    queue.submitAndWait(SubmitBatch(command_buffer, WaitList(), VK_NULL_HANDLE));
}

ImageBuffer::ImageBuffer(const std::shared_ptr<Context>& context, uint32_t width, uint32_t height, int32_t layers,
                         VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect)
    : context_(context), width_(width), height_(height), layers_(layers), format_(format), usage_(usage),
      aspect_(aspect) {
    // -1 and positive counts pass; 0 and anything below -1 are refused. A plain image later counts
    // as one layer, so -1 must not reach Vulkan as an unsigned number.
    if (width == 0 || height == 0 || format == VK_FORMAT_UNDEFINED || layers == 0 || layers < -1)
        throw std::runtime_error("Failed to initialize empty image");
    const Device& device = context_->device();
    const VkPhysicalDeviceLimits limits = device.limits();
    if (width > limits.maxImageDimension2D || height > limits.maxImageDimension2D ||
        this->layers() > limits.maxImageArrayLayers)
        throw std::runtime_error("Image exceeds the device's limits");
    try {
        VkImageCreateInfo imageInfo{};
        imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = format_;
        imageInfo.extent = {width_, height_, 1};
        imageInfo.mipLevels = 1;
        imageInfo.arrayLayers = this->layers();
        imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
        imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
        imageInfo.usage = usage_;
        imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        imageInfo.queueFamilyIndexCount = uint32_t(device.queueFamilyIndices().size());
        imageInfo.pQueueFamilyIndices = device.queueFamilyIndices().data();
        imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VmaAllocationCreateInfo alloc_ci{};
        // The budget flag makes the allocation fail rather than exceed the heap's budget. The
        // alias flag permits other resources to be bound to the same memory.
        alloc_ci.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT | VMA_ALLOCATION_CREATE_CAN_ALIAS_BIT;
        alloc_ci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
        VmaAllocationInfo info{};
        // Creates the image, allocates its memory and binds the two in one call.
        VK_CHECK(vmaCreateImage(device.allocator(), &imageInfo, &alloc_ci, &image_, &allocation_, &info));

        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = image_;
        // An array of one layer still gets an array view, so layers 1 and -1 store the same amount
        // but need different shader image types.
        viewInfo.viewType = layers_ == -1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        viewInfo.format = format_;
        // The view keeps the caller's aspect, unlike transitions, which widen it through
        // barrierAspect.
        viewInfo.subresourceRange = {aspect_, 0, 1, 0, this->layers()};
        VK_CHECK(VKF.vkCreateImageView(device, &viewInfo, nullptr, &view_));
    } catch (...) {
        // C++ does not run the destructor of an object whose constructor threw, so whatever was
        // made so far is released here.
        release();
        throw;
    }
}

ImageBuffer::~ImageBuffer() { release(); }

// Works on a half-built image because null handles are skipped. The view goes before the image it
// refers to.
void ImageBuffer::release() noexcept {
    try {
        const Device& device = context_->device();
        if (view_ != VK_NULL_HANDLE) VK_TRACE(VKF.vkDestroyImageView(device, view_, nullptr));
        if (allocation_ != nullptr)
            VK_TRACE(vmaDestroyImage(device.allocator(), image_, allocation_));
        else if (image_ != VK_NULL_HANDLE)
            VK_TRACE(VKF.vkDestroyImage(device, image_, nullptr));
    } catch (...) {
        // Without a device set there is nothing left to give back to.
    }
    // Cleared even when the device could not be reached, so a second call finds nothing to
    // destroy.
    view_ = VK_NULL_HANDLE;
    image_ = VK_NULL_HANDLE;
    allocation_ = nullptr;
}

// This is the driver's figure, which may include padding and alignment, so it can exceed width *
// height * layers * bytesPerPixel.
VkDeviceSize ImageBuffer::memoryRequirementSize() const {
    VkMemoryRequirements memReqs{};
    VK_CHECK(VKF.vkGetImageMemoryRequirements(context_->device(), image_, &memReqs));
    return memReqs.size;
}

void ImageBuffer::transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout, VkAccessFlags dst_access) {
    // -1 covers every layer of a plain image.
    const uint32_t layer_count = layers_ == -1 ? VK_REMAINING_ARRAY_LAYERS : uint32_t(layers_);
    // One level is enough because the constructor creates every image with a single mip level.
    const VkImageSubresourceRange range{barrierAspect(format_, aspect_), 0, 1, 0, layer_count};
    // Capturing by reference is sound because runOneShot calls the callback before it returns.
    runOneShot(*context_, Queue::Type::General, [&](VkCommandBuffer command_buffer) {
        recordLayoutBarrier(command_buffer, image_, range, old_layout, new_layout, dst_access);
    });
}

}  // namespace tvk
