/*
 * Owns the work on one Vulkan device: it creates buffers and images, moves data between host and
 * device, fills images, builds mip chains and hands out command buffers, fences and descriptor
 * sets. Transfers wait for the scheduler's launches, then record into a OneTimeCommands, submit it
 * and wait on a fence that is reused by name. Each kind of transfer therefore holds its own mutex
 * from recording to the end of the wait, while engine_mutex_ guards the pools, the queue, the
 * fence table and the two caches. Buffers share ownership of the device context and images that of
 * the whole engine, so both can outlive the code that made them. Teardown runs the other way:
 * staging buffers, caches, pools and fences go before the context.
 */
#include "gpu/tvk2_engine.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "core/exceptions.h"
#include "geom/number_format.h"
#include "gpu/context.h"
#include "gpu/tvk2_device_info.h"
#include "gpu/tvk2_errors.h"
#include "gpu/tvk2_formats.h"
#include "gpu/tvk2_launch.h"
#include "image/any_image.h"

namespace tvk2 {

namespace raii {

// Takes ownership of the buffer and its allocation. The info is copied if given; staging buffers
// pass it to reach their mapping, device buffers pass null.
VulkanBuffer::VulkanBuffer(std::shared_ptr<VkContext> context, VkBuffer buffer, VmaAllocation allocation,
                           const VmaAllocationInfo* info, uint64_t size)
    : context_(std::move(context)), buffer_(buffer), allocation_(allocation), size_(size) {
    if (info) allocation_info_ = std::make_unique<VmaAllocationInfo>(*info);
}

// The shared context_ is still held while this body runs, so the allocator exists even if the
// engine is already gone.
VulkanBuffer::~VulkanBuffer() {
    vmaDestroyBuffer(*context_->vma_, buffer_, allocation_);
}

// Fails for a buffer made without allocation info, which includes those of createDeviceBuffer:
// their content is reached through staging buffers.
void* VulkanBuffer::mappedData() const {
    if (!allocation_info_) throwAssertionError(155254647, 36);
    return allocation_info_->pMappedData;
}

// Makes host writes visible to the device where the memory is not host-coherent. It has to come
// after the write and before the submission that reads it.
void VulkanBuffer::flush(uint64_t offset, uint64_t size) const {
    wrappedCall("vmaFlushAllocation(getVma(), allocation_, offset, size)", 8215530931ULL, 51, "",
                [&] { return vmaFlushAllocation(*context_->vma_, allocation_, offset, size); });
}

// The counterpart for reading: call it after the fence wait and before the host reads, or
// non-coherent memory may still show old bytes.
void VulkanBuffer::invalidate(uint64_t offset, uint64_t size) const {
    wrappedCall("vmaInvalidateAllocation(getVma(), allocation_, offset, size)", 8215530932ULL, 57, "",
                [&] { return vmaInvalidateAllocation(*context_->vma_, allocation_, offset, size); });
}

// Takes over the image and its allocation from the moment the body starts. If a view can't be
// created, the handler destroys them itself, because the destructor does not run for an object
// whose constructor throws. The caller must not destroy them a second time.
VulkanImage::VulkanImage(std::shared_ptr<ComputeEngine> engine, VkImage image, VmaAllocation allocation,
                         vk::raii::Sampler sampler, VkImageAspectFlags aspect, VkFormat format, uint32_t width,
                         uint32_t height, uint32_t layers, uint32_t levels, uint32_t channels, uint64_t sizeEstimate)
    : width_(width),
      height_(height),
      layers_(layers),
      levels_(levels),
      channels_(channels),
      size_estimate_(sizeEstimate),
      engine_(std::move(engine)),
      image_(image),
      allocation_(allocation),
      sampler_(std::move(sampler)),
      aspect_mask_(aspect),
      format_(format) {
    try {
        // The index layers_ stands for all layers. An image of 3 layers gets one view from index 3
        // and then two views each for layers 0, 1 and 2.
        view_ = createView(layers_, true);
        layer_array_views_.reserve(layers_);
        layer_views_.reserve(layers_);
        // Each layer is viewed both as an array of one layer and as a plain 2D image, because a
        // shader's declared image kind has to match the view type.
        for (uint32_t i = 0; i < layers_; ++i) {
            layer_array_views_.push_back(createView(i, true));
            layer_views_.push_back(createView(i, false));
        }
    } catch (...) {
        // The views refer to the image, so they are dropped before it is destroyed.
        layer_views_.clear();
        layer_array_views_.clear();
        view_ = nullptr;
        vmaDestroyImage(engine_->getVma(), image_, allocation_);
        throw;
    }
}

VulkanImage::~VulkanImage() {
    // The views go before the image they look into.
    layer_views_.clear();
    layer_array_views_.clear();
    view_ = nullptr;
    // getVma and subAllocatedBytes can throw, and an exception leaving a destructor would end the
    // program, so it is printed instead.
    try {
        vmaDestroyImage(engine_->getVma(), image_, allocation_);
        // Takes off the same estimate that createImage2DArray counted, which keeps the total
        // balanced.
        engine_->subAllocatedBytes(size_estimate_);
    } catch (const std::exception& e) {
        printException(e);
    }
}

// An index below layers_ selects that layer and an index equal to layers_ selects them all. Every
// view covers the full mip chain.
vk::raii::ImageView VulkanImage::createView(uint32_t index, bool array) const {
    if (index > layers_) throwAssertionError(227386314, 54);
    const bool all = index == layers_;
    vk::ImageViewCreateInfo info(
        {}, vk::Image(image_), array ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D, vk::Format(format_),
        vk::ComponentMapping(),
        vk::ImageSubresourceRange(vk::ImageAspectFlags(aspect_mask_), 0, VK_REMAINING_MIP_LEVELS, all ? 0 : index,
                                  all ? layers_ : 1));
    return vk::raii::ImageView(engine_->getDevice(), info);
}

// Stricter than createView: the index of the all-layers view is refused here, since the two lists
// hold single layers only.
VkImageView VulkanImage::layerView(uint32_t index, bool array) const {
    if (index >= layers_) throwAssertionError(369413703, 88);
    return array ? *layer_array_views_[index] : *layer_views_[index];
}

// Moves all layers and levels to a new layout and returns once the device has done so. The caller
// states the layout it believes the image has; a mismatch is an error even if no change is asked
// for.
void VulkanImage::transitionLayout(int32_t oldLayout, int32_t newLayout) {
    if (oldLayout != layout_) throwAssertionError(395634510, 113);
    if (newLayout == oldLayout) return;
    ComputeEngine& engine = *engine_;
    // The fence is shared by name among all images of the engine, so the lock has to last until
    // the wait is over.
    std::lock_guard<std::mutex> lock(engine.oneshotMutex());
    OneTimeCommands commands(engine);
    const vk::ImageMemoryBarrier barrier(
        {}, {}, vk::ImageLayout(oldLayout), vk::ImageLayout(newLayout), VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED, vk::Image(image_),
        vk::ImageSubresourceRange(vk::ImageAspectFlags(aspect_mask_), 0, VK_REMAINING_MIP_LEVELS, 0, layers_));
    // Waits for all earlier stages and holds back all later ones, so the barrier needs no
    // knowledge of how the image was used.
    commands->pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands, {},
                              nullptr, nullptr, barrier);
    commands.submit("transitionLayout");
    commands.wait(345123451241ULL, 645);
    // Recorded only after the wait has succeeded; if a step above throws, the tracked layout keeps
    // its old value.
    layout_ = newLayout;
}

// Changes the record and issues no command. The image must be brought into newLayout by commands
// recorded elsewhere, otherwise later barriers and clears name a wrong layout.
void VulkanImage::setLayout(int32_t expected, int32_t newLayout) {
    if (expected != layout_) throwAssertionError(454856275, 144);
    layout_ = newLayout;
}

}  // namespace raii

// Recording starts at once, so commands can be added through the object as soon as it exists. The
// order is then submit, followed by wait.
OneTimeCommands::OneTimeCommands(ComputeEngine& engine) : engine_(engine), buffer_(engine.allocateCommandBuffer()) {
    buffer_.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
}

// pending_ is set between a submission and a successful wait, so normally this just returns the
// command buffer to its pool.
OneTimeCommands::~OneTimeCommands() {
    if (pending_) {
        // An unwinding caller never waited: the device may still run the buffer, which must not be freed.
        try {
            (void)engine_.getDevice().waitForFences(vk::Fence(**fence_), true, ComputeEngine::getInfiniteTimeout());
        } catch (const std::exception& e) {
            printException(e);
            // If the fence can't be waited for, an idle device is the remaining proof that the
            // buffer is unused. Errors are swallowed because a destructor must not throw.
            try {
                engine_.getDevice().waitIdle();
            } catch (...) {
            }
        }
    }
    engine_.releaseCommandBuffer(buffer_);
}

// The fence is fetched last before submission because getFence resets it; no earlier submission
// may still be using that name. pending_ is set after the submission, so a failed one leaves
// nothing to wait for.
void OneTimeCommands::submit(const std::string& fenceName) {
    buffer_.end();
    fence_ = engine_.getFence(fenceName);
    engine_.submit(buffer_, *fence_);
    pending_ = true;
}

// The code and line only identify the call site in an error. Waiting before submit is refused, as
// there is no fence yet. If the wait fails, pending_ stays set and the destructor waits again
// before the buffer is freed.
void OneTimeCommands::wait(uint64_t code, int line) {
    if (!fence_) throwAssertionError(45635243413412LL, line - 1);
    wrappedCall("getDevice().waitForFences(vk::Fence(*fence), true, getInfiniteTimeout())", code, line,
                engine_.deviceInfo().name_, [&] {
                    return engine_.getDevice().waitForFences(vk::Fence(**fence_), true,
                                                             ComputeEngine::getInfiniteTimeout());
                });
    pending_ = false;
}

// The order matters: the context must exist before the device is checked, and the staging buffers
// need its allocator. The cache and scheduler come last because they are built on this engine.
ComputeEngine::ComputeEngine(uint64_t deviceIndex, bool validation) : device_info_(deviceIndex) {
    device_index_ = deviceIndex;
    device_context_ = std::make_shared<VkContext>(deviceIndex, validation);
    DeviceInfo info(deviceIndex);
    // Checked against the instance of this engine's own context, since the index is a position in
    // that instance's device list.
    const bool suitable = info.checkSuitable(device_context_->instance_context_->instance(), true);
    device_info_ = std::move(info);
    if (!suitable) throwAssertionError(629844440093078LL, 724);
    // Two slots per direction let the host work on one chunk while the device copies the other.
    for (int i = 0; i < 2; ++i) {
        upload_slots_[i] = createUploadStagingBuffer(kStagingSize);
        readback_slots_[i] = createReadbackStagingBuffer(kStagingSize);
    }
    pipeline_cache_ = std::make_unique<PipelineRuntimeCache>(*this, 128);
    scheduler_ = std::make_unique<Scheduler>(*this, 2);
}

// The messages tell that releaseCaches was not called beforehand; the cleanup is then done here
// all the same.
ComputeEngine::~ComputeEngine() {
    releaseStagingBuffers();
    if (pipeline_cache_) std::cerr << "VulkanEngine: uncleared pipeline cache found" << std::endl;
    if (scheduler_) std::cerr << "VulkanEngine: uncleared scheduler found" << std::endl;
    // Both hold objects of the device: they go while it still exists.
    try {
        releaseCaches();
    } catch (const std::exception& e) {
        printException(e);
    }
    // Pools and fences are made from the device, so they are dropped before the engine gives up
    // its share of the context.
    extra_pools_.clear();
    fences_.clear();
    device_context_.reset();
}

// Takes both objects out under the lock and destroys them outside it, so waiting for launches
// doesn't block threads that need the mutex. A second call finds null pointers and does nothing.
// Afterwards getScheduler and getPipelineCache throw.
void ComputeEngine::releaseCaches() {
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineRuntimeCache> cache;
    {
        std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
        cache = std::move(pipeline_cache_);
        scheduler = std::move(scheduler_);
    }
    cache.reset();
    if (scheduler) {
        // Launches still on the device keep their buffers and descriptor sets until they are done.
        try {
            scheduler->waitAll();
        } catch (const std::exception& e) {
            printException(e);
        }
    }
    scheduler.reset();
}

// The lock covers the lookup, not the use: the reference stays valid until releaseCaches takes the
// scheduler away.
Scheduler& ComputeEngine::getScheduler() {
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    if (!scheduler_) throwAssertionError(789534274313LL, 736);
    return *scheduler_;
}

PipelineRuntimeCache& ComputeEngine::getPipelineCache() {
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    if (!pipeline_cache_) throwAssertionError(453634895043LL, 741);
    return *pipeline_cache_;
}

// Tries the context's pool, then each extra pool in order, and adds a new pool when all are full.
// Extra pools are kept until the engine ends, so sets freed in them make room for later ones.
std::shared_ptr<vk::raii::DescriptorSet> ComputeEngine::allocateDescriptorSet(
    const vk::raii::DescriptorSetLayout& layout) {
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    if (!device_context_ || !device_context_->descriptor_pool_) throwAssertionError(26077712935129LL, 682);
    const vk::DescriptorSetLayout handle = *layout;
    // Returns null for the two errors that mean this pool has no room, so the next can be tried.
    // Any other error is passed on.
    auto tryPool = [&](const vk::raii::DescriptorPool& pool) -> std::unique_ptr<vk::raii::DescriptorSet> {
        try {
            vk::raii::DescriptorSets sets(getDevice(), vk::DescriptorSetAllocateInfo(*pool, handle));
            return std::make_unique<vk::raii::DescriptorSet>(std::move(sets.front()));
        } catch (const vk::OutOfPoolMemoryError&) {
            return nullptr;
        } catch (const vk::FragmentedPoolError&) {
            return nullptr;
        }
    };
    std::unique_ptr<vk::raii::DescriptorSet> set = tryPool(*device_context_->descriptor_pool_);
    for (size_t i = 0; !set && i < extra_pools_.size(); ++i) set = tryPool(*extra_pools_[i]);
    if (!set) {
        // The shared pool is small; launches in flight on several threads outgrow it.
        extra_pools_.push_back(std::make_shared<vk::raii::DescriptorPool>(createDescriptorPool(getDevice())));
        // A fresh pool that can't hold the set is a real error, so nothing is caught here.
        vk::raii::DescriptorSets sets(getDevice(), vk::DescriptorSetAllocateInfo(**extra_pools_.back(), handle));
        set = std::make_unique<vk::raii::DescriptorSet>(std::move(sets.front()));
    }
    // Destroying a set returns it to its pool, and Vulkan lets one thread at a time touch a pool,
    // hence the lock. The mutex is recursive, so a set may be dropped by a thread that already
    // holds it. The deleter keeps a bare pointer to the engine, so sets must be released before
    // the engine is.
    return std::shared_ptr<vk::raii::DescriptorSet>(set.release(), [this](vk::raii::DescriptorSet* s) {
        std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
        delete s;
    });
}

// Each pair is a descriptor type and whether the binding is used. Unused bindings may have any
// type; a used one must be a storage buffer, a storage image, a sampled image or a combined image
// sampler. The list is checked but not compared with the layout.
std::shared_ptr<vk::raii::DescriptorSet> ComputeEngine::allocateDescriptorSetForBindings(
    const vk::raii::DescriptorSetLayout& layout, const std::vector<std::pair<uint32_t, bool>>& bindings) {
    for (const auto& [type, used] : bindings)
        if (used && type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE &&
            type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE && type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)
            throwAssertionError(389005302, 660, type);
    return allocateDescriptorSet(layout);
}

// Takes no lock and leaves the slots null, so no transfer may be running and writeBuffer and
// readBuffer can't be used afterwards.
void ComputeEngine::releaseStagingBuffers() {
    upload_slots_[0].reset();
    readback_slots_[0].reset();
    upload_slots_[1].reset();
    readback_slots_[1].reset();
}

// Fences are shared pointers: a holder keeps its own, and the next getFence under that name makes
// a new one.
void ComputeEngine::clearFences() {
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    fences_.clear();
}

// This accessor and those below test each link of the context and raise a coded error instead of
// following a null pointer.
const VkContext& ComputeEngine::context() const {
    if (!device_context_) throwAssertionError(823104721289038LL, 592);
    return *device_context_;
}

const vk::raii::Device& ComputeEngine::getDevice() const {
    if (!device_context_ || !device_context_->device_) throwAssertionError(823104721289038LL, 592);
    return *device_context_->device_;
}

const vk::raii::PhysicalDevice& ComputeEngine::getPhysicalDevice() const {
    if (!device_context_ || !device_context_->physical_device_) throwAssertionError(3464324414255702LL, 586);
    return *device_context_->physical_device_;
}

const vk::raii::Instance& ComputeEngine::getInstance() const {
    if (!device_context_ || !device_context_->instance_context_) throwAssertionError(352524414257502LL, 580);
    return device_context_->instance_context_->instance();
}

// vma_ points to the allocator handle, so both the pointer and the handle it leads to are tested.
VmaAllocator ComputeEngine::getVma() const {
    if (!device_context_ || !device_context_->vma_ || !*device_context_->vma_)
        throwAssertionError(823104721289036LL, 598);
    return *device_context_->vma_;
}

const vk::raii::Queue& ComputeEngine::getQueue() const {
    if (!device_context_ || !device_context_->queue_) throwAssertionError(769450975410122LL, 609);
    return *device_context_->queue_;
}

// Answers false when the context is absent, where the accessors above would throw.
bool ComputeEngine::isDebugInstance() const {
    return device_context_ && device_context_->instance_context_ &&
           device_context_->instance_context_->validation_enabled_;
}

// Vulkan requires a command pool to be used by one thread at a time, so allocation and release
// both take the engine lock. Give the buffer back through releaseCommandBuffer.
vk::raii::CommandBuffer ComputeEngine::allocateCommandBuffer() {
    if (!device_context_ || !device_context_->command_pool_) throwAssertionError(935441028376960LL, 615);
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    vk::raii::CommandBuffers buffers(getDevice(), vk::CommandBufferAllocateInfo(**device_context_->command_pool_,
                                                                                vk::CommandBufferLevel::ePrimary, 1));
    return std::move(buffers.front());
}

// clear() frees the buffer and empties the wrapper, so the wrapper's own destructor later has
// nothing to free outside the lock.
void ComputeEngine::releaseCommandBuffer(vk::raii::CommandBuffer& buffer) {
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    buffer.clear();
}

// Submitting to a queue also needs one thread at a time. The call returns without waiting; the
// fence signals completion.
void ComputeEngine::submit(const vk::raii::CommandBuffer& buffer, const vk::raii::Fence& fence) {
    const vk::raii::Queue& queue = getQueue();
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    const vk::CommandBuffer handle = *buffer;
    queue.submit(vk::SubmitInfo({}, {}, handle), *fence);
}

// One fence per name is created on first use and reset on each later one, so it comes back
// unsignalled. Resetting a fence that is still in use is not allowed, so those who share a name
// must take turns and wait before asking again, as writeBuffer does for each chunk under its
// mutex.
std::shared_ptr<vk::raii::Fence> ComputeEngine::getFence(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
    auto found = fences_.find(name);
    if (found != fences_.end()) {
        getDevice().resetFences(**found->second);
        return found->second;
    }
    auto fence = std::make_shared<vk::raii::Fence>(getDevice(), vk::FenceCreateInfo());
    fences_.emplace(name, fence);
    return fence;
}

// One second for a GPU and 120 seconds for a CPU device, which runs the same work far more slowly.
// Any other type is an error.
uint64_t ComputeEngine::getTimeoutNanosecs() const {
    if (device_info_.isGpu()) return 1000000000ULL;
    if (device_info_.isCpu()) return 120000000000ULL;
    throwAssertionError(546234241, 1294, device_info_.type_, device_info_.name_);
}

// Unlike OneTimeCommands, this wait is bounded. If it fails, the device may still be running the
// buffer, so it must not be freed on the strength of the return alone.
void ComputeEngine::submitAndWait(const vk::raii::CommandBuffer& buffer, const vk::raii::Fence& fence) {
    submit(buffer, fence);
    wrappedCall("getDevice().waitForFences(vk::Fence(*fence), true, getTimeoutNanosecs())", 345123451241ULL, 645,
                device_info_.name_,
                [&] { return getDevice().waitForFences(vk::Fence(*fence), true, getTimeoutNanosecs()); });
}

// ---- Buffers ----

std::shared_ptr<raii::BufferData> ComputeEngine::createDeviceBuffer(uint64_t size) {
    // Vulkan has no buffers of zero bytes.
    if (size == 0) throwAssertionError(435172894312LL, 751);
    const uint32_t family = context().queue_family_index_;
    VkBufferCreateInfo buffer_create_info{};
    buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_create_info.size = size;
    // One set of uses covers every role a buffer may get: copies both ways, kernel storage, and
    // vertex or index data for rendering.
    buffer_create_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    buffer_create_info.queueFamilyIndexCount = 1;
    buffer_create_info.pQueueFamilyIndices = &family;
    VmaAllocationCreateInfo allocation_info{};
    // Makes the allocation fail when it would exceed the heap budget, rather than let the driver
    // overcommit.
    allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation buffer_allocation = nullptr;
    wrappedCall(
        "vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, &buffer_allocation, nullptr)",
        308379010504948ULL, 766, "", [&] {
            return vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, &buffer_allocation,
                                   nullptr);
        });
    // From here the object owns the buffer, so the throw in the debug check below also frees it.
    // The null info marks it as having no host mapping.
    auto result = std::make_shared<raii::VulkanBuffer>(device_context_, buffer, buffer_allocation, nullptr, size);
    if (isDebugInstance()) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(getVma(), buffer_allocation, &info);
        // In a validating instance, an oversized allocation is an error. For 1000 bytes the limit
        // is 35456, so an allocation of 65536 bytes is refused.
        if (info.size >= allocationSizeLimit(size)) throwAssertionError(56345243241LL, 776, size, uint64_t(info.size));
    }
    return result;
}

namespace {

// What differs between the upload and the readback buffers: usage, allocation flags and the codes
// and lines that identify each failure.
struct StagingKind {
    VkBufferUsageFlags usage;
    VmaAllocationCreateFlags flags;
    uint64_t code;
    int line;
    int64_t allOnes;
    int allOnesLine;
    int64_t null;
    int nullLine;
};

}  // namespace

// Creates a buffer that stays mapped for its whole life, so transfers copy through the stored
// pointer without mapping each time.
static std::unique_ptr<raii::VulkanBuffer> makeStaging(ComputeEngine& engine, const std::shared_ptr<VkContext>& context,
                                                       uint64_t size, const StagingKind& kind) {
    VkBufferCreateInfo buffer_create_info{};
    buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_create_info.size = size;
    buffer_create_info.usage = kind.usage;
    buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.flags = kind.flags;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer staging_buffer = VK_NULL_HANDLE;
    VmaAllocation staging_buffer_allocation = nullptr;
    VmaAllocationInfo staging_alloc_info{};
    wrappedCall(
        "vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &staging_buffer, "
        "&staging_buffer_allocation, &staging_alloc_info)",
        kind.code, kind.line, "", [&] {
            return vmaCreateBuffer(engine.getVma(), &buffer_create_info, &allocation_info, &staging_buffer,
                                   &staging_buffer_allocation, &staging_alloc_info);
        });
    // Wrapped before the pointer is tested, so that a failing test below releases the buffer.
    auto result = std::make_unique<raii::VulkanBuffer>(context, staging_buffer, staging_buffer_allocation,
                                                       &staging_alloc_info, size);
    // Neither an all-ones nor a null address can be copied to; each has its own error code.
    if (staging_alloc_info.pMappedData == reinterpret_cast<void*>(~uintptr_t(0)))
        throwAssertionError(kind.allOnes, kind.allOnesLine);
    if (!staging_alloc_info.pMappedData) throwAssertionError(kind.null, kind.nullLine);
    return result;
}

// The host writes this memory from front to back and does not read it, which the sequential write
// hint tells the allocator. Code that reads from the mapping would go against that hint.
std::unique_ptr<raii::VulkanBuffer> ComputeEngine::createUploadStagingBuffer(uint64_t size) {
    return makeStaging(*this, device_context_, size,
                       {VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                            VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                        30837901050495318ULL, 1313, 1273819231, 1317, 1273819232, 1318});
}

// The host reads these buffers, so the random access hint is given instead of the sequential write
// one.
std::unique_ptr<raii::VulkanBuffer> ComputeEngine::createReadbackStagingBuffer(uint64_t size) {
    return makeStaging(*this, device_context_, size,
                       {VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                            VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                        308375350495318ULL, 1338, 6273819231, 1342, 6273819232, 1343});
}

// The bytes are added before the frozen check, so they stay counted when it throws. The caller has
// to take them off again, as createImage2DArray does.
void ComputeEngine::addAllocatedBytes(uint64_t n) {
    const uint64_t total = allocated_bytes_.fetch_add(n) + n;
    uint64_t peak = peak_allocated_bytes_.load();
    if (isDebugInstance() && allocations_frozen_.load()) throwAssertionError(624914984, 815, n, total, peak);
    // Raises the peak without a lock. A failed exchange reloads peak, so with total 150 and
    // another thread storing 170 meanwhile, the loop ends and 170 stays.
    while (total > peak && !peak_allocated_bytes_.compare_exchange_weak(peak, total)) {
    }
}

// The check is repeated with the fresh value after each failed exchange, so the counter can't go
// below zero even if several threads subtract. On the error the counter is unchanged.
void ComputeEngine::subAllocatedBytes(uint64_t n) {
    uint64_t current = allocated_bytes_.load();
    do {
        if (n > current) throwAssertionError(702395163, 825);
    } while (!allocated_bytes_.compare_exchange_weak(current, current - n));
}

// The pointer is fetched under the lock and the wait runs outside it, so other threads can go on
// using the engine. The scheduler must not be released meanwhile. After releaseCaches there is
// nothing to wait for.
void ComputeEngine::waitForPendingWork() {
    Scheduler* scheduler = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(engine_mutex_);
        scheduler = scheduler_.get();
    }
    if (scheduler) scheduler->waitAll();
}

// The interface hands out the base type; a buffer of another implementation is refused here
// instead of being misread.
raii::VulkanBuffer& vulkanBuffer(raii::BufferData& buffer) {
    auto* b = dynamic_cast<raii::VulkanBuffer*>(&buffer);
    if (!b) throwAssertionError(4351245312LL, 402);
    return *b;
}

raii::VulkanImage& vulkanImage(raii::ImageData& image) {
    auto* i = dynamic_cast<raii::VulkanImage*>(&image);
    if (!i) throwAssertionError(4351245313LL, 408);
    return *i;
}

// Sends the data in chunks of kStagingSize, with host and device overlapping. For 2.5 chunks n is
// 3: pass 0 fills slot 0; pass 1 submits slot 0 and fills slot 1; pass 2 submits slot 1 and fills
// slot 0 with the half chunk; pass 3 submits that. The extra pass exists to send the last chunk.
void ComputeEngine::writeBuffer(raii::BufferData& destination, uint64_t offset, uint64_t size, const void* source) {
    raii::VulkanBuffer& target = vulkanBuffer(destination);
    // Launches still on the device may use this buffer, so they are finished before it is
    // overwritten.
    waitForPendingWork();
    std::lock_guard<std::mutex> lock(upload_mutex_);
    const uint64_t n = geom::divCeilChecked(size, kStagingSize);
    // Full chunks except perhaps the last, which holds what is left. It must be called with an
    // index below n, or the subtraction would wrap around.
    auto chunk = [&](uint64_t i) { return std::min(kStagingSize, size - i * kStagingSize); };
    std::unique_ptr<OneTimeCommands> pending;
    for (uint64_t i = 0; i <= n; ++i) {
        if (i >= 1) {
            pending = std::make_unique<OneTimeCommands>(*this);
            const raii::VulkanBuffer& slot = *upload_slots_[(i - 1) % 2];
            (*pending)->copyBuffer(vk::Buffer(slot.buffer()), vk::Buffer(target.buffer()),
                                   vk::BufferCopy(0, offset + (i - 1) * kStagingSize, chunk(i - 1)));
            pending->submit("writeBuffer");
        }
        if (i < n) {
            // This slot is free: it last held chunk i - 2, whose copy was waited for at the end of
            // the previous pass.
            const raii::VulkanBuffer& slot = *upload_slots_[i % 2];
            std::memcpy(slot.mappedData(), static_cast<const uint8_t*>(source) + i * kStagingSize, chunk(i));
            // Has to precede the submission in the next pass, which makes the device read the
            // slot.
            slot.flush(0, chunk(i));
        }
        // Waits at the end of the pass, after the host has filled the other slot, which is where
        // the overlap comes from. Waiting earlier would be correct but slower.
        if (i >= 1) {
            pending->wait(453151251236ULL, 1390);
            pending.reset();
        }
    }
}

// The mirror of writeBuffer: pass i starts the device copy of chunk i into one slot while the host
// empties the other, holding chunk i - 1. Pass 0 has nothing to empty and pass n nothing to start.
void ComputeEngine::readBuffer(raii::BufferData& source, uint64_t offset, uint64_t size, void* destination) {
    raii::VulkanBuffer& from = vulkanBuffer(source);
    waitForPendingWork();
    std::lock_guard<std::mutex> lock(readback_mutex_);
    const uint64_t n = geom::divCeilChecked(size, kStagingSize);
    auto chunk = [&](uint64_t i) { return std::min(kStagingSize, size - i * kStagingSize); };
    std::unique_ptr<OneTimeCommands> pending;
    for (uint64_t i = 0; i <= n; ++i) {
        if (i < n) {
            pending = std::make_unique<OneTimeCommands>(*this);
            (*pending)->copyBuffer(vk::Buffer(from.buffer()), vk::Buffer(readback_slots_[i % 2]->buffer()),
                                   vk::BufferCopy(offset + i * kStagingSize, 0, chunk(i)));
            pending->submit("readBuffer");
        }
        if (i >= 1) {
            const raii::VulkanBuffer& slot = *readback_slots_[(i - 1) % 2];
            // The copy into this slot was waited for in the previous pass, so its bytes are
            // complete; invalidating makes them visible to the host.
            slot.invalidate(0, chunk(i - 1));
            std::memcpy(static_cast<uint8_t*>(destination) + (i - 1) * kStagingSize, slot.mappedData(), chunk(i - 1));
        }
        // The next pass reads this slot, so the copy must be finished before the loop goes on.
        if (i < n) {
            pending->wait(675623543242141ULL, 1464);
            pending.reset();
        }
    }
}

// Widens a pattern of 1, 2 or 4 bytes to the 32-bit word Vulkan fills with. The offset and size
// are in bytes.
void ComputeEngine::fillBuffer(raii::BufferData& buffer, const void* pattern, uint64_t patternSize, uint64_t offset,
                               uint64_t size) {
    raii::VulkanBuffer& target = vulkanBuffer(buffer);
    if (size % 4 != 0) throwAssertionError(45611113489567LL, 1403);
    // Vulkan fills whole words from a word-aligned offset; refused here rather than left to the driver.
    if (offset % 4 != 0) throwAssertionError(45611113489570LL, 1404, offset);
    if (patternSize != 1 && patternSize != 2 && patternSize != 4)
        throwAssertionError(45611113489571LL, 1405, patternSize);
    uint8_t bytes[4];
    // Repeats the pattern in memory order: the bytes AB CD become AB CD AB CD. Copying them into
    // the word keeps that order in the buffer whatever the host's byte order.
    for (int j = 0; j < 4; ++j) bytes[j] = static_cast<const uint8_t*>(pattern)[j % patternSize];
    uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    waitForPendingWork();
    // An empty fill is valid here but not in Vulkan, so it ends before recording. It has still
    // checked its arguments and waited for pending launches.
    if (size == 0) return;
    std::lock_guard<std::mutex> lock(oneshot_mutex_);
    OneTimeCommands commands(*this);
    commands->fillBuffer(vk::Buffer(target.buffer()), offset, size, word);
    commands.submit("fillBuffer");
    commands.wait(45611113489569ULL, 1420);
}

// ---- Images ----

std::shared_ptr<raii::VulkanImage> ComputeEngine::createImage2DArray(uint32_t width, uint32_t height, uint32_t layers,
                                                                     VkFormat format, uint32_t levels) {
    if (width == 0 || height == 0) throwAssertionError(537424666, 859);
    if (layers == 0) throwAssertionError(975169407, 860);
    if (levels == 0) throwAssertionError(23743654, 861);
    // A format is accepted if it is the depth format or appears in one of the two supported lists.
    const VkFormat depth = depthStencilFormat(DT_FLOAT32);
    uint32_t channels = format == depth ? 1 : 0;
    bool recognised = false;
    for (DataType t : supportedImageTypes())
        if (imageFormat(t) == format) {
            recognised = true;
            channels = 1;
        }
    // Runs second, so a format found in both lists takes its channel count from this one.
    for (const auto& [t, c] : supportedMultichannelTypes())
        if (multichannelImageFormat(t, c) == format) {
            recognised = true;
            channels = c;
        }
    if (!recognised && format != depth) throwAssertionError(116330000, 889);
    // Used for the byte counter and stored in the image, which takes the same number off on
    // release.
    const uint64_t estimate = estimateImageMemory(width, height, format, layers, levels);
    vk::SamplerCreateInfo samplerInfo({}, vk::Filter::eLinear, vk::Filter::eLinear, vk::SamplerMipmapMode::eLinear,
                                      vk::SamplerAddressMode::eClampToEdge, vk::SamplerAddressMode::eClampToEdge,
                                      vk::SamplerAddressMode::eClampToEdge, 0.0f, false, 0.0f, false,
                                      vk::CompareOp::eNever, 0.0f, 1000.0f, vk::BorderColor::eFloatTransparentBlack,
                                      false);
    // Created before the image, so that a failure here leaves no image to clean up.
    vk::raii::Sampler sampler(getDevice(), samplerInfo);
    const bool isDepth = format == depth;
    const VkImageAspectFlags aspect = isDepth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // Colour images can be sampled, written by kernels and rendered to; depth images can be copied
    // and attached.
    const VkImageUsageFlags usage = isDepth ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                            : VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A size equal to the limit passes. The test uses the limit stored by limitRefusal and runs
    // before anything is allocated.
    const uint32_t limit = device_info_.max_image_dimension_2d_;
    if (std::max(width, height) > limit)
        throw vk_exception(concatText("Vulkan device ", device_info_.name_, " can't create image2DArray ", layers, "x",
                                      width, "x", height, " (format=", formatName(format), ")",
                                      " because maximum image dimension is ", limit));
    const uint32_t family = context().queue_family_index_;
    VkImageCreateInfo image_create_info{};
    image_create_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_create_info.imageType = VK_IMAGE_TYPE_2D;
    image_create_info.format = format;
    image_create_info.extent = {width, height, 1};
    image_create_info.mipLevels = levels;
    image_create_info.arrayLayers = layers;
    image_create_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_create_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_create_info.usage = usage;
    image_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_create_info.queueFamilyIndexCount = 1;
    image_create_info.pQueueFamilyIndices = &family;
    image_create_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation image_allocation = nullptr;
    wrappedCall("vmaCreateImage(getVma(), &image_create_info, &allocation_info, &image, &image_allocation, nullptr)",
                43514123421321ULL, 932, "", [&] {
                    return vmaCreateImage(getVma(), &image_create_info, &allocation_info, &image, &image_allocation,
                                          nullptr);
                });
    // The estimate is counted before the record exists, so that the record's release always takes it off.
    try {
        addAllocatedBytes(estimate);
    } catch (...) {
        // addAllocatedBytes counts before it throws, so the estimate is taken off here. No object
        // owns the image yet, so it is destroyed here too.
        subAllocatedBytes(estimate);
        vmaDestroyImage(getVma(), image, image_allocation);
        throw;
    }
    std::shared_ptr<raii::VulkanImage> result;
    try {
        // The image holds a shared pointer to the engine, so the engine itself must be owned by
        // one.
        result = std::make_shared<raii::VulkanImage>(shared_from_this(), image, image_allocation, std::move(sampler),
                                                     aspect, format, width, height, layers, levels, channels, estimate);
    } catch (...) {
        // Only the count is undone: when creating the views fails, the VulkanImage constructor has
        // already destroyed the image.
        subAllocatedBytes(estimate);
        throw;
    }
    // Checks the estimate against the real allocation for images without a mip chain. If it
    // throws, releasing the result destroys the image and corrects the count.
    if (isDebugInstance() && levels == 1) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(getVma(), image_allocation, &info);
        if (info.size > estimate)
            throwAssertionError(975744024, 945, estimate, uint64_t(info.size), width, height, layers,
                                formatName(format));
    }
    return result;
}

std::shared_ptr<raii::ImageData> ComputeEngine::createImage(uint32_t width, uint32_t height, uint32_t layers,
                                                            DataType type, uint32_t levels) {
    return createImage2DArray(width, height, layers, imageFormat(type), levels);
}

std::shared_ptr<raii::ImageData> ComputeEngine::createMultichannelImage(uint32_t width, uint32_t height,
                                                                        uint32_t layers, uint32_t channels,
                                                                        DataType type) {
    return createImage2DArray(width, height, layers, multichannelImageFormat(type, channels), 1);
}

std::shared_ptr<raii::ImageData> ComputeEngine::createDepthImage(uint32_t width, uint32_t height) {
    return createImage2DArray(width, height, 1, depthStencilFormat(DT_FLOAT32), 1);
}

// Lists the source size of each blit, one entry per level after the first. For 5x3 and 4 levels it
// gives 5x3, 2x1 and 1x1: sides are halved, rounded down and kept at 1 or more. Fewer than 2
// levels give an empty list.
std::vector<std::array<uint32_t, 2>> ComputeEngine::mipBlitSizes(uint32_t width, uint32_t height, uint32_t levels) {
    std::vector<std::array<uint32_t, 2>> sizes;
    for (uint32_t i = 1; i < levels; ++i) {
        sizes.push_back({width, height});
        width = std::max(1u, width / 2);
        height = std::max(1u, height / 2);
    }
    return sizes;
}

// Fills one level from the level before it, for all layers in one blit. The level must be at least
// 1, since level 0 has no source and the size list would be empty. For level 2 of a 5x3 image the
// source is 2x1 and the target 1x1.
void ComputeEngine::recordMipmapBlit(CommandRecorder& recorder, VkImage image, uint32_t width, uint32_t height,
                                     uint32_t layers, uint32_t level) {
    const auto [w, h] = mipBlitSizes(width, height, level + 1).back();
    const int32_t w2 = int32_t(std::max(1u, w / 2)), h2 = int32_t(std::max(1u, h / 2));
    const vk::ImageBlit blit(vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, level - 1, 0, layers),
                             {vk::Offset3D(0, 0, 0), vk::Offset3D(int32_t(w), int32_t(h), 1)},
                             vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, level, 0, layers),
                             {vk::Offset3D(0, 0, 0), vk::Offset3D(w2, h2, 1)});
    // Source and destination are different levels of the same image. Both are named as being in
    // the general layout, so the image must be in it when this runs.
    recorder.blitImage(vk::Image(image), vk::ImageLayout::eGeneral, vk::Image(image), vk::ImageLayout::eGeneral, blit,
                       vk::Filter::eLinear);
}

// The caller's level count must not exceed that of the image; with fewer than 2 there is nothing
// to build.
void ComputeEngine::generateMipmapLevels(raii::ImageData& image, uint32_t levels) {
    raii::VulkanImage& target = vulkanImage(image);
    if (levels < 2) return;
    waitForPendingWork();
    std::lock_guard<std::mutex> lock(oneshot_mutex_);
    // Each level is submitted and waited for by itself, because the next one reads it. Putting all
    // blits into one command buffer would need a barrier between them.
    for (uint32_t level = 1; level < levels; ++level) {
        OneTimeCommands commands(*this);
        CommandBufferRecorder recorder(*commands);
        recordMipmapBlit(recorder, target.getImage(), target.width_, target.height_, target.layers_, level);
        commands.submit("generateMipmapLevels");
        commands.wait(4512341231ULL, 1151);
    }
}

// Clears the first mip level of every layer; other levels keep their content. The layout comes
// from the image's record, so that has to be true to the device's state.
void ComputeEngine::clearImage(raii::ImageData& image, const vk::ClearColorValue& colour) {
    raii::VulkanImage& target = vulkanImage(image);
    waitForPendingWork();
    std::lock_guard<std::mutex> lock(oneshot_mutex_);
    OneTimeCommands commands(*this);
    const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS);
    commands->clearColorImage(vk::Image(target.getImage()), vk::ImageLayout(target.getLayout()), colour, range);
    commands.submit("fillImage");
    commands.wait(4512341232ULL, 1180);
}

vk::ClearColorValue ComputeEngine::unormAware(raii::ImageData& image, vk::ClearColorValue colour, double value) const {
    // A normalised image reads its clear colour as a float: the stored number must come out as the value.
    const VkFormat format = vulkanImage(image).getFormat();
    if (format == VK_FORMAT_R8_UNORM) {
        // Dividing by the largest code undoes the scaling on storage: 128 becomes about 0.502,
        // which is stored as 128 again. Other formats get the colour back unchanged.
        const float f = float(value / 255.0);
        colour.setFloat32({f, f, f, f});
    } else if (format == VK_FORMAT_R16_UNORM) {
        const float f = float(value / 65535.0);
        colour.setFloat32({f, f, f, f});
    }
    return colour;
}

namespace {

// Vulkan reads a clear colour as signed, unsigned or floating point according to the image format,
// so these helpers set the matching member. All four channels get the same value.
vk::ClearColorValue intColour(int32_t v) {
    return vk::ClearColorValue(std::array<int32_t, 4>{v, v, v, v});
}
vk::ClearColorValue uintColour(uint32_t v) {
    return vk::ClearColorValue(std::array<uint32_t, 4>{v, v, v, v});
}
vk::ClearColorValue floatColour(float v) {
    return vk::ClearColorValue(std::array<float, 4>{v, v, v, v});
}

}  // namespace

// Widening to 32 bits keeps the sign, so -1 stays -1. The image's format should be of the same
// kind as the value in these overloads.
void ComputeEngine::fillImage(raii::ImageData& image, int8_t value) {
    clearImage(image, intColour(value));
}
void ComputeEngine::fillImage(raii::ImageData& image, int16_t value) {
    clearImage(image, intColour(value));
}
void ComputeEngine::fillImage(raii::ImageData& image, int32_t value) {
    clearImage(image, intColour(value));
}
// The 8- and 16-bit unsigned types can be stored in normalised formats, so they go through
// unormAware. The 32-bit overload has no such case there.
void ComputeEngine::fillImage(raii::ImageData& image, uint8_t value) {
    clearImage(image, unormAware(image, uintColour(value), value));
}
void ComputeEngine::fillImage(raii::ImageData& image, uint16_t value) {
    clearImage(image, unormAware(image, uintColour(value), value));
}
void ComputeEngine::fillImage(raii::ImageData& image, uint32_t value) {
    clearImage(image, uintColour(value));
}
// Every half value is exactly representable as a float, so nothing is lost before the clear.
void ComputeEngine::fillImage(raii::ImageData& image, half value) {
    clearImage(image, floatColour(float(value)));
}
void ComputeEngine::fillImage(raii::ImageData& image, float value) {
    clearImage(image, floatColour(value));
}

// A missing engine and one of another kind end in the same error, since the cast gives null for
// both. The reference does not own the engine, so the current context has to keep it alive while
// it is used.
ComputeEngine& currentEngine() {
    const auto engine = gpu::Context::current().vulkanEngine();
    auto* e = dynamic_cast<ComputeEngine*>(engine.get());
    if (!e) throwAssertionError(213233292, 56);
    return *e;
}

}  // namespace tvk2
