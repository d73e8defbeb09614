/*
 * Brings a Vulkan physical device up to a usable logical device with queues, shader cache and
 * memory allocator, or refuses it. enumerateDevices builds a Device for every physical device, and
 * the constructor runs the setup steps in a fixed order, each relying on what the earlier ones
 * stored; the first that returns false leaves the object uninitialised, and it is dropped from the
 * list. The remaining methods answer questions about an initialised device, such as its queues,
 * depth format, memory budget and memory types.
 */
#include "gpu/tvk/device.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "gpu/tvk/instance.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

// A device that lacks one of these is refused, also under the experimental switch.
const char* const kRequiredExtensions[] = {"VK_EXT_shader_viewport_index_layer", "VK_KHR_get_memory_requirements2"};
// Enabled where present. configureFeatures searches the enabled list for the first two names to
// decide whether it may query the PCI location and the memory budget.
const char* const kOptionalExtensions[] = {"VK_EXT_pci_bus_info", "VK_EXT_memory_budget",
                                           "VK_KHR_shader_non_semantic_info"};

constexpr uint32_t kNvidia = 0x10DE;
constexpr uint32_t kAmd = 0x1002;

// The member pointer lets one loop test a feature in the device's struct and switch on the same
// feature in the request.
struct RequiredFeature {
    VkBool32 VkPhysicalDeviceFeatures::*member;
    const char* name;
    bool names_device;
};

// The order matters: the exception for experimental devices is an index into this table, counted
// from 0, so inserting or removing an entry before the last one shifts which feature it excuses.
const RequiredFeature kRequiredFeatures[] = {
    {&VkPhysicalDeviceFeatures::geometryShader, "geometryShader", false},
    {&VkPhysicalDeviceFeatures::tessellationShader, "tesselationShader", false},
    {&VkPhysicalDeviceFeatures::vertexPipelineStoresAndAtomics, "vertexPipelineStoresAndAtomics", true},
    {&VkPhysicalDeviceFeatures::fillModeNonSolid, "fillModeNonSolid", true},
    {&VkPhysicalDeviceFeatures::fragmentStoresAndAtomics, "fragmentStoresAndAtomics", true},
    {&VkPhysicalDeviceFeatures::textureCompressionBC, "textureCompressionBC", true},
    {&VkPhysicalDeviceFeatures::shaderStorageImageWriteWithoutFormat, "shaderStorageImageWriteWithoutFormat", true},
    {&VkPhysicalDeviceFeatures::shaderSampledImageArrayDynamicIndexing, "shaderSampledImageArrayDynamicIndexing",
     true},
};
// The last feature only tunes how shaders index their image arrays; a device accepted under the
// experimental switch may go without it.
constexpr size_t kFeatureOptionalWhenExperimental = 7;

// Tried from top to bottom, so the order is the preference: 32-bit float depth first, 16-bit depth
// last.
const VkFormat kDepthCandidates[] = {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT,
                                     VK_FORMAT_D16_UNORM};

// std::endl flushes each line, so the last step reached is on screen even if the driver crashes in
// the next one.
void verbose(const char* line) {
    if (vk_verbose) std::cout << line << std::endl;
}

}  // namespace

// Owns one VMA allocator. Vulkan objects made through it must be gone before it is destroyed, and
// the logical device it was created for must still exist then.
MemoryAllocator::MemoryAllocator(VmaAllocatorCreateInfo create_info) {
    VK_CHECK_AT(716, vmaCreateAllocator(&create_info, &allocator_));
}

MemoryAllocator::~MemoryAllocator() { VK_CHECK_AT(721, vmaDestroyAllocator(allocator_)); }

Device::Device(Instance& instance, vk::raii::PhysicalDevice&& physical_device)
    : physical_device_(std::move(physical_device)) {
    // -1 stands for an unknown location. It is set up front because a missing extension ends the
    // setup before configureFeatures gets to fill it in.
    identity_.pci_bus_ = -1;
    identity_.pci_device_ = -1;
    // The parameter has been moved from by now, so the handle is read from the member.
    if (vk_verbose)
        std::cout << "Processing device " << static_cast<const void*>(static_cast<VkPhysicalDevice>(*physical_device_))
                  << std::endl;
    // The order is a dependency chain: the extension list is searched by configureFeatures and
    // passed to the logical device, and the allocator needs that device and the API version. &&
    // stops at the first failure, so no later step runs on missing data.
    initialized_ = configureExtensions(extensions_) && configureFeatures() && createLogicalDevice() &&
                   computeMemorySize() && createAllocator(instance);
    if (vk_verbose) std::cout << "Device initialization status: " << (initialized_ ? "OK" : "FAIL") << std::endl;
}

// The collected pointers refer to string literals, so they stay valid for device creation.
// Clearing first lets a repeated call start afresh.
bool Device::configureExtensions(std::vector<const char*>& extensions) {
    verbose("Configuring device extensions...");
    const auto available = physical_device_.enumerateDeviceExtensionProperties();
    auto present = [&](const char* name) {
        for (const auto& e : available)
            if (std::strcmp(e.extensionName.data(), name) == 0) return true;
        return false;
    };
    extensions.clear();
    for (const char* name : kRequiredExtensions) {
        extensions.push_back(name);
        if (!present(name)) {
            // The name is read here already, so the refusal says which device lacks the extension.
            std::cout << "Extension " << name << " is missing on device "
                      << physical_device_.getProperties().deviceName.data() << std::endl;
            return false;
        }
    }
    for (const char* name : kOptionalExtensions)
        if (present(name)) extensions.push_back(name);
    verbose("Configured device extensions");
    return true;
}

// Despite its name this reads properties: identity, limits, driver and API version, and the vendor
// decision. The shader features are requested in enableFeatures.
bool Device::configureFeatures() {
    verbose("Configuring device features...");
    bool pci_info = false;
    for (const char* name : extensions_) {
        if (std::strcmp(name, "VK_EXT_pci_bus_info") == 0) pci_info = true;
        if (std::strcmp(name, "VK_EXT_memory_budget") == 0) memory_budget_supported_ = true;
    }
    VkPhysicalDeviceProperties dev_properties{};
    // The PCI struct may be chained into the query only if the device has the extension; otherwise
    // the plain query is used and the location stays unknown.
    if (pci_info) {
        VkPhysicalDevicePCIBusInfoPropertiesEXT pci{};
        pci.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2 prop{};
        prop.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        prop.pNext = &pci;
        VK_CHECK_AT(120, VKF.vkGetPhysicalDeviceProperties2((VkPhysicalDevice) *physical_device_, &prop));
        dev_properties = prop.properties;
        identity_.pci_bus_ = int32_t(pci.pciBus);
        identity_.pci_device_ = int32_t(pci.pciDevice);
    } else {
        VK_CHECK_AT(125, VKF.vkGetPhysicalDeviceProperties((VkPhysicalDevice) *physical_device_, &dev_properties));
        identity_.pci_bus_ = -1;
        identity_.pci_device_ = -1;
    }
    identity_.vendor_id_ = dev_properties.vendorID;
    identity_.setName(dev_properties.deviceName);
    device_name_ = dev_properties.deviceName;
    limits_ = dev_properties.limits;
    api_version_ = dev_properties.apiVersion;
    // Software devices of type CPU count as integrated too, which makes rankedBelow place them
    // under discrete cards.
    integrated_ = dev_properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ||
                  dev_properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;

    const uint32_t v = dev_properties.driverVersion;
    std::string driver;
    // NVIDIA packs its driver version as 10, 8, 8 and 6 bits: 2245656896 reads as 535.104.5.0.
    // Other vendors' values are printed as the plain number.
    if (dev_properties.vendorID == kNvidia)
        driver = std::to_string(v >> 22) + "." + std::to_string((v >> 14) & 0xFF) + "." +
                 std::to_string((v >> 6) & 0xFF) + "." + std::to_string(v & 0x3F);
    else
        driver = std::to_string(v);
    // Vulkan packs major from bit 22, minor in ten bits from bit 12 and patch in the low twelve:
    // 4202627 reads as 1.2.131. An unknown location of -1 is printed as 4294967295.
    const uint32_t a = api_version_;
    std::cout << "Found device " << device_name_ << " driver version " << driver << ", API version: " << (a >> 22)
              << "." << ((a >> 12) & 0x3FF) << "." << (a & 0xFFF) << ", location " << uint32_t(identity_.pci_bus_)
              << "::" << uint32_t(identity_.pci_device_) << std::endl;

    // The experimental switch lets any vendor through. The decision comes after the identity was
    // printed, so a refused device still shows up in the output.
    if (vk_experimental) {
        std::cout << "Detected vendor: " << dev_properties.vendorID << std::endl;
        std::cout << "Skipping vendor check... " << std::endl;
    } else if (dev_properties.vendorID != kNvidia && dev_properties.vendorID != kAmd) {
        std::cout << "Only NVIDIA and AMD devices are currently supported" << std::endl;
        return false;
    }
    verbose("Configured device features");
    return true;
}

// Picks the first family that offers both graphics and compute; compute and transfer then take
// over its index. With family 0 matching, all three are 0 and a single queue is requested. Without
// such a family the device is refused.
bool Device::detectQueueFamilies(std::vector<VkDeviceQueueCreateInfo>& queue_infos, int32_t& general,
                                 int32_t& compute, int32_t& transfer, const float& priority) {
    uint32_t queueFamilyCount = 0;
    VK_CHECK_AT(263, VKF.vkGetPhysicalDeviceQueueFamilyProperties((VkPhysicalDevice) *physical_device_,
                                                                  &queueFamilyCount, nullptr));
    std::vector<VkQueueFamilyProperties> queueFamilyProperties(queueFamilyCount);
    VK_CHECK_AT(265, VKF.vkGetPhysicalDeviceQueueFamilyProperties((VkPhysicalDevice) *physical_device_,
                                                                  &queueFamilyCount, queueFamilyProperties.data()));
    general = compute = transfer = -1;
    for (uint32_t i = 0; i < queueFamilyCount && general < 0; ++i)
        if ((queueFamilyProperties[i].queueFlags & 3) == 3) general = int32_t(i);
    queue_family_indices_.clear();
    if (general < 0) return false;
    auto add = [&](int32_t family) {
        VkDeviceQueueCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.queueFamilyIndex = uint32_t(family);
        info.queueCount = 1;
        // Only the address is stored, so priority is a reference to a variable of the caller that
        // must live until the device has been created.
        info.pQueuePriorities = &priority;
        queue_infos.push_back(info);
        queue_family_indices_.push_back(uint32_t(family));
    };
    add(general);
    if (compute < 0)
        compute = general;
    else
        add(compute);
    if (transfer < 0)
        transfer = compute;
    else
        add(transfer);
    return true;
}

// Requests the features of the table and nothing else, so a shader that needs another one requires
// an entry there. A missing feature is printed before it is decided whether the device may go on.
bool Device::enableFeatures(VkPhysicalDeviceFeatures& features) {
    VkPhysicalDeviceFeatures present_device_features{};
    VK_CHECK_AT(308, VKF.vkGetPhysicalDeviceFeatures((VkPhysicalDevice) *physical_device_, &present_device_features));
    for (size_t i = 0; i < std::size(kRequiredFeatures); ++i) {
        const auto& feature = kRequiredFeatures[i];
        if (present_device_features.*feature.member) {
            features.*feature.member = VK_TRUE;
            continue;
        }
        std::cout << "Feature " << feature.name << " is missing";
        if (feature.names_device) std::cout << " on device " << device_name_;
        std::cout << std::endl;
        // The feature stays off in the request here; asking for one the device lacks would make
        // device creation fail.
        if (i == kFeatureOptionalWhenExperimental && vk_experimental) continue;
        return false;
    }
    return true;
}

// The create info only points to the queue infos, extension names and features, so these locals
// have to stay alive until the device is constructed.
bool Device::createLogicalDevice() {
    verbose("Configuring logical device...");
    verbose("Detecting available queue families...");
    const float priority = 1.0f;
    std::vector<VkDeviceQueueCreateInfo> queue_infos;
    int32_t general = -1, compute = -1, transfer = -1;
    if (!detectQueueFamilies(queue_infos, general, compute, transfer, priority)) return false;
    verbose("Enabling available features...");
    VkPhysicalDeviceFeatures features{};
    if (!enableFeatures(features)) return false;
    verbose("Preparing device...");
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = uint32_t(queue_infos.size());
    info.pQueueCreateInfos = queue_infos.data();
    info.enabledExtensionCount = uint32_t(extensions_.size());
    info.ppEnabledExtensionNames = extensions_.data();
    info.pEnabledFeatures = &features;
    // A replacement device drops everything made on the old one first.
    shader_cache_.reset();
    general_queue_.reset();
    compute_queue_.reset();
    transfer_queue_.reset();
    // vk::raii reports a failed creation by throwing, so such an error leaves the Device
    // constructor as an exception and not as a false status.
    logical_device_ = vk::raii::Device(physical_device_, vk::DeviceCreateInfo(info));
    verbose("Setting up queues...");
    const VkDevice device = static_cast<VkDevice>(*logical_device_);
    general_queue_ = std::make_shared<Queue>(device, uint32_t(general), Queue::Type::General);
    // One queue is requested per family, so equal indices must share one Queue object; a second
    // would stand for the same VkQueue.
    compute_queue_ = compute == general ? general_queue_
                                        : std::make_shared<Queue>(device, uint32_t(compute), Queue::Type::Compute);
    transfer_queue_ = transfer == general ? general_queue_
                                          : std::make_shared<Queue>(device, uint32_t(transfer), Queue::Type::Transfer);
    shader_cache_ = std::make_unique<ShaderCache>(&logical_device_);
    verbose("Configured logical device...");
    return true;
}

// The largest device-local heap stands for the device's memory. With local heaps of 256 MiB and 8
// GiB beside 16 GiB of host memory, 8 GiB is chosen; of equal heaps the first wins. Its index is
// kept for memoryBudget. A result of 0 refuses the device.
bool Device::computeMemorySize() {
    verbose("Computing device memory size...");
    VkPhysicalDeviceMemoryProperties deviceMemoryProperties{};
    VK_CHECK_AT(186, VKF.vkGetPhysicalDeviceMemoryProperties((VkPhysicalDevice) *physical_device_,
                                                             &deviceMemoryProperties));
    uint64_t best = 0;
    for (uint32_t i = 0; i < deviceMemoryProperties.memoryHeapCount; ++i) {
        const auto& heap = deviceMemoryProperties.memoryHeaps[i];
        if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && heap.size > best) {
            best = heap.size;
            memory_heap_index_ = int32_t(i);
        }
    }
    memory_size_ = best;
    verbose("Computed device memory size");
    return best != 0;
}

// VMA finds the other Vulkan functions itself through these two entry points, so both must be
// loaded.
bool Device::createAllocator(Instance& instance) {
    if (!VKF.vkGetInstanceProcAddr) {
        std::cout << "Unable to load vkGetInstanceProcAddr " << std::endl;
        return false;
    }
    if (!VKF.vkGetDeviceProcAddr) {
        std::cout << "Unable to load vkGetDeviceProcAddr " << std::endl;
        return false;
    }
    VmaVulkanFunctions functions{};
    functions.vkGetInstanceProcAddr = VKF.vkGetInstanceProcAddr;
    functions.vkGetDeviceProcAddr = VKF.vkGetDeviceProcAddr;
    VmaAllocatorCreateInfo create_info{};
    create_info.flags = 0;
    create_info.physicalDevice = static_cast<VkPhysicalDevice>(*physical_device_);
    create_info.device = static_cast<VkDevice>(*logical_device_);
    create_info.pVulkanFunctions = &functions;
    create_info.instance = instance.handle();
    // The version told to VMA is capped at 1.1.0: a 1.0 device passes its own number, while
    // 1.1.130 or 1.3 is lowered to 1.1.0.
    create_info.vulkanApiVersion = api_version_ <= VK_API_VERSION_1_1 ? api_version_ : VK_API_VERSION_1_1;
    // The new allocator is complete before the swap, so a throw while creating it leaves the
    // member as it was.
    auto fresh = std::make_unique<MemoryAllocator>(create_info);
    memory_allocator_.swap(fresh);
    return true;
}

// Valid only on an initialised device, because the queue pointers are null before
// createLogicalDevice. Several types may return the same Queue, so two references need not mean
// two independent queues.
Queue& Device::queue(Queue::Type type) const {
    switch (type) {
        case Queue::Type::General: return *general_queue_;
        case Queue::Type::Compute: return *compute_queue_;
        case Queue::Type::Transfer: return *transfer_queue_;
    }
    throw std::logic_error("No such queue");
}

// A strict order fit for std::max_element or sorting: an integrated device with 32 GiB still ranks
// below a discrete one with 8 GiB, and memory decides only within the same class. Equal devices
// rank below neither way.
bool Device::rankedBelow(const Device& a, const Device& b) {
    if (a.integrated_ != b.integrated_) return a.integrated_;
    return a.memory_size_ < b.memory_size_;
}

// VK_FORMAT_UNDEFINED means no preference. An unsupported preference is replaced without notice,
// so callers have to use the returned format, which may carry a stencil part or fewer bits.
// Support is judged for optimal tiling only.
VkFormat Device::depthFormat(VkFormat preferred_format) const {
    VkFormatProperties formatProps{};
    if (preferred_format != VK_FORMAT_UNDEFINED) {
        VK_CHECK_AT(480, VKF.vkGetPhysicalDeviceFormatProperties((VkPhysicalDevice) *physical_device_,
                                                                 (VkFormat)preferred_format, &formatProps));
        if (formatProps.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return preferred_format;
    }
    for (const VkFormat format : kDepthCandidates) {
        VK_CHECK_AT(495, VKF.vkGetPhysicalDeviceFormatProperties((VkPhysicalDevice) *physical_device_,
                                                                 (VkFormat)format, &formatProps));
        if (formatProps.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return format;
    }
    throw std::runtime_error("Cannot find appropriate depth format for current physical device");
}

// The caller receives a bare handle and has to return it through freeCommandBuffer.
VkCommandBuffer Device::allocateCommandBuffer() const {
    vk::CommandBufferAllocateInfo info(queue(Queue::Type::General).commandPool(), vk::CommandBufferLevel::ePrimary, 1);
    const auto buffers = vk().allocateCommandBuffers(info, VKF);
    return static_cast<VkCommandBuffer>(buffers.front());
}

// A command buffer must go back to the pool it came from, hence the General queue here as in
// allocateCommandBuffer. The GPU must have finished with it.
void Device::freeCommandBuffer(VkCommandBuffer command_buffer) const {
    VKF.vkFreeCommandBuffers(*this, queue(Queue::Type::General).commandPool(), 1, &command_buffer);
}

// Returns budget first and usage second, in bytes, for the heap that computeMemorySize chose. {0,
// 0} means the extension is absent, not that memory has run out. Both figures are a snapshot that
// changes as programs allocate.
std::pair<uint64_t, uint64_t> Device::memoryBudget() const {
    if (!memory_budget_supported_) return {0, 0};
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 mem_props{};
    mem_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    mem_props.pNext = &budget;
    VK_CHECK_AT(519, VKF.vkGetPhysicalDeviceMemoryProperties2((VkPhysicalDevice) *physical_device_, &mem_props));
    return {budget.heapBudget[memory_heap_index_], budget.heapUsage[memory_heap_index_]};
}

// Bit i of type_bits allows memory type i. The first pass wants exactly the requested flags, the
// second accepts extra ones. Asking for host visible and coherent (2 + 4 = 6) with type 1 at 14
// and type 2 at 6 returns 2; without type 2 the second pass returns 1.
uint32_t Device::findMemoryType(uint32_t type_bits, VkMemoryPropertyFlags properties) const {
    VkPhysicalDeviceMemoryProperties deviceMemoryProperties{};
    VK_CHECK_AT(450, VKF.vkGetPhysicalDeviceMemoryProperties((VkPhysicalDevice) *physical_device_,
                                                             &deviceMemoryProperties));
    for (uint32_t i = 0; i < deviceMemoryProperties.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && deviceMemoryProperties.memoryTypes[i].propertyFlags == properties) return i;
    for (uint32_t i = 0; i < deviceMemoryProperties.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (deviceMemoryProperties.memoryTypes[i].propertyFlags & properties) == properties)
            return i;
    throw std::runtime_error("Cannot satisfy memory requirements");
}

// The result keeps Vulkan's order and is not ranked; it is empty when no device qualifies. An
// exception from one device ends the whole enumeration, unlike a refusal. The instance must
// outlive the devices returned.
std::vector<std::unique_ptr<Device>> enumerateDevices(Instance& instance) {
    verbose("Enumerating Vulkan devices...");
    std::vector<std::unique_ptr<Device>> devices;
    auto physical_devices = instance.vk().enumeratePhysicalDevices();
    for (auto& physical : physical_devices) {
        auto device = std::make_unique<Device>(instance, std::move(physical));
        if (device->initialized()) devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace tvk
