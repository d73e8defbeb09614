#pragma once

// Sampled GPU images filled from host memory, optionally with a full mip chain built on the GPU. An Image is
// its description and a list of shared sheets; a sheet is the Vulkan resource: one 2D array image with its
// memory (allocated once, for the largest size), a view over all levels and one per level, a sampler for
// the whole image and one per level, and the layout, access and stage of its last tracked transition, from
// which every barrier it records starts. Each sheet also owns what its upload needs: one mip-step kernel per
// level above 0, a command buffer, a semaphore and, while kernels are timed, a timestamp query pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/tvk/buffer.h"
#include "gpu/tvk/compute_kernel.h"
#include "gpu/tvk/device.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

namespace core {

struct ImageDescription {
    ImageDescription() = default;
    ImageDescription(VkFormat format, uint32_t width, uint32_t height, uint32_t layers, uint32_t layer_groups,
                     bool mipmapped)
        : format(format), width(width), height(height), layers(layers), layer_groups(layer_groups),
          mipmapped(mipmapped) {}
    bool operator==(const ImageDescription& o) const {
        return format == o.format && width == o.width && height == o.height && layers == o.layers &&
               layer_groups == o.layer_groups && mipmapped == o.mipmapped;
    }
    bool operator!=(const ImageDescription& o) const { return !(*this == o); }

    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0;   // of level 0, and the largest width the image will take
    uint32_t height = 0;  // likewise
    uint32_t layers = 1;  // per layer group
    uint32_t layer_groups = 1;
    bool mipmapped = false;
};

// Levels of a size: the bits needed to write the larger side (0 for an empty size).
uint32_t mipLevelCount(uint32_t width, uint32_t height);
// One halving of a side: sides up to 3 become 1, others are divided by 2.
uint32_t halveSide(uint32_t side);

class ImageSheet {
public:
    ImageSheet(Device& device, const ImageDescription& description);
    ~ImageSheet();
    ImageSheet(const ImageSheet&) = delete;
    ImageSheet& operator=(const ImageSheet&) = delete;

    // Re-creates image, views and samplers at a size within the largest one, on the same memory; the
    // current size costs nothing.
    void resize(const uint32_t extent[2]);

    // One barrier over all levels in use from the tracked state, which then takes the given one.
    void transition(VkCommandBuffer& cmd, const VkImageLayout& layout, const VkAccessFlags& access,
                    const VkPipelineStageFlags& stage);
    // One barrier over some levels from the tracked state, which stays.
    void barrierFromCurrent(VkCommandBuffer& cmd, const VkImageLayout& layout, const VkAccessFlags& access,
                            const VkPipelineStageFlags& stage, uint32_t base_level, uint32_t level_count);
    void recordBarrier(VkCommandBuffer& cmd, const VkImageLayout& old_layout, const VkImageLayout& new_layout,
                       const VkAccessFlags& src_access, const VkAccessFlags& dst_access,
                       const VkPipelineStageFlags& src_stage, const VkPipelineStageFlags& dst_stage,
                       uint32_t base_level, uint32_t level_count);
    // Moves the whole image to a layout now, on a command buffer of its own, and waits.
    void transitionLayout(VkImageLayout layout);

    // extent[0] x extent[1] texels per layer, the layers one after the other, into level 0 (which must be in
    // TRANSFER_DST_OPTIMAL).
    void copyFromBuffer(VkCommandBuffer& cmd, Buffer2& buffer, const uint32_t extent[2]);
    // Level 0 in TRANSFER_SRC_OPTIMAL beforehand; every level in TRANSFER_SRC_OPTIMAL afterwards.
    uint32_t generateMipmapsByBlit(VkCommandBuffer& cmd);

    // Copies the buffer into level 0 of every layer, builds the mip chain, leaves every level in
    // `final_layout` and waits. The semaphore is signalled by that work; a later submission waits on it once.
    const VkSemaphore& upload(Buffer2& buffer, const uint32_t extent[2], const VkImageLayout& final_layout);
    // GPU milliseconds of the last upload; 0 unless kernels are timed on a device that can time them.
    double mipmapTime();

    uint32_t mipLevelCount() const { return core::mipLevelCount(width_, height_); }
    uint32_t levelCount() const { return mipmapped_ ? mipLevelCount() : 1; }
    uint32_t layerCount() const { return layers_ * layer_groups_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    VkFormat format() const { return format_; }
    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }
    VkSampler sampler() const { return sampler_; }
    const VkSampler& samplerRef() const { return sampler_; }
    const VkImageLayout& layoutRef() const { return layout_; }
    VkAccessFlags access() const { return access_; }
    VkPipelineStageFlags stage() const { return stage_; }
    const std::vector<VkImageView>& levelViews() const { return level_views_; }
    const std::vector<VkSampler>& levelSamplers() const { return level_samplers_; }
    size_t kernelCount() const { return kernels_.size(); }

private:
    void createImage();
    void allocateMemory();
    void bindAndCreateView();
    VkSampler createSampler(float max_lod);
    VkImageView createView(uint32_t base_level, uint32_t level_count);
    void createLevelViews();
    void createLevelSamplers();
    void destroyViewsAndSamplers() noexcept;
    void recreate();
    void release() noexcept;

    void createPyramidKernels();
    void bindPyramidDescriptors();
    void createQueryPool();
    void recordPyramid(VkCommandBuffer& cmd);

    std::vector<std::unique_ptr<CommonComputeKernel<>>> kernels_;
    Device& device_;
    VkFormat format_;
    // LINEAR where the format can be filtered; integer formats are sampled with NEAREST.
    VkFilter filter_ = VK_FILTER_LINEAR;
    uint32_t max_width_, max_height_;
    uint32_t layers_, layer_groups_;
    bool mipmapped_;
    VmaAllocation allocation_ = nullptr;
    VkImage image_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    std::vector<VkImageView> level_views_;
    VkSampler sampler_ = VK_NULL_HANDLE;
    std::vector<VkSampler> level_samplers_;
    VkSemaphore upload_semaphore_ = VK_NULL_HANDLE;
    VkCommandBuffer upload_command_buffer_ = VK_NULL_HANDLE;
    VkQueryPool mipmap_query_pool_ = VK_NULL_HANDLE;
    VkImageLayout layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    VkAccessFlags access_ = 0;
    VkPipelineStageFlags stage_ = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    uint32_t width_, height_;
};

class Image {
public:
    Image(Device& device, const ImageDescription& description);

    const ImageDescription& description() const { return description_; }
    ImageSheet* sheet(size_t n) const { return sheets_.at(n).get(); }
    ImageSheet* imageSheet(size_t n) const { return sheet(n); }
    size_t sheetCount() const { return sheets_.size(); }
    std::vector<VkImageView> views() const;
    std::vector<VkSampler> samplers() const;
    // The sheets' common layout; sheets in different layouts are a fault of the caller.
    VkImageLayout layout() const;

private:
    ImageDescription description_;
    std::vector<std::shared_ptr<ImageSheet>> sheets_;
};

}  // namespace core
}  // namespace tvk
