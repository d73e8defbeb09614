/*
 * Builds and destroys a compute pipeline together with its layout and cache. Construction goes
 * layout, cache, pipeline, because the last step takes the other two as inputs; failure and normal
 * destruction share one cleanup path that skips null handles. The free functions hold the parts
 * that do not depend on the class, so other pipeline kinds can use them.
 */
#include "gpu/tvk/compute_pipeline.h"

#include "gpu/tvk/vk_check.h"

namespace tvk {

// A destructor does not run for an object whose constructor throws, so the catch block has to
// release the handles itself. Those not reached are still null from their member initializers.
ComputePipeline::ComputePipeline(const CreateInfo& create_info) : create_info_(create_info) {
    try {
        createPipelineLayout();
        createPipelineCache();
        createPipeline();
    } catch (...) {
        // Nothing made so far outlives the failed construction.
        destroy();
        throw;
    }
}

ComputePipeline::~ComputePipeline() { destroy(); }

void ComputePipeline::createPipelineLayout() {
    // The tvk:: qualifier is needed: inside the class, the member of the same name hides the free
    // function.
    pipeline_layout_ = tvk::createPipelineLayout(create_info_.context->device(), create_info_.descriptors->layoutHandle(),
                                                 VK_SHADER_STAGE_COMPUTE_BIT, uint32_t(create_info_.push_constant_size));
}

void ComputePipeline::createPipelineCache() {
    pipeline_cache_ = tvk::createPipelineCache(create_info_.context->device());
}

void ComputePipeline::createPipeline() {
    VkComputePipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    // The stage record is copied, but its module and entry point name are only borrowed. Both must
    // stay alive until the creation call returns.
    pipelineInfo.stage = create_info_.stage;
    pipelineInfo.layout = pipeline_layout_;
    VK_CHECK(VKF.vkCreateComputePipelines(create_info_.context->device(), pipeline_cache_, 1, &pipelineInfo, nullptr,
                                          &pipeline_));
}

// The device is reached through the stored context, which must therefore be non-null, even when
// construction failed at the first step.
void ComputePipeline::destroy() noexcept {
    destroyPipelineObjects(create_info_.context->device(), pipeline_, pipeline_cache_, pipeline_layout_);
}

VkPipelineLayout createPipelineLayout(VkDevice device, VkDescriptorSetLayout set_layout, VkShaderStageFlags push_stages,
                                      uint32_t push_size) {
    const VkPushConstantRange range{push_stages, 0, push_size};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &set_layout;
    // A range of size zero is invalid in Vulkan, so the range count stays 0 then. A 20-byte record
    // gives one range covering bytes 0 to 19.
    if (push_size != 0) {
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
    }
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout));
    return layout;
}

VkPipelineCache createPipelineCache(VkDevice device) {
    // No initial data is given, so the cache starts empty and nothing is carried over from earlier
    // runs.
    VkPipelineCacheCreateInfo cacheInfo{};
    cacheInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkCreatePipelineCache(device, &cacheInfo, nullptr, &cache));
    return cache;
}

// The handles are taken by reference so that the caller's own variables become null, which makes a
// repeated call harmless.
void destroyPipelineObjects(VkDevice device, VkPipeline& pipeline, VkPipelineCache& cache,
                            VkPipelineLayout& layout) noexcept {
    if (pipeline != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyPipeline(device, pipeline, nullptr));
    if (cache != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyPipelineCache(device, cache, nullptr));
    if (layout != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyPipelineLayout(device, layout, nullptr));
    pipeline = VK_NULL_HANDLE;
    cache = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
}

VkPipelineShaderStageCreateInfo computeStage(const ShaderModule& shader) {
    VkPipelineShaderStageCreateInfo stage{};
    stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    stage.module = shader.handle();
    // Points into the shader's own string instead of copying it, so the record must not be used
    // after that string is gone.
    stage.pName = shader.entryPoint().c_str();
    return stage;
}

}  // namespace tvk
