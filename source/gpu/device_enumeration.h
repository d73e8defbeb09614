#pragma once

// Finds the compute devices through CUDA, OpenCL and Vulkan and lists a physical device seen through several
// interfaces once. The order is the same on every run of one machine: device masks select by position.

#include <cstdint>
#include <vector>

#include "gpu/backend.h"
#include "gpu/device.h"

namespace gpu {

// The three interface switches ("main/gpu_enable_cuda", "main/gpu_enable_opencl", "main/gpu_enable_vulkan"),
// all on at start. The settings loader and the scripting API set them; every enumeration reads them anew.
void setInterfaceEnabled(Backend backend, bool enabled);
bool interfaceEnabled(Backend backend);

// Every device of every enabled interface, sorted and merged. The silence flags go to the interface
// listings; `log` prints "Found N GPUs in T sec (CUDA: ... sec, OpenCL: ... sec, Vulkan: ... sec)".
std::vector<Device> enumerateDevices(bool cuda_silent, bool opencl_silent, bool vulkan_silent, bool log);

// Free bytes of a listed device: from CUDA, from the AMD OpenCL query, from the Vulkan memory budget, else
// four fifths of its memory size.
uint64_t getFreeMemory(const Device& device);

}  // namespace gpu
