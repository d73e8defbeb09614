#pragma once

// The CUDA side of device discovery: the listing of usable CUDA devices and the probe with its report.

#include <cstdint>
#include <string>
#include <vector>

namespace cuda {

struct DeviceRecord {
    int32_t ordinal = 0;
    std::string name;
    int32_t multiProcessorCount = 0;
    uint64_t totalGlobalMem = 0;
    int32_t clockMHz = 0;
    int32_t pciBusID = 0;
    int32_t pciDeviceID = 0;
    int32_t major = 0;
    int32_t minor = 0;
};

// Appends the devices of compute capability 2.0 and above, sorted by name and then ordinal. True when the
// runtime could be asked, also when it has no device: a machine without a device or with a driver too old
// for the runtime lists nothing, silently. False after a failed query, reported unless `quiet`.
bool listDevices(std::vector<DeviceRecord>& rows, bool quiet);

// Reads the device's properties, the driver and runtime versions and its free memory (keeping the thread's
// current CUDA device) and prints its report. False, silently, when properties or versions cannot be read.
bool probeDevice(int32_t ordinal, const std::string& driverVersionText);

}  // namespace cuda
