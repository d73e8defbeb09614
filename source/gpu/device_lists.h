#pragma once

// The device lists the rest of the system asks for. Nothing is cached: every call enumerates again.
//
// A device mask selects by position in the list of listAllDevices: 0 selects nothing, -1 the default
// devices, otherwise bit i position i (positions beyond 31 have no bit). Because that list depends on the
// processor-device switch, so does the meaning of a mask bit.

#include <cstdint>
#include <vector>

#include "gpu/device.h"

namespace gpu {

// "main/gpu_enable_cpu" (off at start): processor-type devices are listed and hold mask bits. The default
// mask never selects them.
void setCpuDevicesEnabled(bool enabled);
bool cpuDevicesEnabled();

// Every enumerated device (GPU-type only unless processor devices are enabled); prints the summary line.
std::vector<Device> listAllDevices(bool cuda_silent, bool opencl_silent, bool vulkan_silent);
// The devices the mask selects that pass their probe; a device is probed unless every interface it has is
// silenced.
std::vector<Device> listDevices(int32_t mask, bool cuda_silent, bool opencl_silent, bool vulkan_silent);
std::vector<Device> listDevices(int32_t mask, bool silent);
// The selected devices with CUDA or OpenCL, for the compute engines; Vulkan-only devices are never probed.
std::vector<Device> listComputeDevices(int32_t mask, bool silent);
// The selected devices with Vulkan.
std::vector<Device> listVulkanDevices(int32_t mask, bool silent);
// The software Vulkan device for work that needs Vulkan where no GPU is usable: the first processor-type
// Vulkan device, except that a Mesa device beats any other and the newest Mesa driver (then API) wins.
Device findCpuVulkanDevice();

}  // namespace gpu
