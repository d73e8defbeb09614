#pragma once

// One compute device the system may use, as the device enumeration lists it: a physical device seen through
// CUDA, OpenCL and Vulkan is one record with a flag and a handle per interface. Records are plain values;
// the handles stay valid for the life of the process.

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

enum class DeviceType : int32_t {
    Gpu = 0,
    Cpu = 1,
    Other = 2,
};

struct Device {
    // The reported name without one trailing " Compute Engine": sorted, matched across interfaces, shown.
    std::string name;
    std::string full_name;
    DeviceType device_type = DeviceType::Other;
    // PCI vendor id; for Vulkan-only devices the Khronos vendor id (0x10005 for the Mesa drivers).
    uint32_t vendor_id = 0;
    std::string vendor;
    // OpenCL device and driver version texts.
    std::string version;
    std::string driver_version;
    bool host_unified_memory = false;
    int32_t cc_major = 0;
    int32_t cc_minor = 0;
    std::array<int32_t, 4> vulkan_api_version = {-1, -1, -1, -1};
    std::array<int32_t, 4> vulkan_driver_version = {-1, -1, -1, -1};
    uint32_t compute_units = 0;
    // MHz.
    uint32_t clock = 0;
    uint64_t mem_size = 0;
    bool has_pci_extension = false;
    uint32_t pci_bus_id = 0;
    uint32_t pci_device_id = 0;
    bool has_opencl = false;
    bool has_cuda = false;
    bool has_vulkan = false;
    cl_device_id opencl_device = nullptr;
    int32_t cuda_device = 0;
    // The device's position in the Vulkan physical device enumeration.
    uint64_t vulkan_device = 0;

    // The vendor id decides when it matches; otherwise the lower-case vendor name is searched.
    bool isIntel() const;
    bool isAmd() const;
    bool isNvidia() const;
    bool isApple() const;
    bool isCpu() const { return device_type == DeviceType::Cpu; }
    bool isGpu() const { return device_type == DeviceType::Gpu; }
    bool isMesa() const { return vendor_id == 0x10005; }
};

// The devices used when the preferences name none: discrete AMD, NVIDIA and Apple GPUs. Bit i stands for
// position i; positions beyond 31 have no bit.
int32_t defaultDeviceMask(const std::vector<Device>& devices);

// Asks the device's first interface (CUDA, then OpenCL, then Vulkan) whether it answers and prints its
// report. A record without an interface gives false; a Vulkan device that cannot be set up fails its probe.
bool probeDevice(const Device& device);

}  // namespace gpu
