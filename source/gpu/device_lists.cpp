/*
 * Narrows a fresh enumeration step by step: by device type, by mask, by probe and finally by
 * interface. The type filter runs before the mask and the interface filter after it, so one mask
 * bit means the same device in the compute and the Vulkan lists.
 */
#include "gpu/device_lists.h"

#include <atomic>

#include "core/exceptions.h"
#include "gpu/device_enumeration.h"

namespace gpu {

namespace {

std::atomic<bool> cpuDevicesSwitch{false};

constexpr int64_t kNoDevicesCode = 4567183621LL;
constexpr int64_t kNoCpuVulkanDeviceCode = 54634562343221LL;

// Arrays compare element by element from the front, so driver {23,1,0,0} beats {22,3,0,0}. The API
// version only breaks a tie between equal drivers.
bool newerThan(const Device& candidate, const Device& chosen) {
    if (candidate.vulkan_driver_version != chosen.vulkan_driver_version)
        return candidate.vulkan_driver_version > chosen.vulkan_driver_version;
    return candidate.vulkan_api_version > chosen.vulkan_api_version;
}

}  // namespace

void setCpuDevicesEnabled(bool enabled) { cpuDevicesSwitch.store(enabled, std::memory_order_relaxed); }

bool cpuDevicesEnabled() { return cpuDevicesSwitch.load(std::memory_order_relaxed); }

std::vector<Device> listAllDevices(bool cuda_silent, bool opencl_silent, bool vulkan_silent) {
    std::vector<Device> list = enumerateDevices(cuda_silent, opencl_silent, vulkan_silent, true);
    if (!cpuDevicesEnabled()) std::erase_if(list, [](const Device& d) { return d.device_type != DeviceType::Gpu; });
    return list;
}

std::vector<Device> listDevices(int32_t mask, bool cuda_silent, bool opencl_silent, bool vulkan_silent) {
    std::vector<Device> selected;
    // Returns before enumerating, so no interface is touched and no summary line is printed.
    if (mask == 0) return selected;
    const std::vector<Device> list = listAllDevices(cuda_silent, opencl_silent, vulkan_silent);
    if (mask == -1) mask = defaultDeviceMask(list);
    // Unsigned, so that bit 31 can be tested like the others. Mask 5 selects positions 0 and 2.
    const uint32_t bits = uint32_t(mask);
    for (size_t i = 0; i < list.size() && i < 32; ++i) {
        if (!(bits & (1u << i))) continue;
        const Device& d = list[i];
        const bool probe =
            (d.has_opencl && !opencl_silent) || (d.has_cuda && !cuda_silent) || (d.has_vulkan && !vulkan_silent);
        if (probe && !probeDevice(d)) continue;
        selected.push_back(d);
    }
    return selected;
}

std::vector<Device> listDevices(int32_t mask, bool silent) { return listDevices(mask, silent, silent, silent); }

std::vector<Device> listComputeDevices(int32_t mask, bool silent) {
    std::vector<Device> list = listDevices(mask, silent, silent, true);
    std::erase_if(list, [](const Device& d) { return !d.has_opencl && !d.has_cuda; });
    return list;
}

std::vector<Device> listVulkanDevices(int32_t mask, bool silent) {
    std::vector<Device> list = listDevices(mask, true, true, silent);
    std::erase_if(list, [](const Device& d) { return !d.has_vulkan; });
    return list;
}

Device findCpuVulkanDevice() {
    const std::vector<Device> list = enumerateDevices(true, true, true, false);
    if (list.empty()) throwAssertionError(kNoDevicesCode, 540);
    const Device* chosen = nullptr;
    for (const Device& d : list) {
        if (!d.has_vulkan || d.device_type != DeviceType::Cpu) continue;
        // The first match is taken whatever its driver; after that only a Mesa device can replace
        // it. The pointer refers into the local list, hence the copy on return.
        if (!chosen || (d.isMesa() && (!chosen->isMesa() || newerThan(d, *chosen)))) chosen = &d;
    }
    if (!chosen) throwAssertionError(kNoCpuVulkanDeviceCode, 562);
    return *chosen;
}

}  // namespace gpu
