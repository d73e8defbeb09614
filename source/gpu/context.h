#pragma once

// The backend-neutral handle through which GPU engines reach one compute device (a CUDA, OpenCL or Vulkan
// device). A worker thread initialises a context for its device, copies the processing settings into it,
// activates it and from then on every buffer, image and launch operation on that thread finds the device
// through the thread's current context. The engines of the backends are made at the first activation, on
// the thread that uses them, so contexts are cheap to build and configure.
//
// The thread's current context is a weak reference: when the last share of context data goes, on whatever
// thread, the threads on which it was current are left with no current context instead of a dangling one.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "gpu/cuda_interface.h"
#include "gpu/opencl_interface.h"
#include "gpu/shared_device_buffer.h"

namespace tvk2 {
class VulkanEngine;
}

namespace gpu {

// Scratch device buffers of a context by name (byte-wise name order).
using BufferCache = std::map<std::string, shared_device_buffer>;

class Context {
public:
    // The shared state of one context, made by the initialisers only.
    struct Data {
        Backend backend = Backend::None;
        int32_t cuda_device = 0;
        cuda::Stream cuda_stream = nullptr;
        cl_device_id opencl_device = nullptr;
        std::shared_ptr<ocl::OpenCLEngine> opencl_engine;
        // The device's position in the Vulkan physical device enumeration.
        uint64_t vulkan_device = 0;
        std::shared_ptr<tvk2::VulkanEngine> vulkan_engine;
        bool vulkan_validation_layers = false;
        bool memory_guards = false;
        bool memory_guards_checks_after_kernels = false;
        BufferCache buffer_cache;
        bool initialized = false;
        cuda::DeviceProperties cuda_device_prop;
    };

    // A view of the thread's current context (none when there is none), without a share of it.
    Context();
    static Context current();

    // Drops the view; the handle keeps its own share (CPU mode for a member context).
    void clear();

    // Fresh data of the backend for the device, replacing the handle's share; nothing touches the device
    // before activate().
    void initCuda(int32_t device);
    void initOpenCL(cl_device_id device);
    void initVulkan(uint64_t deviceIndex);

    // Switches of the owned data, set after initialisation and before activation.
    void setVulkanValidationLayers(bool enabled);
    void setMemoryGuards(bool enabled);
    void setMemoryGuardChecksAfterKernels(bool enabled);

    // Makes the owned data current on the calling thread, after their one-time set-up when this is their
    // first activation. A thread that already has another current context is refused before any set-up, so
    // its CUDA device stays as it was.
    void activate();

    Backend backend() const;
    Backend ownedBackend() const;
    bool isInitialized() const;
    bool isGpu() const { return backend() != Backend::None; }
    static bool hasCurrent();

    // The viewed data; throws std::runtime_error "Null context" without a view.
    Data& data() const;
    std::shared_ptr<ocl::OpenCLEngine> openclEngine() const;
    std::shared_ptr<tvk2::VulkanEngine> vulkanEngine() const;
    cuda::Stream cudaStream() const;
    bool memoryGuards() const;
    bool memoryGuardChecksAfterKernels() const;
    // The comparisons of GPU results with their CPU references are switched off.
    bool goldChecksEnabled() const { return false; }
    bool isIntelGpu() const;
    // The OpenCL device handle, the CUDA ordinal or the Vulkan device index of the view.
    int64_t deviceId() const;

    // Device limits and memory; a Vulkan context or none fails "No GPU context".
    int64_t threadCapacity() const;
    uint64_t totalMemory() const;
    uint64_t maxAllocationSize() const;
    uint64_t maxWorkGroupSize() const;
    std::vector<uint64_t> maxWorkItemSizes() const;
    uint64_t freeMemory() const;

    BufferCache& bufferCache() const;

private:
    class Owner;

    std::shared_ptr<Data> view() const { return data_.lock(); }
    Data& owned(int line) const;
    void initialise(Backend backend);

    std::weak_ptr<Data> data_;
    std::shared_ptr<Owner> data_ref_;
};

}  // namespace gpu
