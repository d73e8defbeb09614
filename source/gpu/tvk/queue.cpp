/*
 * Fetches one queue of a family, creates the command pool that goes with it, and turns batches
 * into VkSubmitInfo records for submission. Both ways of submitting go through toSubmitInfos,
 * whose records only point into the batches, so the batches must stay unchanged until
 * vkQueueSubmit returns. submit leaves completion to the caller, while submitAndWait blocks on a
 * fence of its own.
 */
#include "gpu/tvk/queue.h"

#include "gpu/tvk/vk_check.h"

namespace tvk {

// The kind is ignored: the family alone selects the queue, at index 0, so the device must have
// been created with a queue of that family.
Queue::Queue(VkDevice device, uint32_t family_idx, Type) : device_(device) {
    VK_CHECK_AT(9, VKF.vkGetDeviceQueue(device, family_idx, 0, &queue_));
    VkCommandPoolCreateInfo cmdPoolInfo{};
    cmdPoolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets a single buffer be reset, also implicitly by vkBeginCommandBuffer. RendererCore::record
    // begins the same buffer again and again and depends on this.
    cmdPoolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cmdPoolInfo.queueFamilyIndex = family_idx;
    VK_CHECK_AT(15, VKF.vkCreateCommandPool(device, &cmdPoolInfo, nullptr, &command_pool_));
}

// Destroying the pool frees its command buffers, so none may still be executing. The VkQueue
// belongs to the device and needs no release.
Queue::~Queue() {
    if (command_pool_ != VK_NULL_HANDLE) VK_CHECK_AT(20, VKF.vkDestroyCommandPool(device_, command_pool_, nullptr));
}

std::vector<VkSubmitInfo> Queue::toSubmitInfos(const std::vector<SubmitBatch>& batches) {
    std::vector<VkSubmitInfo> infos;
    infos.reserve(batches.size());
    for (const auto& batch : batches) {
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        // An empty list keeps the zero count and null pointer of info{}.
        if (!batch.wait.semaphores.empty()) {
            // This one count covers both arrays: two semaphores need two stage masks, or Vulkan
            // reads past the end of the shorter one.
            info.waitSemaphoreCount = uint32_t(batch.wait.semaphores.size());
            info.pWaitSemaphores = batch.wait.semaphores.data();
            info.pWaitDstStageMask = batch.wait.stage_masks.data();
        }
        if (!batch.command_buffers.empty()) {
            info.commandBufferCount = uint32_t(batch.command_buffers.size());
            info.pCommandBuffers = batch.command_buffers.data();
        }
        if (!batch.signal_semaphores.empty()) {
            info.signalSemaphoreCount = uint32_t(batch.signal_semaphores.size());
            info.pSignalSemaphores = batch.signal_semaphores.data();
        }
        infos.push_back(info);
    }
    return infos;
}

void Queue::submit(const std::vector<SubmitBatch>& batches) {
    const auto submit_infos = toSubmitInfos(batches);
    VK_CHECK_AT(62, VKF.vkQueueSubmit(queue_, (uint32_t) submit_infos.size(), submit_infos.data(), VK_NULL_HANDLE));
}

void Queue::submitAndWait(const std::vector<SubmitBatch>& batches) {
    const auto submit_infos = toSubmitInfos(batches);
    VkFenceCreateInfo fenceCreateInfo{};
    fenceCreateInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    VK_CHECK_AT(49, VKF.vkCreateFence(device_, &fenceCreateInfo, nullptr, &fence));
    // The fence goes on every path, a failed submission or wait included.
    struct FenceGuard {
        VkDevice device;
        VkFence fence;
        ~FenceGuard() { VK_CHECK_AT(55, VKF.vkDestroyFence(device, fence, nullptr)); }
    } guard{device_, fence};
    // The fence signals once all batches have completed, not just the last one.
    VK_CHECK_AT(51, VKF.vkQueueSubmit(queue_, (uint32_t) submit_infos.size(), submit_infos.data(), fence));
    VK_CHECK_AT(53, VKF.vkWaitForFences(device_, 1, &fence, VK_TRUE, defines::global_timelimit));
}

// The temporary vector holds a copy of the batch and lives until the wait returns.
void Queue::submitAndWait(const SubmitBatch& batch) { submitAndWait(std::vector<SubmitBatch>{batch}); }

}  // namespace tvk
