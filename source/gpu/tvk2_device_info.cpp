/*
 * Judges which Vulkan physical devices the program can run on and records what it learns about
 * each in a DeviceInfo. enumerateDevices makes one DeviceInfo per device index, and checkSuitable
 * fills it while testing it: identity first, then limits, memory, queues, features, extensions and
 * formats. The first failed test ends the filling, so a refused description is only partly set.
 * freeMemory looks the device up again by the stored index, which therefore has to mean the same
 * device in the instance it is given.
 */
#include "gpu/tvk2_device_info.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "core/exceptions.h"
#include "core/system_info.h"
#include "core/version_number.h"
#include "gpu/tvk2_errors.h"
#include "gpu/tvk2_formats.h"
#include "gpu/tvk2_instance.h"

namespace tvk2 {

namespace {

// The count says how many leading parts are shown: 3 for API versions and 4 for driver versions
// here. The decoders below put -1 into parts their scheme lacks.
std::string versionText(const Version& v, int count) {
    VersionNumber n;
    n.major = v[0];
    n.minor = v[1];
    n.patch = v[2];
    n.build = v[3];
    return formatVersion(n, count);
}

constexpr uint64_t kMiB = 1048576;

// Operation texts of the enumerations whose failure the caller reports as Vulkan-Hpp does.
std::vector<vk::raii::PhysicalDevice> physicalDevices(const vk::raii::Instance& instance) {
    return instance.enumeratePhysicalDevices();
}

}  // namespace

// The listed ids are PCI vendor ids, which fit in 16 bits. An unlisted one is printed in decimal,
// so 0x1234 gives "VendorID#4660".
std::string vendorName(uint32_t vendorId) {
    switch (vendorId) {
        case 0x1002:
            return "Advanced Micro Devices Inc.";
        case 0x10DE:
            return "Nvidia Corporation";
        case 0x8086:
            return "Intel Corporation";
        case 0x106B:
            return "Apple Inc.";
        default:
            break;
    }
    // Ids above 0xFFFF are not PCI ids but values Vulkan itself assigns, so the Vulkan enumeration
    // can name them.
    if (vendorId <= 0xFFFF) return "VendorID#" + std::to_string(vendorId);
    return vk::to_string(vk::VendorId(vendorId));
}

// Comparing with the whole mask matters: a plain nonzero test would accept a family with compute
// alone. For families {compute}, {graphics, compute} the result is 1; an empty list gives nullopt.
std::optional<uint32_t> findQueueFamily(const std::vector<vk::QueueFamilyProperties>& families) {
    const auto wanted = vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eCompute;
    for (uint32_t i = 0; i < families.size(); ++i)
        if ((families[i].queueFlags & wanted) == wanted) return i;
    return std::nullopt;
}

// Walks the memory types rather than the heaps, so the heap returned is one that a device-local
// type can allocate from. The heap must carry the device-local flag as well. With several such
// heaps, the order of the types decides.
std::optional<uint32_t> findDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        const auto& type = memory.memoryTypes[i];
        // The heap index is checked before it is used to index memoryHeaps just below.
        if (type.heapIndex >= memory.memoryHeapCount) throwAssertionError(3247182937219312LL, 33);
        if ((type.propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal) &&
            (memory.memoryHeaps[type.heapIndex].flags & vk::MemoryHeapFlagBits::eDeviceLocal))
            return type.heapIndex;
    }
    return std::nullopt;
}

// Unpacks the Vulkan layout with the major part from bit 22, ten bits of minor and twelve of
// patch: 4202627 gives 1.2.131. The fourth part does not exist and is set to -1.
Version decodeApiVersion(uint32_t v) {
    return {int32_t(v >> 22), int32_t((v >> 12) & 0x3FF), int32_t(v & 0xFFF), -1};
}

// Adds 32 KiB and then 5 percent, truncating the result: 1000 bytes give 35456, and 1 MiB gives
// 1135411. The constant dominates for small buffers, the percentage for large ones.
uint64_t allocationSizeLimit(uint64_t size) {
    return uint64_t((double(size) + 32768.0) * 1.05);
}

// Driver versions are packed differently per vendor; 4318 is 0x10DE and 32902 is 0x8086 from
// vendorName. The first splits into 10, 8, 8 and 6 bits, so 2245656896 gives 535.104.5.0. The
// second has two parts with 14 low bits, so 1656895 gives 101.2111. Others are read like an API
// version.
Version decodeDriverVersion(uint32_t vendorId, uint32_t v) {
    if (vendorId == 4318)
        return {int32_t(v >> 22), int32_t((v >> 14) & 0xFF), int32_t((v >> 6) & 0xFF), int32_t(v & 0x3F)};
    if (vendorId == 32902) return {int32_t(v >> 14), int32_t(v & 0x3FFF), -1, -1};
    return decodeApiVersion(v);
}

// Each text begins with a space because the caller prints the device name directly in front of it.
// Limits after the first failing one stay unset in the description.
std::optional<std::string> limitRefusal(DeviceInfo& info, const vk::PhysicalDeviceProperties& properties) {
    const vk::PhysicalDeviceLimits& limits = properties.limits;
    info.max_workgroup_invocations_ = limits.maxComputeWorkGroupInvocations;
    if (info.max_workgroup_invocations_ < 256)
        return concatText(" skipped: too small max workgroup size ", info.max_workgroup_invocations_,
                          " (at least 256 required)");
    info.min_storage_buffer_offset_alignment_ = limits.minStorageBufferOffsetAlignment;
    // An alignment of 0 is not a valid answer; such a device is refused rather than dividing by it.
    const uint64_t alignment = info.min_storage_buffer_offset_alignment_;
    // Accepts 1, 2, 4, 8, 16, 32 and 64. An alignment of 128 fails because 64 % 128 is 64. The
    // zero test has to stand first, since the remainders divide by the alignment.
    if (alignment == 0 || 64 % alignment != 0 || 256 % alignment != 0)
        return concatText(" skipped: unsupported min storage buffer offset alignment ", alignment, " (expected ", 64,
                          " or its divisor)");
    info.max_per_stage_descriptor_samplers_ = limits.maxPerStageDescriptorSamplers;
    if (info.max_per_stage_descriptor_samplers_ < 16)
        return concatText(" skipped: too small max per stage descriptor samplers ",
                          info.max_per_stage_descriptor_samplers_, " (at least ", 16, " required)");
    info.max_fragment_output_attachments_ = limits.maxFragmentOutputAttachments;
    if (info.max_fragment_output_attachments_ < 5)
        return concatText(" skipped: too small max fragment output attachments ", info.max_fragment_output_attachments_,
                          " (at least ", 5, " required)");
    info.max_image_array_layers_ = limits.maxImageArrayLayers;
    if (info.max_image_array_layers_ < 20)
        return concatText(" skipped: too small max image array layers ", info.max_image_array_layers_, " (at least ",
                          20, " required)");
    info.max_image_dimension_2d_ = limits.maxImageDimension2D;
    // All three counts are copied before the test, because the refusal text prints all three even
    // when one alone is too small.
    for (int i = 0; i < 3; ++i) info.max_workgroup_count_[i] = limits.maxComputeWorkGroupCount[i];
    if (std::any_of(info.max_workgroup_count_.begin(), info.max_workgroup_count_.end(),
                    [](uint32_t c) { return c < 65535; }))
        return concatText(" skipped: too small max compute workgroup count ", info.max_workgroup_count_[0], "x",
                          info.max_workgroup_count_[1], "x", info.max_workgroup_count_[2], " (at least ", 65535, "x",
                          65535, "x", 65535, " required)");
    // Passes 1.2, 1.3 and 2.0, and refuses 1.1. It has to pass before checkSuitable asks for the
    // uniform buffer standard layout features, whose structure became core in Vulkan 1.2.
    const uint32_t major = properties.apiVersion >> 22;
    const uint32_t minor = (properties.apiVersion >> 12) & 0x3FF;
    if (!(major > 1 || (major == 1 && minor >= 2)))
        return concatText(" skipped: at least ", 1, ".", 2, ".", 0, " Vulkan API version required (found: ",
                          versionText(decodeApiVersion(properties.apiVersion), 3), ")");
    return std::nullopt;
}

bool DeviceInfo::checkSuitable(bool silent) {
    const auto instance = getInstanceContext(false);
    return checkSuitable(instance->instance(), silent);
}

// Returns false for a device that can't be used and throws when the index is out of range or a
// Vulkan query fails. The silent flag changes the printed text and nothing in the result. Fields
// are written on the way, so the description is complete only after true.
bool DeviceInfo::checkSuitable(const vk::raii::Instance& instance, bool silent) {
    const auto devices = physicalDevices(instance);
    if (index_ >= devices.size()) throwAssertionError(2031530612780136LL, 42, index_, uint64_t(devices.size()));
    const vk::raii::PhysicalDevice& device = devices[index_];
    const vk::PhysicalDeviceProperties properties = device.getProperties();
    // Prints and returns false in one step so that each test can end with it. It reads name_ when
    // called, so it must not be used before the name is set below.
    auto skip = [&](const std::string& text) {
        if (!silent) std::cout << "Vulkan device " << name_ << text << std::endl;
        return false;
    };
    // In Vulkan 1 to 4 are integrated, discrete and virtual GPUs and CPUs; 0 is any other kind.
    // Such a device is dropped without a message, before its name is stored.
    const uint32_t type = uint32_t(properties.deviceType);
    if (type < 1 || type > 4) return false;
    // The name is a fixed array of 256 characters, so the length search is bounded by it.
    name_ = std::string(properties.deviceName.data(), strnlen(properties.deviceName.data(), 256));
    type_ = type;
    // A prefix test on the name as the driver gives it; it has to run before the CPU prefix is
    // added on the next line.
    if (gpu_enable_blacklist.load() && name_.rfind("Microsoft Direct3D12 ", 0) == 0) return false;
    if (isCpu()) name_ = "CPU " + cpuBrandName() + " " + name_;
    vendor_id_ = properties.vendorID;
    vendor_name_ = vendorName(vendor_id_);
    api_version_ = decodeApiVersion(properties.apiVersion);
    driver_version_ = decodeDriverVersion(vendor_id_, properties.driverVersion);

    if (const auto refusal = limitRefusal(*this, properties)) return skip(*refusal);

    const auto heap = findDeviceLocalHeap(device.getMemoryProperties());
    if (!heap) return skip(" skipped: no device-local memory heap found");
    // The size of the whole heap, not what is free; freeMemory uses it as an upper bound.
    memory_size_ = device.getMemoryProperties().memoryHeaps[*heap].size;
    if (!findQueueFamily(device.getQueueFamilyProperties()))
        return skip(" skipped: no queue with compute+graphics support found");

    const auto chain =
        device.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>();
    const auto& standardLayout = chain.get<vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>();
    // Confirms that the chained structure kept its type tag before its feature bit is trusted.
    if (standardLayout.sType != vk::StructureType::ePhysicalDeviceUniformBufferStandardLayoutFeatures)
        throwAssertionError(822647462, 145);
    const auto& features = chain.get<vk::PhysicalDeviceFeatures2>().features;
    if (!standardLayout.uniformBufferStandardLayout)
        return skip(" skipped: uniform buffer standard layout support is not found");
    if (!features.geometryShader) return skip(" skipped: geometry shader support is not found");
    if (!features.fillModeNonSolid) return skip(" skipped: fillModeNonSolid support is not found");

    // Collected before the first hasExtension call below, which depends on it. A device refused
    // earlier has no extensions recorded.
    for (const auto& e : device.enumerateDeviceExtensionProperties())
        extensions_.insert(std::string(e.extensionName.data(), strnlen(e.extensionName.data(), 256)));
    // The PCI structure may be queried only where the extension exists. Its absence is not a
    // refusal: has_pci_bus_info_ is just not set here.
    if (hasExtension("VK_EXT_pci_bus_info")) {
        const auto props =
            device.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDevicePCIBusInfoPropertiesEXT>();
        const auto& pci = props.get<vk::PhysicalDevicePCIBusInfoPropertiesEXT>();
        has_pci_bus_info_ = true;
        pci_domain_ = pci.pciDomain;
        pci_bus_ = pci.pciBus;
        pci_device_ = pci.pciDevice;
        pci_function_ = pci.pciFunction;
    } else if (!silent && !isCpu()) {
        std::cout << "Vulkan device " << name_ << ": no pci bus info extension" << std::endl;
    }
    // The bound is exactly 400 MiB and applies only while the blacklist switch is on. The text
    // goes to the error stream, unlike that of the other refusals.
    if (gpu_enable_blacklist.load() && memory_size_ < 419430400ULL) {
        if (!silent)
            std::cerr << "Vulkan device " << name_ << " skipped: too small memory size - " << memory_size_ / kMiB
                      << " MB" << std::endl;
        return false;
    }

    struct Required {
        VkFormat format;
        std::vector<std::pair<vk::FormatFeatureFlagBits, const char*>> features;
    };
    // The features demanded of each colour format: copies, sampling, storage access, rendering and
    // both sides of a blit, which the mip chain needs. The depth format added below needs no
    // storage or blit support.
    const std::vector<std::pair<vk::FormatFeatureFlagBits, const char*>> colour = {
        {vk::FormatFeatureFlagBits::eTransferSrc, "TransferSrc"},
        {vk::FormatFeatureFlagBits::eTransferDst, "TransferDst"},
        {vk::FormatFeatureFlagBits::eSampledImage, "SampledImage"},
        {vk::FormatFeatureFlagBits::eStorageImage, "StorageImage"},
        {vk::FormatFeatureFlagBits::eColorAttachment, "ColorAttachment"},
        {vk::FormatFeatureFlagBits::eBlitSrc, "BlitSrc"},
        {vk::FormatFeatureFlagBits::eBlitDst, "BlitDst"}};
    std::vector<Required> required;
    for (DataType t : supportedImageTypes()) required.push_back({imageFormat(t), colour});
    required.push_back({depthStencilFormat(DT_FLOAT32),
                        {{vk::FormatFeatureFlagBits::eTransferSrc, "TransferSrc"},
                         {vk::FormatFeatureFlagBits::eTransferDst, "TransferDst"},
                         {vk::FormatFeatureFlagBits::eSampledImage, "SampledImage"},
                         {vk::FormatFeatureFlagBits::eDepthStencilAttachment, "DepthStencilAttachment"}}});
    // Tests the optimal tiling features, since the engine creates its images with that tiling. The
    // first missing feature is the one reported.
    for (const auto& r : required) {
        const auto tiling = device.getFormatProperties(vk::Format(r.format)).optimalTilingFeatures;
        for (const auto& [bit, name] : r.features)
            if (!(tiling & bit))
                return skip(concatText(" skipped: optimalTilingFeatures support doesn't include ", name, " for ",
                                       formatName(r.format)));
    }
    return true;
}

uint64_t DeviceInfo::freeMemory() const {
    const auto instance = getInstanceContext(false);
    return freeMemory(instance->instance());
}

// Without the budget extension the answer is the smaller of available system memory and heap size.
// With it, the budget of the same heap that checkSuitable measured is used.
uint64_t DeviceInfo::freeMemory(const vk::raii::Instance& instance) const {
    if (!hasMemoryBudget()) throwAssertionError(990404516703683LL, 460);
    const uint64_t systemLimit = std::min<uint64_t>(availableMemory(), memory_size_);
    uint64_t result = systemLimit;
    if (hasExtension("VK_EXT_memory_budget")) {
        const auto devices = physicalDevices(instance);
        if (index_ >= devices.size()) throwAssertionError(2031530612780135LL, 467, index_, uint64_t(devices.size()));
        const auto heap = findDeviceLocalHeap(devices[index_].getMemoryProperties());
        if (!heap) throwAssertionError(167503366060527LL, 472);
        const auto chain = devices[index_]
                               .getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                                     vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        const uint64_t budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>().heapBudget[*heap];
        // A CPU device shares system memory, so its budget is capped: a budget of 8 GiB with a
        // system limit of 6 GiB gives 6. An all-ones budget counts as no answer there. On other
        // devices the budget is taken as it stands, and all ones fails the check below.
        if (isCpu())
            result = budget == ~uint64_t(0) ? systemLimit : std::min(budget, systemLimit);
        else
            result = budget;
    }
    if (result == ~uint64_t(0)) throwAssertionError(546345234123LL, 494);
    return result;
}

// The line is built completely before it is printed, so an exception from freeMemory leaves no
// half line behind.
void DeviceInfo::printUsingDevice() const {
    std::ostringstream line;
    line << "Using device: " << name_;
    if (hasMemoryBudget())
        line << ", free memory: " << freeMemory() / kMiB << "/" << memory_size_ / kMiB << " MB";
    else
        line << ", " << memory_size_ / kMiB << " MB global memory";
    line << ", Vulkan API " << versionText(api_version_, 3) << ", driver version: " << versionText(driver_version_, 4);
    std::cout << line.str() << std::endl;
}

std::vector<DeviceInfo> enumerateDevices() {
    const auto context = getInstanceContext(false);
    const auto devices = physicalDevices(context->instance());
    std::vector<DeviceInfo> kept;
    // The index counts all devices, refused ones included, so it stays valid for looking the
    // device up. If device 1 of three is refused, the kept ones have indices 0 and 2.
    for (uint64_t i = 0; i < devices.size(); ++i) {
        DeviceInfo info(i);
        if (info.checkSuitable(context->instance(), false)) kept.push_back(std::move(info));
    }
    // Names can repeat with identical cards; the index then settles the order, which keeps the
    // listing the same from run to run.
    std::stable_sort(kept.begin(), kept.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return a.name_ != b.name_ ? a.name_ < b.name_ : a.index_ < b.index_;
    });
    return kept;
}

}  // namespace tvk2
