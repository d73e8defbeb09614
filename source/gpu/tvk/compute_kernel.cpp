/*
 * Prepares compute shaders as kernels and records their dispatches. The kernel template in the
 * header builds its pipeline first, then its Vulkan objects, keeps the resulting handles and
 * passes them back for each recording and for destruction. A self-contained recording runs begin,
 * dispatch, end on the kernel's own command buffer; the dispatch step also works alone on a
 * command buffer that the caller has begun. Errors leave as exceptions, except during destruction,
 * which swallows them.
 */
#include "gpu/tvk/compute_kernel.h"

#include <stdexcept>

namespace tvk::detail {

VkCommandPool kernelCommandPool(const Context& context, Queue::Type type) {
    // Any other queue kind throws here, so both allocation and freeing of a command buffer pass
    // through the same test.
    if (type != Queue::Type::General && type != Queue::Type::Compute) throw std::runtime_error("No such queue");
    return context.device().queue(type).commandPool();
}

// Looks the shader up, writes its stage record into the caller's `stages` and compiles the
// pipeline from that record. A failed compilation throws out of make_shared, so the caller never
// receives a half-built pipeline.
std::shared_ptr<ComputePipeline> buildKernelPipeline(const std::shared_ptr<Context>& context,
                                                     const std::shared_ptr<Descriptors>& descriptors,
                                                     const std::string& name, uint64_t push_constant_size,
                                                     std::vector<VkPipelineShaderStageCreateInfo>& stages) {
    const ShaderModule* shader = context->device().shaderCache().get(name, vk::ShaderStageFlagBits::eAll);
    // Cleared first so that the vector ends up with exactly one entry, the one front() copies into
    // the create info below.
    stages.clear();
    stages.push_back(computeStage(*shader));
    ComputePipeline::CreateInfo info;
    info.context = context;
    info.descriptors = descriptors;
    info.stage = stages.front();
    info.push_constant_size = push_constant_size;
    return std::make_shared<ComputePipeline>(info);
}

// Handles start null and are filled one by one, so the catch block can pass the partly filled
// record to destroyKernelObjects. If the semaphore fails with timing on, for example, the command
// buffer and the query pool are given back, while the null semaphore and fence are skipped.
KernelObjects createKernelObjects(const Context& context, Queue::Type type, bool with_query_pool) {
    // The queue kind is checked before anything is allocated.
    const VkCommandPool pool = kernelCommandPool(context, type);
    const VkDevice device = context.device();
    KernelObjects objects;
    try {
        VkCommandBufferAllocateInfo commandBufferAllocateInfo{};
        commandBufferAllocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        commandBufferAllocateInfo.commandPool = pool;
        commandBufferAllocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        commandBufferAllocateInfo.commandBufferCount = 1;
        VK_CHECK(VKF.vkAllocateCommandBuffers(device, &commandBufferAllocateInfo, &objects.command_buffer));

        if (with_query_pool) {
            VkQueryPoolCreateInfo query_pool_create_info{};
            query_pool_create_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            query_pool_create_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
            // Two timestamps: query 0 is written at begin and query 1 at end.
            query_pool_create_info.queryCount = 2;
            VK_CHECK(VKF.vkCreateQueryPool(device, &query_pool_create_info, nullptr, &objects.query_pool));
        }

        // Tested like the fence: a kernel with a garbage semaphore would fail later and far from here.
        VkSemaphoreCreateInfo sema_ci{};
        sema_ci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VK_CHECK(VKF.vkCreateSemaphore(device, &sema_ci, nullptr, &objects.semaphore));

        // No signaled flag is set, so the fence starts unsignaled and a wait before the first
        // submission that uses it would not be satisfied.
        VkFenceCreateInfo fenceCreateInfo{};
        fenceCreateInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VK_CHECK(VKF.vkCreateFence(device, &fenceCreateInfo, nullptr, &objects.fence));
    } catch (...) {
        destroyKernelObjects(context, type, objects);
        throw;
    }
    return objects;
}

// Takes a complete or a partly filled record. `type` must be the kind used at creation, because
// the command buffer has to return to the pool it came from.
void destroyKernelObjects(const Context& context, Queue::Type type, KernelObjects& objects) noexcept {
    try {
        const VkDevice device = context.device();
        if (objects.semaphore != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroySemaphore(device, objects.semaphore, nullptr));
        if (objects.fence != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyFence(device, objects.fence, nullptr));
        // A pool exists only when timing was on at construction; the switch at teardown plays no part.
        if (objects.query_pool != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyQueryPool(device, objects.query_pool, nullptr));
        if (objects.command_buffer != VK_NULL_HANDLE)
            VK_CHECK(VKF.vkFreeCommandBuffers(device, kernelCommandPool(context, type), 1, &objects.command_buffer));
    } catch (...) {
        // Only a device set that is gone can fail here; its objects went with it.
    }
    // Nulling the handles makes a second call on the same record do nothing.
    objects = KernelObjects{};
}

// Appends to a command buffer that is already in the recording state and neither begins nor ends
// it. A limit error throws after the binds were recorded, so the caller must discard or reset the
// buffer then.
void recordKernelDispatch(VkCommandBuffer command_buffer, const ComputePipeline& pipeline,
                          const Descriptors& descriptors, const void* constants, uint32_t push_size,
                          const KernelBarrierInfo& barrier_info, const std::vector<KernelClearRequest>& clears,
                          uint32_t glob_x, uint32_t glob_y) {
    VK_CHECK(VKF.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.handle()));
    const VkDescriptorSet descriptors_handle = descriptors.handle();
    // One set, bound at index 0 without dynamic offsets, which matches the single set layout in
    // the pipeline layout.
    VK_CHECK(VKF.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layoutHandle(), 0, 1,
                                         &descriptors_handle, 0, nullptr));
    // Vulkan does not allow a push of zero bytes, and a kernel without push constants has no range
    // in its layout to push into. `constants` is not read in that case and may be null.
    if (push_size != 0)
        VK_CHECK(VKF.vkCmdPushConstants(command_buffer, pipeline.layoutHandle(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                        push_size, constants));

    // Image barriers replace the memory barrier; they are never recorded together.
    if (!barrier_info.image_barriers.empty()) {
        // Exactly 100 barriers still pass; 101 throw.
        if (barrier_info.image_barriers.size() > kMaxKernelBarriers)
            throw std::runtime_error("Too many image barriers!");
        // A zero source mask is not a valid barrier: image transitions that wait for nothing start at the
        // top of the pipe.
        const VkPipelineStageFlags src_stage_mask = barrier_info.src_stage_mask != 0
                                                        ? barrier_info.src_stage_mask
                                                        : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
        VK_CHECK(VKF.vkCmdPipelineBarrier(command_buffer, src_stage_mask, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                                          nullptr, 0, nullptr, uint32_t(barrier_info.image_barriers.size()),
                                          barrier_info.image_barriers.data()));
    } else if (barrier_info.src_stage_mask != 0) {
        VkMemoryBarrier memory_barrier{};
        memory_barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        memory_barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        memory_barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        VK_CHECK(VKF.vkCmdPipelineBarrier(command_buffer, barrier_info.src_stage_mask,
                                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &memory_barrier, 0, nullptr, 0,
                                          nullptr));
    }

    if (!clears.empty()) {
        if (clears.size() > kMaxKernelClears) throw std::runtime_error("Too many clear requests!");
        // Base mip 0, one mip, base layer 0, one layer: a clear touches only the first level of
        // the first layer, even when the image has more.
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (const KernelClearRequest& request : clears)
            VK_CHECK(VKF.vkCmdClearColorImage(command_buffer, request.image_handle, request.layout,
                                              &request.clear_value, 1, &range));
    }

    // The counts are workgroups, not pixels, so the caller has already divided by the shader's
    // local size. With 16x16 groups, a 1920x1080 area takes 120 by 68 groups, since 1080 / 16 =
    // 67.5 is rounded up.
    VK_CHECK(VKF.vkCmdDispatch(command_buffer, glob_x, glob_y, 1));
}

void beginKernelCommandBuffer(VkCommandBuffer command_buffer, VkQueryPool query_pool) {
    // The command buffer must not be pending, and its pool must allow individual resets. This also
    // recovers a buffer that an earlier failed recording left unended.
    VK_CHECK((void)VKF.vkResetCommandBuffer(command_buffer, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT));
    // The flags stay zero, so the recording is not limited to one submission; it can be submitted
    // again once the previous run has finished.
    VkCommandBufferBeginInfo cmdBufferBeginInfo{};
    cmdBufferBeginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VK_CHECK(VKF.vkBeginCommandBuffer(command_buffer, &cmdBufferBeginInfo));
    // A kernel built while timing was off has no pool, and records no query even when timing is on now.
    // Top of pipe before and bottom of pipe after, so that the pair spans the whole dispatch.
    if (query_pool != VK_NULL_HANDLE && vk_time_kernels) {
        // Queries must be reset before each new write, so both are reset here, ahead of the first
        // timestamp.
        VK_CHECK(VKF.vkCmdResetQueryPool(command_buffer, query_pool, 0, 2));
        VK_CHECK(VKF.vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query_pool, 0));
    }
}

void endKernelCommandBuffer(VkCommandBuffer command_buffer, VkQueryPool query_pool) {
    if (query_pool != VK_NULL_HANDLE && vk_time_kernels)
        VK_CHECK(VKF.vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool, 1));
    // Moves the buffer from recording to executable; without it, a submission is invalid.
    VK_CHECK(VKF.vkEndCommandBuffer(command_buffer));
}

}  // namespace tvk::detail
