#pragma once

// The Vulkan compute engine of one device: the device context, the named fences, one-shot submissions, the
// device and staging buffers with their byte accounting, images with their views, and the synchronous
// transfers, fills and mip chains that the GPU layer calls through the VulkanEngine seam.
//
// One engine lock serialises everything that Vulkan requires to be externally synchronised on one device:
// command buffer allocation and release, queue submission and the fence table. Writes hold the upload mutex
// for their whole run and reads the readback mutex, so a write and a read of one engine may overlap; the
// other one-shot operations (fills, mip chains, layout transitions) hold a third mutex.

#include <atomic>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/tvk2_allocator.h"
#include "gpu/tvk2_commands.h"
#include "gpu/tvk2_vk_context.h"
#include "gpu/tvk2_vulkan.h"
#include "gpu/vulkan_interface.h"

class any_image;
template <class T>
class typed_image;

namespace tvk2 {

class ComputeEngine;
class Scheduler;
class PipelineRuntimeCache;

namespace raii {

// A buffer with its memory. Staging buffers are mapped for their whole life.
class VulkanBuffer final : public BufferData {
public:
    VulkanBuffer(std::shared_ptr<VkContext> context, VkBuffer buffer, VmaAllocation allocation,
                 const VmaAllocationInfo* info, uint64_t size);
    ~VulkanBuffer() override;

    VkBuffer buffer() const { return buffer_; }
    uint64_t size() const { return size_; }
    void* mappedData() const;
    // Makes host writes visible to the device, and device writes to the host, on memory that is not coherent.
    void flush(uint64_t offset, uint64_t size) const;
    void invalidate(uint64_t offset, uint64_t size) const;

private:
    std::shared_ptr<VkContext> context_;  // keeps the allocator alive while the buffer is
    VkBuffer buffer_;
    VmaAllocation allocation_;
    std::unique_ptr<VmaAllocationInfo> allocation_info_;
    uint64_t size_;
};

// A 2-D array image with its sampler and views: one view of all layers, and per layer one 2-D-array view
// and one 2-D view. It is released through the engine that made it.
class VulkanImage final : public ImageData {
public:
    VulkanImage(std::shared_ptr<ComputeEngine> engine, VkImage image, VmaAllocation allocation,
                vk::raii::Sampler sampler, VkImageAspectFlags aspect, VkFormat format, uint32_t width, uint32_t height,
                uint32_t layers, uint32_t levels, uint32_t channels, uint64_t sizeEstimate);
    ~VulkanImage() override;

    void transitionLayout(int32_t oldLayout, int32_t newLayout) override;
    // Records a layout change that a render pass made.
    void setLayout(int32_t expected, int32_t newLayout);

    VkImage getImage() const { return image_; }
    VkSampler getSampler() const { return *sampler_; }
    VkImageView getImageView() const { return *view_; }
    VkImageView layerView(uint32_t index, bool array) const;
    VkImageAspectFlags getAspectMask() const { return aspect_mask_; }
    int32_t getLayout() const { return layout_; }
    VkFormat getFormat() const { return format_; }

    const uint32_t width_;
    const uint32_t height_;
    const uint32_t layers_;
    const uint32_t levels_;
    const uint32_t channels_;
    const uint64_t size_estimate_;

private:
    vk::raii::ImageView createView(uint32_t index, bool array) const;

    std::shared_ptr<ComputeEngine> engine_;
    VkImage image_;
    VmaAllocation allocation_;
    vk::raii::Sampler sampler_;
    vk::raii::ImageView view_ = nullptr;
    std::vector<vk::raii::ImageView> layer_array_views_;
    std::vector<vk::raii::ImageView> layer_views_;
    int32_t layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageAspectFlags aspect_mask_;
    VkFormat format_;
};

}  // namespace raii

// A one-time command buffer of an engine. Until it has been waited for, a submitted buffer is not freed:
// its destructor first waits for the device to finish it.
class OneTimeCommands {
public:
    explicit OneTimeCommands(ComputeEngine& engine);
    ~OneTimeCommands();
    OneTimeCommands(const OneTimeCommands&) = delete;
    OneTimeCommands& operator=(const OneTimeCommands&) = delete;

    const vk::raii::CommandBuffer& operator*() const { return buffer_; }
    const vk::raii::CommandBuffer* operator->() const { return &buffer_; }
    // Ends the buffer and submits it with the named fence.
    void submit(const std::string& fenceName);
    // Waits for the submission without a time limit; a wrapped call with the given code and line.
    void wait(uint64_t code, int line);

private:
    ComputeEngine& engine_;
    vk::raii::CommandBuffer buffer_;
    std::shared_ptr<vk::raii::Fence> fence_;
    bool pending_ = false;
};

class ComputeEngine final : public VulkanEngine, public std::enable_shared_from_this<ComputeEngine> {
public:
    static constexpr uint64_t kStagingSize = 8388608;

    ComputeEngine(uint64_t deviceIndex, bool validation);
    ~ComputeEngine() override;

    void releaseCaches() override;
    void releaseStagingBuffers() override;
    void clearFences() override;

    // Asserting accessors.
    const vk::raii::Device& getDevice() const;
    const vk::raii::PhysicalDevice& getPhysicalDevice() const;
    const vk::raii::Instance& getInstance() const;
    VmaAllocator getVma() const;
    const vk::raii::Queue& getQueue() const;
    const VkContext& context() const;
    const DeviceInfo& deviceInfo() const { return device_info_; }
    // The engine lock; see the file comment.
    std::recursive_mutex& engineMutex() const { return engine_mutex_; }
    // Held by the one-shot operations that share no staging slot (fills, mip chains, layout transitions).
    std::mutex& oneshotMutex() { return oneshot_mutex_; }

    Scheduler& getScheduler();
    PipelineRuntimeCache& getPipelineCache();
    // A descriptor set of the layout from the engine's pools; a further pool is added when they are full.
    // The set goes back to its pool, under the engine lock, with its last holder.
    std::shared_ptr<vk::raii::DescriptorSet> allocateDescriptorSet(const vk::raii::DescriptorSetLayout& layout);
    // Refuses a binding table with a type the pools do not hold.
    std::shared_ptr<vk::raii::DescriptorSet> allocateDescriptorSetForBindings(
        const vk::raii::DescriptorSetLayout& layout, const std::vector<std::pair<uint32_t, bool>>& bindings);

    vk::raii::CommandBuffer allocateCommandBuffer();
    // Frees a command buffer back to the pool under the engine lock.
    void releaseCommandBuffer(vk::raii::CommandBuffer& buffer);
    void submit(const vk::raii::CommandBuffer& buffer, const vk::raii::Fence& fence);
    // Created unsignalled at the first request of the name, reset at every later one.
    std::shared_ptr<vk::raii::Fence> getFence(const std::string& name);
    void submitAndWait(const vk::raii::CommandBuffer& buffer, const vk::raii::Fence& fence);
    uint64_t getTimeoutNanosecs() const;
    static uint64_t getInfiniteTimeout() { return ~uint64_t(0); }

    // Buffers.
    uint64_t bufferOffsetAlignment() const override { return device_info_.min_storage_buffer_offset_alignment_; }
    std::shared_ptr<raii::BufferData> createDeviceBuffer(uint64_t size) override;
    std::unique_ptr<raii::VulkanBuffer> createUploadStagingBuffer(uint64_t size);
    std::unique_ptr<raii::VulkanBuffer> createReadbackStagingBuffer(uint64_t size);
    void addAllocatedBytes(uint64_t size) override;
    void subAllocatedBytes(uint64_t size) override;
    uint64_t allocatedBytes() const { return allocated_bytes_.load(); }
    uint64_t peakAllocatedBytes() const { return peak_allocated_bytes_.load(); }
    void resetPeakAllocatedBytes() { peak_allocated_bytes_.store(allocated_bytes_.load()); }
    void freezeAllocations() { allocations_frozen_.store(true); }
    bool isDebugInstance() const;

    void writeBuffer(raii::BufferData& buffer, uint64_t offset, uint64_t size, const void* data) override;
    void readBuffer(raii::BufferData& buffer, uint64_t offset, uint64_t size, void* data) override;
    void fillBuffer(raii::BufferData& buffer, const void* pattern, uint64_t patternSize, uint64_t offset,
                    uint64_t size) override;

    // Images.
    std::shared_ptr<raii::VulkanImage> createImage2DArray(uint32_t width, uint32_t height, uint32_t layers,
                                                          VkFormat format, uint32_t levels);
    std::shared_ptr<raii::ImageData> createImage(uint32_t width, uint32_t height, uint32_t layers, DataType type,
                                                 uint32_t levels) override;
    std::shared_ptr<raii::ImageData> createMultichannelImage(uint32_t width, uint32_t height, uint32_t layers,
                                                             uint32_t channels, DataType type) override;
    std::shared_ptr<raii::ImageData> createDepthImage(uint32_t width, uint32_t height) override;
    void writeImage(raii::ImageData& image, const any_image& host) override;
    void readImage(raii::ImageData& image, any_image& host, uint32_t level) override;
    void generateMipmapLevels(raii::ImageData& image, uint32_t levels) override;
    void fillImage(raii::ImageData& image, int8_t value) override;
    void fillImage(raii::ImageData& image, uint8_t value) override;
    void fillImage(raii::ImageData& image, int16_t value) override;
    void fillImage(raii::ImageData& image, uint16_t value) override;
    void fillImage(raii::ImageData& image, int32_t value) override;
    void fillImage(raii::ImageData& image, uint32_t value) override;
    void fillImage(raii::ImageData& image, half value) override;
    void fillImage(raii::ImageData& image, float value) override;

    template <class T>
    void writeImageTyped(raii::VulkanImage& image, const typed_image<T>& host);
    template <class T>
    void readImageTyped(raii::VulkanImage& image, typed_image<T>& host, uint32_t level);

    // The blit rectangles of a mip chain, level 1 upwards: (w, h) of the source level of each blit.
    static std::vector<std::array<uint32_t, 2>> mipBlitSizes(uint32_t width, uint32_t height, uint32_t levels);
    // Records the blit that fills mip level `level` (1 upwards) of every layer from the level below it; the
    // engine gives each level a command buffer of its own.
    static void recordMipmapBlit(CommandRecorder& recorder, VkImage image, uint32_t width, uint32_t height,
                                 uint32_t layers, uint32_t level);

private:
    // Before host transfers, fills and mip chains: launches submitted earlier are finished, so their results
    // are seen and theirs are not overwritten.
    void waitForPendingWork();
    void clearImage(raii::ImageData& image, const vk::ClearColorValue& colour);
    vk::ClearColorValue unormAware(raii::ImageData& image, vk::ClearColorValue colour, double value) const;

    std::array<std::unique_ptr<raii::VulkanBuffer>, 2> readback_slots_;
    std::array<std::unique_ptr<raii::VulkanBuffer>, 2> upload_slots_;
    std::mutex readback_mutex_;
    std::mutex upload_mutex_;
    std::mutex oneshot_mutex_;
    mutable std::recursive_mutex engine_mutex_;

    std::atomic<uint64_t> allocated_bytes_{0};
    std::atomic<uint64_t> peak_allocated_bytes_{0};
    std::atomic<bool> allocations_frozen_{false};
    std::unique_ptr<PipelineRuntimeCache> pipeline_cache_;
    std::unique_ptr<Scheduler> scheduler_;
    std::vector<std::shared_ptr<vk::raii::DescriptorPool>> extra_pools_;
    std::unordered_map<std::string, std::shared_ptr<vk::raii::Fence>> fences_;
    std::shared_ptr<VkContext> device_context_;
    uint64_t device_index_ = ~uint64_t(0);
    DeviceInfo device_info_;
};

// The engine of the GPU context current on the calling thread; assertion failure when it has none.
ComputeEngine& currentEngine();
raii::VulkanImage& vulkanImage(raii::ImageData& image);
raii::VulkanBuffer& vulkanBuffer(raii::BufferData& buffer);

// Installs the Vulkan compute engine as the GPU layer's Vulkan provider (program start-up).
void useVulkanEngine();

}  // namespace tvk2
