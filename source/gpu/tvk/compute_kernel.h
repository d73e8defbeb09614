#pragma once

// One compute shader made ready for dispatch: its descriptor set, its pipeline, a primary command buffer of
// its own, a timestamp pair (only when kernel timing was on at construction), a semaphore and a fence, and
// the barrier and clears that every recording places before the dispatch.
//
// T is the push-constant record: the pipeline's push-constant range is sizeof(T) bytes and recording pushes
// one T. CommonComputeKernel<void> has no push constants (the mip-chain kernels). The owner fills
// barrier_info_ and clear_requests_; recording reads them and leaves them in force for the next launch.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpu/tvk/compute_pipeline.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk/descriptors.h"
#include "gpu/tvk/queue.h"
#include "gpu/tvk/vk_check.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

// The most image barriers and clear requests one recording takes.
constexpr size_t kMaxKernelBarriers = 100;
constexpr size_t kMaxKernelClears = 100;

struct KernelBarrierInfo {
    std::vector<VkImageMemoryBarrier> image_barriers;
    VkPipelineStageFlags src_stage_mask = 0;  // 0: no barrier unless image barriers are given
};

struct KernelClearRequest {
    VkImage image_handle = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    VkClearColorValue clear_value{};
};

namespace detail {

// The Vulkan objects every kernel owns, made and given back the same way whatever T is.
struct KernelObjects {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

VkCommandPool kernelCommandPool(const Context& context, Queue::Type type);
std::shared_ptr<ComputePipeline> buildKernelPipeline(const std::shared_ptr<Context>& context,
                                                     const std::shared_ptr<Descriptors>& descriptors,
                                                     const std::string& name, uint64_t push_constant_size,
                                                     std::vector<VkPipelineShaderStageCreateInfo>& stages);
// Everything made here is given back again when a later step fails.
KernelObjects createKernelObjects(const Context& context, Queue::Type type, bool with_query_pool);
void destroyKernelObjects(const Context& context, Queue::Type type, KernelObjects& objects) noexcept;

// Binds pipeline and set, pushes `push_size` bytes at `constants` (none when 0), then the barrier, the
// clears and the dispatch. The limits are checked where the commands they guard would go.
void recordKernelDispatch(VkCommandBuffer command_buffer, const ComputePipeline& pipeline,
                          const Descriptors& descriptors, const void* constants, uint32_t push_size,
                          const KernelBarrierInfo& barrier_info, const std::vector<KernelClearRequest>& clears,
                          uint32_t glob_x, uint32_t glob_y);
// Resets and begins `command_buffer`, records one dispatch between the timestamps (queries 0 and 1 of
// `query_pool`, when there is a pool and timing is on) and ends it.
void beginKernelCommandBuffer(VkCommandBuffer command_buffer, VkQueryPool query_pool);
void endKernelCommandBuffer(VkCommandBuffer command_buffer, VkQueryPool query_pool);

}  // namespace detail

template <class T = void>
class CommonComputeKernel {
public:
    using LocalSize = std::pair<int32_t, int32_t>;

    // `name` is looked up in the shader registry as given; an empty name is kept as "undefined". Only the
    // General and Compute queues serve kernels ("No such queue").
    CommonComputeKernel(const std::shared_ptr<Context>& context, const std::string& name,
                        const std::vector<DescriptorBinding>& bindings, LocalSize local_size = {16, 16},
                        Queue::Type queue_type = Queue::Type::Compute)
        : context_(context),
          name_(name.empty() ? std::string("undefined") : name),
          queue_type_(queue_type),
          local_size_(local_size) {
        descriptors_ = std::make_shared<Descriptors>(context_, bindings);
        pipeline_ = detail::buildKernelPipeline(context_, descriptors_, name, kPushSize, shader_stages_);
        const detail::KernelObjects objects =
            detail::createKernelObjects(*context_, queue_type_, vk_time_kernels.load());
        command_buffer_ = objects.command_buffer;
        query_pool_ = objects.query_pool;
        semaphore_ = objects.semaphore;
        fence_ = objects.fence;
        barrier_info_.src_stage_mask = 0;
    }

    // Does not wait: the owner must not destroy a kernel whose command buffer is still pending.
    ~CommonComputeKernel() {
        detail::KernelObjects objects{command_buffer_, query_pool_, semaphore_, fence_};
        detail::destroyKernelObjects(*context_, queue_type_, objects);
    }
    CommonComputeKernel(const CommonComputeKernel&) = delete;
    CommonComputeKernel& operator=(const CommonComputeKernel&) = delete;

    VkCommandPool dispatchCommandPool() const { return detail::kernelCommandPool(*context_, queue_type_); }

    // Appends one dispatch of glob_x x glob_y x 1 groups to a command buffer the caller has begun.
    // `constants` points to one T; the kernel without push constants ignores it.
    void recordDispatch(VkCommandBuffer command_buffer, const T* constants, uint32_t glob_x, uint32_t glob_y) const {
        detail::recordKernelDispatch(command_buffer, *pipeline_, *descriptors_, constants, kPushSize, barrier_info_,
                                     clear_requests_, glob_x, glob_y);
    }

    // Re-records command_buffer_ from scratch around one dispatch and leaves it executable. On a limit
    // error it is left unended: it must not be submitted, and the next recording resets it.
    void recordCommandBuffer(const T* constants, uint32_t glob_x, uint32_t glob_y) const {
        detail::beginKernelCommandBuffer(command_buffer_, query_pool_);
        recordDispatch(command_buffer_, constants, glob_x, glob_y);
        detail::endKernelCommandBuffer(command_buffer_, query_pool_);
    }

    std::shared_ptr<Context> context_;
    std::string name_;
    std::shared_ptr<Descriptors> descriptors_;
    std::shared_ptr<ComputePipeline> pipeline_;
    VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
    VkQueryPool query_pool_ = VK_NULL_HANDLE;
    std::vector<VkPipelineShaderStageCreateInfo> shader_stages_;
    VkSemaphore semaphore_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    Queue::Type queue_type_;
    KernelBarrierInfo barrier_info_;
    std::vector<KernelClearRequest> clear_requests_;
    LocalSize local_size_;

private:
    static constexpr uint32_t pushSize() {
        if constexpr (std::is_void_v<T>)
            return 0;
        else
            return uint32_t(sizeof(T));
    }
    static constexpr uint32_t kPushSize = pushSize();
};

}  // namespace tvk
