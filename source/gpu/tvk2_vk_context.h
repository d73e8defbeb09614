#pragma once

// The Vulkan device context of the compute layer: the logical device of one physical device with the objects
// the whole layer shares (allocator, queue, command and descriptor pools). The engine makes exactly one.

#include <memory>

#include "gpu/tvk2_allocator.h"
#include "gpu/tvk2_instance.h"
#include "gpu/tvk2_vulkan.h"
#include "gpu/vulkan_interface.h"

namespace tvk2 {

class VkContext {
public:
    VkContext(uint64_t deviceIndex, bool validation);
    ~VkContext();
    VkContext(const VkContext&) = delete;
    VkContext& operator=(const VkContext&) = delete;

    DeviceInfo device_info_;
    std::shared_ptr<InstanceContext> instance_context_;
    std::shared_ptr<vk::raii::PhysicalDevice> physical_device_;
    uint32_t queue_family_index_ = 0xFFFFFFFF;
    std::shared_ptr<vk::raii::Device> device_;
    std::shared_ptr<VmaAllocator> vma_;
    std::shared_ptr<vk::raii::Queue> queue_;
    std::shared_ptr<vk::raii::CommandPool> command_pool_;
    std::shared_ptr<vk::raii::DescriptorPool> descriptor_pool_;

private:
    void teardown() noexcept;
};

// Sizes of one descriptor pool; the engine adds pools of this size as its launches need them.
constexpr uint32_t kDescriptorPoolSets = 6;
constexpr uint32_t kDescriptorPoolDescriptors = 128;
vk::raii::DescriptorPool createDescriptorPool(const vk::raii::Device& device);

}  // namespace tvk2
