#pragma once

// The compiled form of one compute shader: its pipeline layout (the descriptors' set layout and an optional
// push-constant block for the compute stage), its own pipeline cache and the pipeline. The context and the
// descriptors are held until the three handles are gone.

#include <cstdint>
#include <memory>

#include "gpu/tvk/context.h"
#include "gpu/tvk/descriptors.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class ComputePipeline {
public:
    struct CreateInfo {
        std::shared_ptr<Context> context;
        std::shared_ptr<Descriptors> descriptors;
        VkPipelineShaderStageCreateInfo stage{};
        uint64_t push_constant_size = 0;  // 0: no push constants
    };

    explicit ComputePipeline(const CreateInfo& create_info);
    ~ComputePipeline();
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;

    VkPipeline handle() const { return pipeline_; }
    VkPipelineLayout layoutHandle() const { return pipeline_layout_; }

private:
    void createPipelineLayout();
    void createPipelineCache();
    void createPipeline();
    void destroy() noexcept;

    CreateInfo create_info_;
    VkPipelineCache pipeline_cache_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// What compute and graphics pipelines make alike: a layout of one descriptor set with an optional
// push-constant range (`push_size` 0: none) for `push_stages`, an empty cache, and their destruction (null
// handles skipped, each handle left null).
VkPipelineLayout createPipelineLayout(VkDevice device, VkDescriptorSetLayout set_layout, VkShaderStageFlags push_stages,
                                      uint32_t push_size);
VkPipelineCache createPipelineCache(VkDevice device);
void destroyPipelineObjects(VkDevice device, VkPipeline& pipeline, VkPipelineCache& cache,
                            VkPipelineLayout& layout) noexcept;

// The stage record every compute user fills: the module of `shader` from the device's shader cache.
VkPipelineShaderStageCreateInfo computeStage(const ShaderModule& shader);

}  // namespace tvk
