#pragma once

// One descriptor pool, set layout and set for one shader program, and the writes that point its bindings at
// images, samplers and buffers. Pipelines take layoutHandle(); recording binds handle().

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/tvk/buffer.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class ImageBuffer;

struct DescriptorBinding {
    DescriptorBinding(uint32_t binding, uint32_t type, uint32_t stages)
        : binding(binding), count(1), type(type), stages(stages) {}
    DescriptorBinding(uint32_t binding, uint32_t count, uint32_t type, uint32_t stages)
        : binding(binding), count(count), type(type), stages(stages) {}

    uint32_t binding;
    uint32_t count;
    uint32_t type;    // VkDescriptorType
    uint32_t stages;  // VkShaderStageFlags
};

class Descriptors {
public:
    Descriptors(std::shared_ptr<Context> context, std::vector<DescriptorBinding> bindings);
    ~Descriptors();
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    VkDescriptorSet handle() const { return descriptor_set_; }
    VkDescriptorSetLayout layoutHandle() const { return descriptor_set_layout_; }
    const std::vector<DescriptorBinding>& bindings() const { return bindings_; }

    // Every write checks its lists before the one vkUpdateDescriptorSets: a refused write leaves the set as
    // it was. List element i fills array element i of the binding.
    // The images' views, all in one layout; an empty list is refused ("No samplers to update").
    void updateStorageImages(uint32_t binding, const std::vector<std::shared_ptr<ImageBuffer>>& images,
                             VkImageLayout layout);
    void updateStorageImage(uint32_t binding, const std::shared_ptr<ImageBuffer>& image, VkImageLayout layout);
    void updateInputAttachment(uint32_t binding, const std::shared_ptr<ImageBuffer>& image, VkImageLayout layout);
    void updateStorageImageViews(uint32_t binding, const std::vector<VkImageView>& views,
                                 const std::vector<VkImageLayout>& layouts);
    void updateStorageImageView(uint32_t binding, const VkImageView& view, VkImageLayout layout);
    void updateCombinedImageSamplers(uint32_t binding, const std::vector<VkImageView>& views,
                                     const std::vector<VkImageLayout>& layouts, const std::vector<VkSampler>& samplers);
    void updateCombinedImageSampler(uint32_t binding, const VkImageView& view, VkImageLayout layout,
                                    VkSampler sampler);
    void updateInputAttachmentView(uint32_t binding, VkImageView view, VkImageLayout layout);
    // Storage-buffer writes for index, vertex, host and storage buffers, uniform-buffer writes for uniform
    // buffers; every buffer of one write must be of one kind.
    void updateBuffers(uint32_t binding, const std::vector<std::shared_ptr<Buffer2>>& buffers);

private:
    void createDescriptorPool();
    void createDescriptorSetLayout();
    void allocateDescriptorSet();
    void destroy() noexcept;
    void write(uint32_t binding, VkDescriptorType type, uint32_t count, const VkDescriptorImageInfo* image_infos,
               const VkDescriptorBufferInfo* buffer_infos);
    void writeImages(uint32_t binding, VkDescriptorType type, const std::vector<VkDescriptorImageInfo>& infos);

    std::shared_ptr<Context> context_;
    std::vector<DescriptorBinding> bindings_;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout descriptor_set_layout_ = VK_NULL_HANDLE;
    VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
};

}  // namespace tvk
