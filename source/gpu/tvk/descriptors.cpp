/*
 * Creates the Vulkan objects through which one shader program reaches its resources, and fills
 * them. The constructor turns one list of bindings into pool, layout and set, in that order,
 * because the set is allocated from the first two. After that the update methods only rewrite
 * entries of that same set: single-item forms wrap their argument into a list, list forms check it
 * and build the info structs, and everything ends in write(). The set must not be in use by
 * pending GPU work while it is updated or destroyed.
 */
#include "gpu/tvk/descriptors.h"

#include <stdexcept>

#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

Descriptors::Descriptors(std::shared_ptr<Context> context, std::vector<DescriptorBinding> bindings)
    : context_(std::move(context)), bindings_(std::move(bindings)) {
    // The destructor does not run for an object whose constructor throws, so whatever was created
    // up to the failure is released here by hand.
    try {
        createDescriptorPool();
        createDescriptorSetLayout();
        allocateDescriptorSet();
    } catch (...) {
        destroy();
        throw;
    }
}

Descriptors::~Descriptors() { destroy(); }

void Descriptors::createDescriptorPool() {
    std::vector<VkDescriptorPoolSize> sizes;
    // One entry per binding is enough even when types repeat, since Vulkan adds up entries of the
    // same type: storage image bindings of 1 and 4 leave room for 5.
    for (const auto& b : bindings_) sizes.push_back({VkDescriptorType(b.type), b.count});
    VkDescriptorPoolCreateInfo descriptorPoolInfo{};
    descriptorPoolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // The pool serves exactly the one set of this object; a second allocation would exceed it.
    descriptorPoolInfo.maxSets = 1;
    descriptorPoolInfo.poolSizeCount = uint32_t(sizes.size());
    descriptorPoolInfo.pPoolSizes = sizes.data();
    VK_CHECK(VKF.vkCreateDescriptorPool(context_->device(), &descriptorPoolInfo, nullptr, &descriptor_pool_));
}

// The layout takes the same types and counts as the pool sizes. No immutable samplers are given,
// so samplers arrive later through updateCombinedImageSamplers.
void Descriptors::createDescriptorSetLayout() {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (const auto& b : bindings_)
        layout_bindings.push_back({b.binding, VkDescriptorType(b.type), b.count, b.stages, nullptr});
    VkDescriptorSetLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layoutInfo.bindingCount = uint32_t(layout_bindings.size());
    layoutInfo.pBindings = layout_bindings.data();
    VK_CHECK(VKF.vkCreateDescriptorSetLayout(context_->device(), &layoutInfo, nullptr, &descriptor_set_layout_));
}

void Descriptors::allocateDescriptorSet() {
    VkDescriptorSetAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocInfo.descriptorPool = descriptor_pool_;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &descriptor_set_layout_;
    VK_CHECK(VKF.vkAllocateDescriptorSets(context_->device(), &allocInfo, &descriptor_set_));
}

// Works on a half-built object because null handles are skipped, and a second call does nothing
// because the handles are cleared. The set needs no call of its own: destroying the pool frees it.
void Descriptors::destroy() noexcept {
    if (descriptor_set_layout_ != VK_NULL_HANDLE)
        VK_CHECK(VKF.vkDestroyDescriptorSetLayout(context_->device(), descriptor_set_layout_, nullptr));
    if (descriptor_pool_ != VK_NULL_HANDLE)
        VK_CHECK(VKF.vkDestroyDescriptorPool(context_->device(), descriptor_pool_, nullptr));
    descriptor_set_layout_ = VK_NULL_HANDLE;
    descriptor_pool_ = VK_NULL_HANDLE;
    descriptor_set_ = VK_NULL_HANDLE;
}

// Callers pass either image or buffer infos and null for the other; the type decides which one
// Vulkan reads, and it must be the type the binding was declared with. The infos are read during
// the call, so local vectors suffice. dstArrayElement stays 0 from the zeroed struct, so a list
// shorter than the binding leaves the later elements as they were.
void Descriptors::write(uint32_t binding, VkDescriptorType type, uint32_t count,
                        const VkDescriptorImageInfo* image_infos, const VkDescriptorBufferInfo* buffer_infos) {
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = descriptor_set_;
    write.dstBinding = binding;
    write.descriptorCount = count;
    write.descriptorType = type;
    write.pImageInfo = image_infos;
    write.pBufferInfo = buffer_infos;
    VK_CHECK(VKF.vkUpdateDescriptorSets(context_->device(), 1, &write, 0, nullptr));
}

void Descriptors::writeImages(uint32_t binding, VkDescriptorType type,
                              const std::vector<VkDescriptorImageInfo>& infos) {
    write(binding, type, uint32_t(infos.size()), infos.data(), nullptr);
}

void Descriptors::updateStorageImageViews(uint32_t binding, const std::vector<VkImageView>& views,
                                          const std::vector<VkImageLayout>& layouts) {
    // A write of no descriptors is not a valid Vulkan write.
    if (views.empty()) throw std::runtime_error("No samplers to update");
    std::vector<VkDescriptorImageInfo> infos;
    // A layouts list shorter than the views throws from at() before Vulkan is called; surplus
    // layouts are ignored. Storage images are read and written without a sampler, hence the null
    // handle.
    for (size_t i = 0; i < views.size(); ++i) infos.push_back({VK_NULL_HANDLE, views[i], layouts.at(i)});
    writeImages(binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, infos);
}

// Each pointer is dereferenced for its view, so none may be null. The set stores plain view
// handles and does not keep the images alive.
void Descriptors::updateStorageImages(uint32_t binding, const std::vector<std::shared_ptr<ImageBuffer>>& images,
                                      VkImageLayout layout) {
    std::vector<VkImageView> views;
    for (const auto& image : images) views.push_back(image->view());
    updateStorageImageViews(binding, views, std::vector<VkImageLayout>(views.size(), layout));
}

void Descriptors::updateStorageImage(uint32_t binding, const std::shared_ptr<ImageBuffer>& image,
                                     VkImageLayout layout) {
    updateStorageImages(binding, {image}, layout);
}

void Descriptors::updateInputAttachment(uint32_t binding, const std::shared_ptr<ImageBuffer>& image,
                                        VkImageLayout layout) {
    updateInputAttachmentView(binding, image->view(), layout);
}

void Descriptors::updateStorageImageView(uint32_t binding, const VkImageView& view, VkImageLayout layout) {
    updateStorageImageViews(binding, {view}, {layout});
}

void Descriptors::updateCombinedImageSamplers(uint32_t binding, const std::vector<VkImageView>& views,
                                              const std::vector<VkImageLayout>& layouts,
                                              const std::vector<VkSampler>& samplers) {
    if (views.empty()) throw std::runtime_error("No samplers to update");
    std::vector<VkDescriptorImageInfo> infos;
    // Views set the length; samplers and layouts must each have at least as many entries, or at()
    // throws before the set is touched.
    for (size_t i = 0; i < views.size(); ++i) infos.push_back({samplers.at(i), views[i], layouts.at(i)});
    writeImages(binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, infos);
}

void Descriptors::updateCombinedImageSampler(uint32_t binding, const VkImageView& view, VkImageLayout layout,
                                             VkSampler sampler) {
    updateCombinedImageSamplers(binding, {view}, {layout}, {sampler});
}

void Descriptors::updateInputAttachmentView(uint32_t binding, VkImageView view, VkImageLayout layout) {
    writeImages(binding, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, {{VK_NULL_HANDLE, view, layout}});
}

// The first buffer fixes the kind for the whole list. Equality of kinds is stricter than equality
// of descriptor types: an index buffer next to a storage buffer is refused although both would be
// written as storage buffers.
void Descriptors::updateBuffers(uint32_t binding, const std::vector<std::shared_ptr<Buffer2>>& buffers) {
    if (buffers.empty()) throw std::runtime_error("No buffers to update");
    const uint32_t kind = buffers.front()->kind();
    std::vector<VkDescriptorBufferInfo> infos;
    for (const auto& buffer : buffers) {
        if (buffer->kind() != kind) throw std::runtime_error("Descriptor type mismatch");
        // Offset 0 with VK_WHOLE_SIZE exposes the complete buffer to the shader.
        infos.push_back({buffer->handle(), 0, VK_WHOLE_SIZE});
    }
    VkDescriptorType type;
    // This relies on the numbering of the kinds: those up to kStorage become storage buffers, so a
    // new kind numbered below it would join them without an error.
    if (kind <= Buffer2::kStorage)
        type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    else if (kind == Buffer2::kUniform)
        type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    else
        throw std::runtime_error("Unexpected buffer type");
    write(binding, type, uint32_t(infos.size()), nullptr, infos.data());
}

}  // namespace tvk
