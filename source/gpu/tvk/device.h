#pragma once

// One physical device brought into service for the rendering engine: extensions, properties and PCI
// location, the vendor rule, the required features, a logical device with one queue that serves every
// queue kind, the shader cache, the device memory size and the memory allocator. A device whose set-up
// fails reports why on standard output and stays uninitialised; enumerateDevices drops it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu/tvk/device_identity.h"
#include "gpu/tvk/queue.h"
#include "gpu/tvk/shader_cache.h"
#include "gpu/tvk2_allocator.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Instance;

// Owns the device's allocator handle.
class MemoryAllocator {
public:
    explicit MemoryAllocator(VmaAllocatorCreateInfo create_info);
    ~MemoryAllocator();
    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    VmaAllocator allocator_ = nullptr;
};

class Device {
public:
    Device(Instance& instance, vk::raii::PhysicalDevice&& physical_device);
    ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool initialized() const { return initialized_; }
    // General, Compute and Transfer; anything else throws std::logic_error "No such queue".
    Queue& queue(Queue::Type type) const;
    operator VkDevice() const { return static_cast<VkDevice>(*logical_device_); }
    vk::Device vk() const { return vk::Device(static_cast<VkDevice>(*logical_device_)); }
    VkPhysicalDevice physicalDevice() const { return static_cast<VkPhysicalDevice>(*physical_device_); }
    ShaderCache& shaderCache() const { return *shader_cache_; }
    VkPhysicalDeviceLimits limits() const { return limits_; }
    const std::vector<uint32_t>& queueFamilyIndices() const { return queue_family_indices_; }
    DeviceIdentity identity() const { return identity_; }
    std::string name() const { return device_name_; }
    bool isNvidia() const { return identity_.vendor_id_ == 0x10DE; }
    bool integrated() const { return integrated_; }
    // An integrated or CPU device ranks below a discrete one; otherwise the smaller memory ranks below.
    static bool rankedBelow(const Device& a, const Device& b);

    // `preferred_format` when it can be a depth attachment, else the first candidate that can; throws
    // when none can.
    VkFormat depthFormat(VkFormat preferred_format) const;
    VkCommandBuffer allocateCommandBuffer() const;
    void freeCommandBuffer(VkCommandBuffer command_buffer) const;

    VmaAllocator allocator() const { return memory_allocator_->allocator_; }
    uint64_t memorySize() const { return memory_size_; }
    // {budget, usage} of the device-local heap; {0, 0} without "VK_EXT_memory_budget".
    std::pair<uint64_t, uint64_t> memoryBudget() const;
    uint32_t findMemoryType(uint32_t type_bits, VkMemoryPropertyFlags properties) const;
    bool memoryBudgetSupported() const { return memory_budget_supported_; }
    const std::vector<const char*>& extensions() const { return extensions_; }

private:
    bool configureExtensions(std::vector<const char*>& extensions);
    bool configureFeatures();
    bool createLogicalDevice();
    bool detectQueueFamilies(std::vector<VkDeviceQueueCreateInfo>& queue_infos, int32_t& general, int32_t& compute,
                             int32_t& transfer, const float& priority);
    bool enableFeatures(VkPhysicalDeviceFeatures& features);
    bool computeMemorySize();
    bool createAllocator(Instance& instance);

    vk::raii::PhysicalDevice physical_device_;
    vk::raii::Device logical_device_{nullptr};
    std::unique_ptr<MemoryAllocator> memory_allocator_;
    std::shared_ptr<Queue> general_queue_;
    std::shared_ptr<Queue> compute_queue_;
    std::shared_ptr<Queue> transfer_queue_;
    std::unique_ptr<ShaderCache> shader_cache_;
    VkPhysicalDeviceLimits limits_{};
    DeviceIdentity identity_;
    std::string device_name_;
    uint32_t api_version_ = 0;
    uint64_t memory_size_ = 0;
    bool initialized_ = false;
    bool integrated_ = false;
    int32_t memory_heap_index_ = -1;
    bool memory_budget_supported_ = false;
    std::vector<uint32_t> queue_family_indices_;
    std::vector<const char*> extensions_;
};

// One device per physical device of the instance, in enumeration order; only those that initialised.
std::vector<std::unique_ptr<Device>> enumerateDevices(Instance& instance);

}  // namespace tvk
