#pragma once

// Helpers of the Vulkan device description and the device listing.

#include <optional>
#include <string>
#include <vector>

#include "gpu/tvk2_vulkan.h"
#include "gpu/vulkan_interface.h"

namespace tvk2 {

std::string vendorName(uint32_t vendorId);
// The first family with the graphics and the compute bit: render launches need the one, kernels the other.
std::optional<uint32_t> findQueueFamily(const std::vector<vk::QueueFamilyProperties>& families);
std::optional<uint32_t> findDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory);
Version decodeApiVersion(uint32_t version);
// The allocation size from which a device buffer of `size` bytes counts as wasteful in debug mode.
uint64_t allocationSizeLimit(uint64_t size);
Version decodeDriverVersion(uint32_t vendorId, uint32_t version);

// The limit requirements of the suitability check, in their order: each limit is stored into the
// description before it is tested; the text after the device name of the first that fails, if any.
std::optional<std::string> limitRefusal(DeviceInfo& info, const vk::PhysicalDeviceProperties& properties);

// The suitable devices of the plain instance, by name and then index. Throws what opening the loader and the
// instance throws.
std::vector<DeviceInfo> enumerateDevices();

}  // namespace tvk2
