#include "gpu/tvk/compute_pipeline.h"

#include "gpu/tvk/vk_check.h"

namespace tvk {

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
    const VkDescriptorSetLayout set_layout = create_info_.descriptors->layoutHandle();
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(create_info_.push_constant_size)};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &set_layout;
    if (create_info_.push_constant_size != 0) {
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
    }
    VK_CHECK(VKF.vkCreatePipelineLayout(create_info_.context->device(), &layoutInfo, nullptr, &pipeline_layout_));
}

void ComputePipeline::createPipelineCache() {
    VkPipelineCacheCreateInfo cacheInfo{};
    cacheInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VK_CHECK(VKF.vkCreatePipelineCache(create_info_.context->device(), &cacheInfo, nullptr, &pipeline_cache_));
}

void ComputePipeline::createPipeline() {
    VkComputePipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipelineInfo.stage = create_info_.stage;
    pipelineInfo.layout = pipeline_layout_;
    VK_CHECK(VKF.vkCreateComputePipelines(create_info_.context->device(), pipeline_cache_, 1, &pipelineInfo, nullptr,
                                          &pipeline_));
}

void ComputePipeline::destroy() noexcept {
    const VkDevice device = create_info_.context->device();
    if (pipeline_ != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyPipeline(device, pipeline_, nullptr));
    if (pipeline_cache_ != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyPipelineCache(device, pipeline_cache_, nullptr));
    if (pipeline_layout_ != VK_NULL_HANDLE) VK_CHECK(VKF.vkDestroyPipelineLayout(device, pipeline_layout_, nullptr));
    pipeline_ = VK_NULL_HANDLE;
    pipeline_cache_ = VK_NULL_HANDLE;
    pipeline_layout_ = VK_NULL_HANDLE;
}

VkPipelineShaderStageCreateInfo computeStage(const ShaderModule& shader) {
    VkPipelineShaderStageCreateInfo stage{};
    stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    stage.module = shader.handle();
    stage.pName = shader.entryPoint().c_str();
    return stage;
}

}  // namespace tvk
