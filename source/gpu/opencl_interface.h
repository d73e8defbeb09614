#pragma once

// The OpenCL engine and device listing as the GPU layer reaches them. The layer calls OpenCL only through
// the engine members and the OpenCLInterface below: the OpenCL engine sources install the real provider,
// tests install a fake, and until one is installed OpenCL behaves as on a machine without its library.

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/data_type.h"

namespace ocl {

// The description an engine keeps of its device.
struct DeviceInfo {
    std::string name;
    std::string safe_name;
    std::string vendor;
    uint64_t device_type = 0;
    uint32_t vendor_id = 0;
    bool image_support = false;
    uint64_t image2d_max_width = 0;
    uint64_t image2d_max_height = 0;
    uint64_t max_compute_units = 0;
    uint64_t max_mem_alloc_size = 0;
    uint64_t max_workgroup_size = 0;
    std::array<uint64_t, 3> max_work_item_sizes = {0, 0, 0};
    uint64_t global_mem_size = 0;
    uint64_t device_address_bits = 0;
    uint64_t max_work_item_dimensions = 0;
    uint32_t warp_size = 0;
    uint64_t wavefront_width = 0;
    std::string driver_version;
    std::string platform_version;
    int32_t opencl_major = 0;
    int32_t opencl_minor = 0;
    std::set<std::string> extensions;
    cl_device_id device_id_ = nullptr;

    // Fills every field from the device with checked calls; the extension set is added to, not replaced.
    void query(cl_device_id device);
    void queryExtensions(cl_platform_id platform, cl_device_id device);
    void queryVersion(cl_platform_id platform, cl_device_id device);
    // The two numbers of "OpenCL <major>.<minor> <vendor text>".
    static void parseVersion(const char* text, size_t length, int32_t& major, int32_t& minor);
    // The name with every character but letters, digits, blanks and parentheses replaced by "_".
    static std::string fileSafeName(const DeviceInfo& info);

    bool isAmdGpu() const;
    bool isIntelGpu() const;
    bool hasAmdDeviceAttributeQuery() const;
    // The driver's free-memory figure where it has one, else four fifths of the global memory.
    uint64_t freeMemory() const;
    // The "Using device: " report; all bits set for `freeMemory` means no figure.
    void print(uint64_t freeMemory) const;
};

// CL_DRIVER_VERSION of a device, or the empty text when the query fails.
std::string deviceDriverVersion(cl_device_id device);

// One row of the device listing.
struct DeviceDescription {
    cl_device_id device = nullptr;
    uint32_t vendorId = 0;
    cl_platform_id platform = nullptr;
    uint64_t type = 0;
    std::string name;
    std::string fullName;
    std::string vendor;
    std::string version;
    std::string driverVersion;
    bool unifiedMemory = false;
    uint32_t computeUnits = 0;
    uint64_t globalMemSize = 0;
    uint32_t maxClockFrequency = 0;
    uint64_t maxWorkGroupSize = 0;
    bool hasPciId = false;
    uint32_t pciBusId = 0;
    uint32_t pciSlotId = 0;
    bool spirSupported = false;
    bool hasAmdTopology = false;
    // CL_DEVICE_TOPOLOGY_AMD: a type word, then the PCIe bus, device and function in the last three bytes.
    std::array<uint8_t, 24> amdTopology = {};
};

// One OpenCL device opened for computation. The members below are everything the GPU layer calls; the
// engine throws ocl_exception or ocl_bad_alloc for failed OpenCL calls.
class OpenCLEngine {
public:
    virtual ~OpenCLEngine() = default;

    // Opens the device on its own platform; a null device lets the engine choose.
    virtual void initForDevice(cl_device_id device, bool verbose) = 0;
    virtual const DeviceInfo& deviceInfo() const = 0;
    // A GPU-type device of vendor 0x8086 or with "Intel" in its vendor name.
    virtual bool isIntelGpu() const = 0;
    // A GPU-type device of vendor 0x1002 that offers "cl_amd_device_attribute_query".
    virtual bool isAmdGpu() const = 0;
    virtual uint64_t freeMemory() = 0;

    virtual cl_mem createBuffer(cl_mem_flags flags, size_t size) = 0;
    virtual void writeBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, const void* data) = 0;
    virtual void readBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, void* data) = 0;
    virtual void writeBufferRect(cl_mem buffer, bool blocking, const size_t bufferOrigin[3],
                                 const size_t hostOrigin[3], const size_t region[3], size_t bufferRowPitch,
                                 size_t bufferSlicePitch, size_t hostRowPitch, size_t hostSlicePitch,
                                 const void* data) = 0;
    virtual void readBufferRect(cl_mem buffer, bool blocking, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                                const size_t region[3], size_t bufferRowPitch, size_t bufferSlicePitch,
                                size_t hostRowPitch, size_t hostSlicePitch, void* data) = 0;
    // Returns when the copy has completed.
    virtual void copyBuffer(cl_mem source, cl_mem destination, size_t sourceOffset, size_t destinationOffset,
                            size_t size) = 0;
    // Enqueued only; not waited for.
    virtual void fillBuffer(cl_mem buffer, const void* pattern, size_t patternSize, size_t offset, size_t size) = 0;

    virtual cl_mem createImage2D(size_t width, size_t height, size_t channels, DataType type) = 0;
    // Blocking read of a width x height image at origin (0, 0); nothing for an empty extent.
    virtual void readImage(cl_mem image, size_t width, size_t height, size_t rowPitch, void* destination) = 0;
    virtual void copyBufferToImage(cl_mem buffer, cl_mem image, size_t width, size_t height, size_t sourceOffset,
                                   size_t x, size_t y, bool async) = 0;
};

}  // namespace ocl

namespace gpu {

// The process-wide part of OpenCL: the listing, the probe, engine creation and the loaded entry points.
class OpenCLInterface {
public:
    virtual ~OpenCLInterface() = default;

    // Fills `rows` with the usable devices, sorted by name; false when the library cannot be loaded or the
    // platforms cannot be listed (rows found before stay).
    virtual bool listDevices(std::vector<ocl::DeviceDescription>& rows, bool silent) = 0;
    // Prints the "Using device: " report of the device; true when it answered.
    virtual bool announceDevice(cl_device_id device) = 0;
    // A new engine without a device.
    virtual std::shared_ptr<ocl::OpenCLEngine> createEngine() = 0;
    // clReleaseMemObject of the loaded library: the OpenCL status, -59 when the entry is not loaded.
    virtual cl_int releaseMemObject(cl_mem object) = 0;
    // The status name for messages ("CL_INVALID_MEM_OBJECT", ...).
    virtual std::string errorName(cl_int status) = 0;
    // The call echo switch ("main/gpu_debug_mode"): OpenCL calls write their text to the error stream first.
    virtual bool debugMode() = 0;
};

std::shared_ptr<OpenCLInterface> openclInterface();
// Installs a provider for the whole process; an empty pointer brings back the stand-in without OpenCL.
void setOpenCLInterface(std::shared_ptr<OpenCLInterface> provider);

// Releases an OpenCL memory object of a buffer or image with its crash note, the debug echo and the status
// check, whose failure message names `line`: ocl_bad_alloc for -4, ocl_exception otherwise.
void releaseOpenCLMemory(cl_mem object, int line);

}  // namespace gpu
