/*
 * Lists the CUDA devices a machine offers and probes a chosen one. Both entry points fetch the
 * installed runtime once and send their queries through it. Listing turns raw properties into
 * DeviceRecord rows; probing reads properties, versions and memory, then prints a report to
 * standard output. Property and version queries are only noted for crash reports and their status
 * is tested here, whereas the device switch and the memory query throw on failure.
 */
#include "gpu/cuda_devices.h"

#include <algorithm>
#include <iostream>

#include "core/timer.h"
#include "gpu/cuda_interface.h"

namespace cuda {

namespace {

constexpr uint64_t kMebibyte = 1048576;

}  // namespace

bool listDevices(std::vector<DeviceRecord>& rows, bool quiet) {
    const auto runtime = cuda::runtime();
    int device_count = 0;
    int res = 0;
    // The note only records the call; the status lands in res through the by-reference capture of
    // the macro's lambda, so it has to be tested below.
    CRASH_NOTE("res = cudaGetDeviceCount(&device_count)", 82, res = runtime->getDeviceCount(&device_count));
    // No device, or a driver too old for the runtime: CUDA is not usable here, which is no error.
    if (res == kErrorNoDevice || res == kErrorInsufficientDriver) return true;
    if (res != kSuccess) {
        if (!quiet) std::cerr << "cudaGetDeviceCount failed: " << errorText(res) << std::endl;
        return false;
    }
    for (int device_index = 0; device_index < device_count; ++device_index) {
        DeviceProperties prop;
        CRASH_NOTE("res = cudaGetDeviceProperties(&prop, device_index)", 94,
                   res = runtime->getDeviceProperties(&prop, device_index));
        if (res != kSuccess) {
            if (!quiet) std::cerr << "cudaGetDeviceProperties failed: " << errorText(res) << std::endl;
            return false;
        }
        // Devices of capability 1.x are skipped, but ordinal stays the runtime's own index, so the
        // listed ordinals can have gaps.
        if (prop.major <= 1) continue;
        DeviceRecord row;
        row.ordinal = device_index;
        row.name = prop.name;
        row.multiProcessorCount = prop.multiProcessorCount;
        row.totalGlobalMem = prop.totalGlobalMem;
        // From kHz to MHz with the fraction dropped: 1455500 becomes 1455.
        row.clockMHz = prop.clockRate / 1000;
        row.pciBusID = prop.pciBusID;
        row.pciDeviceID = prop.pciDeviceID;
        row.major = prop.major;
        row.minor = prop.minor;
        rows.push_back(row);
    }
    // Sorts the whole vector, so rows the caller already had in it are reordered too; the ordinal
    // breaks ties between devices of the same name.
    std::sort(rows.begin(), rows.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.ordinal < b.ordinal;
    });
    return true;
}

bool probeDevice(int32_t id, const std::string& driverVersionText) {
    const auto runtime = cuda::runtime();
    Timer propertiesTimer;
    propertiesTimer.start();
    DeviceProperties prop;
    int status = 0;
    CRASH_NOTE("status = cudaGetDeviceProperties(&prop, id)", 18, status = runtime->getDeviceProperties(&prop, id));
    if (status != kSuccess) return false;
    int driverVersion = 0;
    CRASH_NOTE("status = cudaDriverGetVersion(&driverVersion)", 23, status = runtime->driverGetVersion(&driverVersion));
    if (status != kSuccess) return false;
    int runtimeVersion = 0;
    CRASH_NOTE("status = cudaRuntimeGetVersion(&runtimeVersion)", 28,
               status = runtime->runtimeGetVersion(&runtimeVersion));
    if (status != kSuccess) return false;
    const double propertiesTime = propertiesTimer.elapsed();

    Timer memoryTimer;
    memoryTimer.start();
    int previousCudaDevice = -1;
    uint64_t free_mem_size = 0;
    uint64_t total_mem_size = 0;
    // From here a failed call throws instead of returning false. The memory query answers for the
    // thread's current device, so id is made current for it and the earlier device is put back
    // afterwards.
    CUDA_CHECK("cudaGetDevice(&previousCudaDevice)", 36, runtime->getDevice(&previousCudaDevice));
    CUDA_CHECK("cudaSetDevice(id)", 37, runtime->setDevice(id));
    CUDA_CHECK("cudaMemGetInfo(&free_mem_size, &total_mem_size)", 40,
               runtime->memGetInfo(&free_mem_size, &total_mem_size));
    CUDA_CHECK("cudaSetDevice(previousCudaDevice)", 41, runtime->setDevice(previousCudaDevice));
    const double memoryTime = memoryTimer.elapsed();

    // Bytes are divided down to whole mebibytes: 8589934592 prints as 8192.
    std::cout << "Using device: " << prop.name << ", " << prop.multiProcessorCount
              << " compute units, free memory: " << free_mem_size / kMebibyte << "/" << total_mem_size / kMebibyte
              << " MB, compute capability " << prop.major << "." << prop.minor << std::endl;
    if (!driverVersionText.empty())
        std::cout << "  driver version: " << driverVersionText << ", driver/runtime CUDA: " << driverVersion << "/"
                  << runtimeVersion << std::endl;
    else
        std::cout << "  driver/runtime CUDA: " << driverVersion << "/" << runtimeVersion << std::endl;
    std::cout << "  max work group size " << prop.maxThreadsPerBlock << std::endl;
    std::cout << "  max work item sizes [" << prop.maxThreadsDim[0] << ", " << prop.maxThreadsDim[1] << ", "
              << prop.maxThreadsDim[2] << "]" << std::endl;
    // Timings appear only when the two phases together take over half a second: 0.3 and 0.25 are
    // printed, 0.2 and 0.25 are not.
    if (propertiesTime + memoryTime > 0.5)
        std::cout << "  got device properties in " << propertiesTime << " sec, free memory in " << memoryTime
                  << " sec" << std::endl;
    return true;
}

}  // namespace cuda
