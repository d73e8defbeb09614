#pragma once

// The OpenCL engine: one device opened through the run-time loaded library, its (possibly shared) context,
// one in-order queue, the device description, and the programs and kernel objects built for the device.
// It is the real provider behind the GPU layer's ocl::OpenCLEngine seam; useOpenCLRuntime() installs it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/ocl_api.h"
#include "gpu/ocl_program.h"
#include "gpu/opencl_interface.h"

namespace ocl {

class RuntimeEngine : public OpenCLEngine {
public:
    RuntimeEngine();
    ~RuntimeEngine() override;
    RuntimeEngine(const RuntimeEngine&) = delete;
    RuntimeEngine& operator=(const RuntimeEngine&) = delete;

    // The first platform whose name holds "NVIDIA", else the first one.
    static cl_platform_id choosePlatform();

    // Opens a device: with no platform, a GPU of choosePlatform(); throws when the library cannot be loaded.
    void init(cl_platform_id platform, cl_device_id device, bool verbose);
    void initForDevice(cl_device_id device, bool verbose) override;

    void createContext(cl_platform_id platform, cl_device_id device);
    void releaseContext();
    cl_sampler createSampler();

    const DeviceInfo& deviceInfo() const override { return device_info_; }
    DeviceInfo& mutableDeviceInfo() { return device_info_; }
    bool isIntelGpu() const override { return device_info_.isIntelGpu(); }
    bool isAmdGpu() const override { return device_info_.isAmdGpu(); }
    uint64_t freeMemory() override { return device_info_.freeMemory(); }
    uint64_t totalMemory() const { return total_memory_; }
    uint32_t wavefrontWidth() const { return wavefront_width_; }

    cl_command_queue queue() const { return command_queue_; }
    cl_context context() const { return context_; }
    cl_device_id device() const { return device_; }
    cl_platform_id platform() const { return platform_; }

    bool kernelCacheEnabled() const { return kernel_cache_enabled_; }
    std::string compileOptions() const { return compile_options_; }
    cl_program findProgram(int32_t id) const;
    KernelInstance* findKernel(int32_t id) const;
    void addProgram(int32_t id, cl_program program) { programs_[id] = program; }
    KernelInstance& addKernel(int32_t id, std::unique_ptr<KernelInstance> kernel);

    // Kernel cache file name and key of a program on this device.
    std::string cacheFileName(const std::string& programName) const;
    std::string cacheKey(const std::string& programName, const std::string& options) const;
    // Measures the kernel cache folder and empties it above the limit; false when there is no folder or
    // it could not be handled (the engine then keeps the cache off).
    static bool clearKernelCache(int32_t limitMegabytes);

    cl_mem createBuffer(cl_mem_flags flags, size_t size) override;
    void writeBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, const void* data) override;
    void readBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, void* data) override;
    void writeBufferRect(cl_mem buffer, bool blocking, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                         const size_t region[3], size_t bufferRowPitch, size_t bufferSlicePitch, size_t hostRowPitch,
                         size_t hostSlicePitch, const void* data) override;
    void readBufferRect(cl_mem buffer, bool blocking, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                        const size_t region[3], size_t bufferRowPitch, size_t bufferSlicePitch, size_t hostRowPitch,
                        size_t hostSlicePitch, void* data) override;
    void copyBuffer(cl_mem source, cl_mem destination, size_t sourceOffset, size_t destinationOffset,
                    size_t size) override;
    void fillBuffer(cl_mem buffer, const void* pattern, size_t patternSize, size_t offset, size_t size) override;
    cl_mem createImage2D(size_t width, size_t height, size_t channels, DataType type) override;
    void readImage(cl_mem image, size_t width, size_t height, size_t rowPitch, void* destination) override;
    void copyBufferToImage(cl_mem buffer, cl_mem image, size_t width, size_t height, size_t sourceOffset, size_t x,
                           size_t y, bool async) override;
    void releaseMemObject(cl_mem memobj);
    void finish();

private:
    void spirSelfTest();

    cl_platform_id platform_ = nullptr;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue command_queue_ = nullptr;
    uint32_t wavefront_width_ = 1;
    DeviceInfo device_info_;
    uint64_t total_memory_ = 0;
    std::string compile_options_;
    bool kernel_cache_enabled_ = false;
    std::map<int32_t, cl_program> programs_;
    std::map<int32_t, std::unique_ptr<KernelInstance>> kernels_;
};

// The engine of the thread's current OpenCL context; throws gpu_exception "Can not link with OpenCL kernel"
// when the current context is not one of this engine.
RuntimeEngine& currentEngine();

// Installs the OpenCL library behind the GPU layer (device listing, engines, releases).
void useOpenCLRuntime();

}  // namespace ocl
