#pragma once

// One Vulkan queue with a command pool of its family, and the records that describe a submission. The
// device makes one queue per distinct family and hands the same object out for every kind it serves.

#include <cstdint>
#include <vector>

#include "gpu/tvk2_vulkan.h"

namespace tvk {

// The semaphores a submission waits on, with one stage mask each (the builders keep the two in step).
struct WaitList {
    WaitList() = default;
    WaitList(const std::vector<VkSemaphore>& semaphores, const std::vector<VkPipelineStageFlags>& stage_masks)
        : semaphores(semaphores), stage_masks(stage_masks) {}
    WaitList(VkSemaphore semaphore, VkPipelineStageFlags stage_mask) : semaphores{semaphore}, stage_masks{stage_mask} {}

    std::vector<VkSemaphore> semaphores;
    std::vector<VkPipelineStageFlags> stage_masks;
};

// The arrays behind one VkSubmitInfo. Every handle is borrowed.
struct SubmitBatch {
    SubmitBatch(const std::vector<VkCommandBuffer>& command_buffers, const WaitList& wait,
                const std::vector<VkSemaphore>& signal_semaphores)
        : command_buffers(command_buffers), wait(wait), signal_semaphores(signal_semaphores) {}
    SubmitBatch(VkCommandBuffer command_buffer, const WaitList& wait, const std::vector<VkSemaphore>& signal_semaphores)
        : command_buffers{command_buffer}, wait(wait), signal_semaphores(signal_semaphores) {}
    // A null signal semaphore signals nothing.
    SubmitBatch(VkCommandBuffer command_buffer, const WaitList& wait, VkSemaphore signal)
        : command_buffers{command_buffer}, wait(wait) {
        if (signal != VK_NULL_HANDLE) signal_semaphores.push_back(signal);
    }
    SubmitBatch(const std::vector<VkCommandBuffer>& command_buffers, const WaitList& wait, VkSemaphore signal)
        : command_buffers(command_buffers), wait(wait), signal_semaphores{signal} {}

    std::vector<VkCommandBuffer> command_buffers;
    WaitList wait;
    std::vector<VkSemaphore> signal_semaphores;
};

class Queue {
public:
    enum class Type : int32_t { General = 0, Compute = 1, Transfer = 2 };

    Queue(VkDevice device, uint32_t family_idx, Type type);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    VkCommandPool commandPool() const { return command_pool_; }
    operator VkQueue() const { return queue_; }

    // One vkQueueSubmit of all batches, without a fence.
    void submit(const std::vector<SubmitBatch>& batches);
    // One vkQueueSubmit with a temporary fence, waited for at most defines::global_timelimit.
    void submitAndWait(const std::vector<SubmitBatch>& batches);
    void submitAndWait(const SubmitBatch& batch);

    // Points into `batches`: valid while they live unchanged.
    static std::vector<VkSubmitInfo> toSubmitInfos(const std::vector<SubmitBatch>& batches);

private:
    VkDevice device_;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
};

}  // namespace tvk
