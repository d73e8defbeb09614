/*
 * Builds the Vulkan objects the compute layer shares, each from the ones before it: instance,
 * physical device, queue family, logical device, allocator, queue, then the two pools. The
 * constructor and the destructor both end through teardown(), which releases them in reverse and
 * copes with a half-built context. createDescriptorPool() needs just a device, so pools beyond the
 * context's first can be made with it.
 */
#include "gpu/tvk2_vk_context.h"

#include "core/exceptions.h"
#include "gpu/tvk2_device_info.h"
#include "gpu/tvk2_errors.h"

namespace tvk2 {

// The free flag lets a single set be given back, which the RAII set wrapper does when it is
// destroyed. The 128 descriptors of each type are shared by the pool's 6 sets: six sets of 21
// storage buffers fit (126), six of 22 do not (132).
vk::raii::DescriptorPool createDescriptorPool(const vk::raii::Device& device) {
    const std::array<vk::DescriptorPoolSize, 4> sizes = {
        vk::DescriptorPoolSize(vk::DescriptorType::eStorageBuffer, kDescriptorPoolDescriptors),
        vk::DescriptorPoolSize(vk::DescriptorType::eStorageImage, kDescriptorPoolDescriptors),
        vk::DescriptorPoolSize(vk::DescriptorType::eSampledImage, kDescriptorPoolDescriptors),
        vk::DescriptorPoolSize(vk::DescriptorType::eCombinedImageSampler, kDescriptorPoolDescriptors)};
    return vk::raii::DescriptorPool(
        device,
        vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, kDescriptorPoolSets, sizes));
}

// A constructor that throws never reaches the destructor, and the allocator is a raw handle that
// no member frees by itself, so the catch block has to call teardown().
VkContext::VkContext(uint64_t deviceIndex, bool validation) : device_info_(deviceIndex) {
    try {
        instance_context_ = getInstanceContext(validation);
        const vk::raii::Instance& instance = instance_context_->instance();
        // Fills device_info_, which hasMemoryBudget() reads below when the allocator flags are
        // chosen.
        device_info_.checkSuitable(instance, true);
        auto devices = instance.enumeratePhysicalDevices();
        if (deviceIndex >= devices.size()) throwAssertionError(305965578003001LL, 437);
        physical_device_ = std::make_shared<vk::raii::PhysicalDevice>(std::move(devices[deviceIndex]));
        const auto family = findQueueFamily(physical_device_->getQueueFamilyProperties());
        if (!family) throwAssertionError(39288697807619LL, 441);
        queue_family_index_ = *family;

        // queueInfo keeps only the address of the priority, so the variable must live until the
        // device is made.
        const float priority = 0.0f;
        vk::DeviceQueueCreateInfo queueInfo({}, queue_family_index_, 1, &priority);
        // The chain links the feature structures to the create info; device creation fails if one
        // of the requested features is unsupported.
        vk::StructureChain<vk::DeviceCreateInfo, vk::PhysicalDeviceFeatures2,
                           vk::PhysicalDeviceTimelineSemaphoreFeatures,
                           vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>
            chain;
        chain.get<vk::DeviceCreateInfo>().setQueueCreateInfos(queueInfo);
        chain.get<vk::PhysicalDeviceFeatures2>().features.setGeometryShader(true).setFillModeNonSolid(true);
        chain.get<vk::PhysicalDeviceTimelineSemaphoreFeatures>().setTimelineSemaphore(true);
        chain.get<vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>().setUniformBufferStandardLayout(true);
        device_ = std::make_shared<vk::raii::Device>(*physical_device_, chain.get<vk::DeviceCreateInfo>());

        // The loader is not linked, so the allocator library is handed the two lookup functions to
        // find its other entry points.
        VmaVulkanFunctions functions{};
        functions.vkGetInstanceProcAddr = VKF.vkGetInstanceProcAddr;
        functions.vkGetDeviceProcAddr = instance.getDispatcher()->vkGetDeviceProcAddr;
        if (!functions.vkGetInstanceProcAddr || !functions.vkGetDeviceProcAddr)
            throwAssertionError(755371085912201LL, 498);
        VmaAllocatorCreateInfo allocatorCreateInfo{};
        allocatorCreateInfo.flags =
            device_info_.hasMemoryBudget() ? uint32_t(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) : 0u;
        allocatorCreateInfo.physicalDevice = **physical_device_;
        allocatorCreateInfo.device = **device_;
        allocatorCreateInfo.instance = *instance;
        allocatorCreateInfo.pVulkanFunctions = &functions;
        allocatorCreateInfo.vulkanApiVersion = VK_API_VERSION_1_2;
        // The handle starts null, so teardown() can tell a failed creation from an allocator that
        // needs destroying.
        vma_ = std::make_shared<VmaAllocator>(nullptr);
        wrappedCall("vmaCreateAllocator(&allocatorCreateInfo, vma_.get())", 56748938637ULL, 513, "",
                    [&] { return vmaCreateAllocator(&allocatorCreateInfo, vma_.get()); });

        queue_ = std::make_shared<vk::raii::Queue>(*device_, queue_family_index_, 0);
        // Without creation flags, command buffers of this pool cannot be reset one by one, only
        // with the whole pool.
        command_pool_ = std::make_shared<vk::raii::CommandPool>(
            *device_, vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlags(), queue_family_index_));
        descriptor_pool_ = std::make_shared<vk::raii::DescriptorPool>(createDescriptorPool(*device_));
    } catch (...) {
        teardown();
        throw;
    }
}

// Resetting a pointer drops just this context's share, but the allocator is destroyed outright:
// copies of vma_ must not be used afterwards. It has to go before the device it was made from.
void VkContext::teardown() noexcept {
    descriptor_pool_.reset();
    command_pool_.reset();
    queue_.reset();
    if (vma_) {
        if (*vma_) vmaDestroyAllocator(*vma_);
        vma_.reset();
    }
    device_.reset();
    queue_family_index_ = 0xFFFFFFFF;
    physical_device_.reset();
    instance_context_.reset();
}

VkContext::~VkContext() {
    teardown();
}

}  // namespace tvk2
