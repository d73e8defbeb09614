/*
 * Classifies devices by vendor, picks the default set and probes a device through one of its back
 * ends.
 */
#include "gpu/device.h"

#include "core/text_utils.h"
#include "gpu/cuda_devices.h"
#include "gpu/opencl_interface.h"
#include "gpu/vulkan_interface.h"

namespace gpu {

namespace {

// Either match suffices; name must be lower case because the vendor text is lowered before the
// search.
bool vendorIs(const Device& device, uint32_t id, const char* name) {
    return device.vendor_id == id || toLower(device.vendor).find(name) != std::string::npos;
}

}  // namespace

bool Device::isIntel() const { return vendorIs(*this, 0x8086, "intel"); }

bool Device::isAmd() const { return vendorIs(*this, 0x1002, "advanced micro devices"); }

bool Device::isNvidia() const { return vendorIs(*this, 0x10DE, "nvidia"); }

bool Device::isApple() const { return vendorIs(*this, 0x106B, "apple"); }

int32_t defaultDeviceMask(const std::vector<Device>& devices) {
    uint32_t mask = 0;
    for (size_t i = 0; i < devices.size() && i < 32; ++i) {
        const Device& d = devices[i];
        // Bit i stands for devices[i], hence the cap of 32. A shared-memory AMD GPU, an NVIDIA
        // card and a discrete AMD card, in that order, give binary 110, or 6.
        if (d.isGpu() && ((d.isAmd() && !d.host_unified_memory) || d.isNvidia() || d.isApple())) mask |= 1u << i;
    }
    return int32_t(mask);
}

// The first available back end decides: a failed CUDA probe does not fall back to OpenCL or
// Vulkan.
bool probeDevice(const Device& device) {
    if (device.has_cuda) return cuda::probeDevice(device.cuda_device, device.driver_version);
    if (device.has_opencl) return openclInterface()->announceDevice(device.opencl_device);
    if (device.has_vulkan) {
        const auto vulkan = vulkanInterface();
        // One device that cannot be set up is left out of the lists instead of failing them all.
        if (!vulkan->initDeviceContext(device.vulkan_device)) return false;
        vulkan->printDeviceReport(device.vulkan_device);
        return true;
    }
    return false;
}

}  // namespace gpu
