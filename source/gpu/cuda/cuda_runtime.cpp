/*
 * Carries the GPU layer's runtime calls to the CUDA runtime library, turning the layer's own
 * handles, copy kinds and 64-bit addresses into CUDA types and handing CUDA's status back as a
 * plain int. A kernel is named by a module number and an index; launchKernel looks the pair up in
 * the module's entry table and passes the entry to cudaLaunchKernel, and memory fills take the
 * same path. The adapter has no state of its own, so the selected device and the last error are
 * those CUDA keeps for the calling thread. useCudaRuntime puts it in place as the layer's runtime.
 */
#include "gpu/cuda/cuda_runtime.h"

#include <cuda_runtime_api.h>

#include <cstring>
#include <memory>

#include "gpu/cuda/module_entries.h"
#include "gpu/cuda_interface.h"

namespace cuda {

namespace modules {

// An unknown module gives both a null table and a count of 0, so either one tells the caller that
// there is nothing to launch. The launchers use the same numbers in their kernel ids, so the two
// must change together.
const void* const* entries(int32_t module, int32_t* count) {
    switch (module) {
        case 63:
            return grayConversionEntries(count);
        case 64:
            return imageFilterEntries(count);
        case 65:
            return fillMemoryEntries(count);
        default:
            *count = 0;
            return nullptr;
    }
}

}  // namespace modules

namespace {

cudaMemcpyKind copyKind(CopyKind kind) {
    switch (kind) {
        case CopyKind::HostToDevice:
            return cudaMemcpyHostToDevice;
        case CopyKind::DeviceToHost:
            return cudaMemcpyDeviceToHost;
        // A value outside the enumeration lands here too and is copied as device to device.
        default:
            return cudaMemcpyDeviceToDevice;
    }
}

cudaResourceDesc arrayResource(ArrayHandle array) {
    cudaResourceDesc resource;
    // The descriptor contains a union of which only the array member is set below; zeroing keeps
    // stack contents out of the rest.
    std::memset(&resource, 0, sizeof(resource));
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = static_cast<cudaArray_t>(array);
    return resource;
}

class CudaRuntime : public RuntimeInterface {
public:
    std::string errorString(int status) override { return cudaGetErrorString(cudaError_t(status)); }

    int getDeviceCount(int* count) override { return cudaGetDeviceCount(count); }

    int getDeviceProperties(DeviceProperties* properties, int device) override {
        // Queried into a local first, so a failed call leaves the caller's record as it was.
        cudaDeviceProp prop;
        std::memset(&prop, 0, sizeof(prop));
        const cudaError_t status = cudaGetDeviceProperties(&prop, device);
        if (status != cudaSuccess) return status;
        properties->name = prop.name;
        properties->totalGlobalMem = prop.totalGlobalMem;
        properties->multiProcessorCount = prop.multiProcessorCount;
        properties->maxThreadsPerBlock = prop.maxThreadsPerBlock;
        for (int i = 0; i < 3; ++i) properties->maxThreadsDim[i] = prop.maxThreadsDim[i];
        properties->pciBusID = prop.pciBusID;
        properties->pciDeviceID = prop.pciDeviceID;
        properties->major = prop.major;
        properties->minor = prop.minor;
        // The properties record no longer carries the clock rate; the attribute does.
        int clockRate = 0;
        // A failed clock query does not fail the whole call: the rate becomes 0 and the other
        // properties still count.
        const cudaError_t clockStatus = cudaDeviceGetAttribute(&clockRate, cudaDevAttrClockRate, device);
        properties->clockRate = clockStatus == cudaSuccess ? clockRate : 0;
        return cudaSuccess;
    }

    int driverGetVersion(int* version) override { return cudaDriverGetVersion(version); }
    int runtimeGetVersion(int* version) override { return cudaRuntimeGetVersion(version); }
    int getDevice(int* device) override { return cudaGetDevice(device); }
    int setDevice(int device) override { return cudaSetDevice(device); }

    int streamCreate(Stream* stream) override {
        // CUDA writes through a pointer to its own handle type, hence the local. The caller's
        // handle is overwritten whatever the status.
        cudaStream_t created = nullptr;
        const cudaError_t status = cudaStreamCreate(&created);
        *stream = created;
        return status;
    }

    int streamDestroy(Stream stream) override { return cudaStreamDestroy(static_cast<cudaStream_t>(stream)); }
    int streamSynchronize(Stream stream) override {
        return cudaStreamSynchronize(static_cast<cudaStream_t>(stream));
    }
    // Reading the error also resets it to success, which the launchers rely on after a refused
    // launch.
    int getLastError() override { return cudaGetLastError(); }

    int memGetInfo(uint64_t* free, uint64_t* total) override {
        size_t freeBytes = 0;
        size_t totalBytes = 0;
        const cudaError_t status = cudaMemGetInfo(&freeBytes, &totalBytes);
        *free = freeBytes;
        *total = totalBytes;
        return status;
    }

    int malloc(uint64_t* address, uint64_t size) override {
        // Device addresses travel through this interface as integers, so the pointer is converted
        // on the way out, again whatever the status.
        void* pointer = nullptr;
        const cudaError_t status = cudaMalloc(&pointer, size);
        *address = reinterpret_cast<uint64_t>(pointer);
        return status;
    }

    // Address 0 becomes a null pointer, for which cudaFree does nothing.
    int free(uint64_t address) override { return cudaFree(reinterpret_cast<void*>(address)); }

    int memcpy(void* destination, const void* source, uint64_t count, CopyKind kind) override {
        return cudaMemcpy(destination, source, count, copyKind(kind));
    }

    // Pitches and width are in bytes and height in rows; the width may not exceed either pitch.
    int memcpy2D(void* destination, uint64_t destinationPitch, const void* source, uint64_t sourcePitch,
                 uint64_t width, uint64_t height, CopyKind kind) override {
        return cudaMemcpy2D(destination, destinationPitch, source, sourcePitch, width, height, copyKind(kind));
    }

    // The memory is page-locked and has to go back through freeHost, not through the C library's
    // free.
    int mallocHost(void** pointer, uint64_t size) override { return cudaMallocHost(pointer, size); }
    int freeHost(void* pointer) override { return cudaFreeHost(pointer); }

    int mallocArray(ArrayHandle* array, const int32_t bits[4], ChannelKind kind, uint64_t width,
                    uint64_t height) override {
        // The kind is converted by number, so ChannelKind must keep the values of
        // cudaChannelFormatKind. Bits are given per channel: {8, 8, 8, 8} describes four 8-bit
        // channels, {32, 0, 0, 0} a single 32-bit one.
        const cudaChannelFormatDesc desc =
            cudaCreateChannelDesc(bits[0], bits[1], bits[2], bits[3], cudaChannelFormatKind(int(kind)));
        cudaArray_t created = nullptr;
        // Without the load/store flag the array could be sampled as a texture but not bound by
        // createSurfaceObject. Width and height count elements, not bytes.
        const cudaError_t status = cudaMallocArray(&created, &desc, width, height, cudaArraySurfaceLoadStore);
        *array = created;
        return status;
    }

    int freeArray(ArrayHandle array) override { return cudaFreeArray(static_cast<cudaArray_t>(array)); }

    int createTextureObject(TextureObject* texture, ArrayHandle array, bool normalizedRead) override {
        const cudaResourceDesc resource = arrayResource(array);
        cudaTextureDesc description;
        std::memset(&description, 0, sizeof(description));
        description.addressMode[0] = cudaAddressModeClamp;
        description.addressMode[1] = cudaAddressModeClamp;
        // CUDA filters linearly only when the read yields floats, so arrays of 8- or 16-bit
        // integers need normalizedRead.
        description.filterMode = cudaFilterModeLinear;
        description.readMode = normalizedRead ? cudaReadModeNormalizedFloat : cudaReadModeElementType;
        // Coordinates are in texels, with texel i centred at i + 0.5; sampling at whole numbers
        // therefore blends neighbours.
        description.normalizedCoords = 0;
        cudaTextureObject_t created = 0;
        const cudaError_t status = cudaCreateTextureObject(&created, &resource, &description, nullptr);
        *texture = created;
        return status;
    }

    // Only the object goes; the array behind it stays allocated and is released separately, after
    // the objects that refer to it.
    int destroyTextureObject(TextureObject texture) override { return cudaDestroyTextureObject(texture); }

    int createSurfaceObject(SurfaceObject* surface, ArrayHandle array) override {
        const cudaResourceDesc resource = arrayResource(array);
        cudaSurfaceObject_t created = 0;
        const cudaError_t status = cudaCreateSurfaceObject(&created, &resource);
        *surface = created;
        return status;
    }

    int destroySurfaceObject(SurfaceObject surface) override { return cudaDestroySurfaceObject(surface); }

    int memcpy2DFromArray(void* destination, uint64_t destinationPitch, ArrayHandle source, uint64_t xOffsetBytes,
                          uint64_t yOffset, uint64_t widthBytes, uint64_t height, CopyKind kind) override {
        return cudaMemcpy2DFromArray(destination, destinationPitch, static_cast<cudaArray_const_t>(source),
                                     xOffsetBytes, yOffset, widthBytes, height, copyKind(kind));
    }

    int memcpy2DToArray(ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset, const void* source,
                        uint64_t sourcePitch, uint64_t widthBytes, uint64_t height, CopyKind kind) override {
        return cudaMemcpy2DToArray(static_cast<cudaArray_t>(destination), xOffsetBytes, yOffset, source, sourcePitch,
                                   widthBytes, height, copyKind(kind));
    }

    int memcpy2DToArrayAsync(ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset, const void* source,
                             uint64_t sourcePitch, uint64_t widthBytes, uint64_t height, CopyKind kind,
                             Stream stream) override {
        // The copy may still be pending on return, so the source must stay valid and unchanged
        // until the stream has passed this point.
        return cudaMemcpy2DToArrayAsync(static_cast<cudaArray_t>(destination), xOffsetBytes, yOffset, source,
                                        sourcePitch, widthBytes, height, copyKind(kind),
                                        static_cast<cudaStream_t>(stream));
    }

    // The fill module's unsigned instances: index 1 holds 4-byte, 2 holds 2-byte and 3 holds 1-byte elements.
    void launchFillMemory(unsigned elementSize, const uint32_t grid[3], const uint32_t block[3], uint64_t address,
                          uint32_t value, int32_t start, int32_t count, Stream stream) override {
        void* data = reinterpret_cast<void*>(address);
        uint8_t byte = uint8_t(value);
        uint16_t half = uint16_t(value);
        // Each slot holds the address of a parameter, so the kernel's pointer parameter is passed
        // as the address of data. The value slot must point at a variable of the element's width,
        // which is why narrowed copies exist: 0x1FF with one-byte elements fills with 0xFF. Sizes
        // other than 1 and 2 keep the 4-byte instance.
        void* arguments[4] = {&data, &value, &start, &count};
        int32_t index = 1;
        if (elementSize == 1) {
            arguments[1] = &byte;
            index = 3;
        } else if (elementSize == 2) {
            arguments[1] = &half;
            index = 2;
        }
        launchKernel({65, index}, grid, block, 0, stream, arguments);
    }

    int launchKernel(KernelId kernel, const uint32_t grid[3], const uint32_t block[3], uint32_t sharedBytes,
                     Stream stream, void** arguments) override {
        int32_t count = 0;
        const void* const* table = modules::entries(kernel.module, &count);
        // The index is checked against the module's own count before the table is read, so a bad
        // id comes back as a status instead of an out-of-range read. The grid below counts blocks,
        // not threads.
        if (!table || kernel.index < 0 || kernel.index >= count) return cudaErrorInvalidDeviceFunction;
        return cudaLaunchKernel(table[kernel.index], dim3(grid[0], grid[1], grid[2]),
                                dim3(block[0], block[1], block[2]), arguments, sharedBytes,
                                static_cast<cudaStream_t>(stream));
    }
};

}  // namespace

// The runtime is handed over as a shared pointer, so a caller that holds a share keeps it alive
// during its calls.
void useCudaRuntime() { setRuntime(std::make_shared<CudaRuntime>()); }

}  // namespace cuda
