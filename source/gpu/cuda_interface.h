#pragma once

// The CUDA runtime as the GPU layer reaches it. Every call the layer makes goes through one installed
// RuntimeInterface: the CUDA target (built where the CUDA compiler is found) installs the real runtime, tests
// install a fake, and a build without CUDA answers every call with "insufficient driver", which the device
// listing treats as a machine without CUDA. The checks, messages and call notes of the layer live here, on
// this side of the seam, so that they are the same for every provider.

#include <cstdint>
#include <memory>
#include <string>

#include "gpu/call_note.h"
#include "gpu/gpu_errors.h"

namespace gpu {
struct WorkSize;
}

namespace cuda {

using Stream = void*;       // cudaStream_t
using ArrayHandle = void*;  // cudaArray_t
using TextureObject = uint64_t;
using SurfaceObject = uint64_t;

// The runtime status codes the layer acts on (cudaError_t values).
constexpr int kSuccess = 0;
constexpr int kErrorMemoryAllocation = 2;
constexpr int kErrorInsufficientDriver = 35;
constexpr int kErrorNoDevice = 100;
constexpr int kErrorInvalidDeviceFunction = 98;

// A kernel of the CUDA registry: its module's number and its place in the module's registration order.
struct KernelId {
    int32_t module = 0;
    int32_t index = 0;
};

// cudaMemcpyKind values.
enum class CopyKind : int32_t {
    HostToDevice = 1,
    DeviceToHost = 2,
    DeviceToDevice = 3,
};

// cudaChannelFormatKind values.
enum class ChannelKind : int32_t {
    Signed = 0,
    Unsigned = 1,
    Float = 2,
};

// The device properties the layer reads.
struct DeviceProperties {
    std::string name;
    uint64_t totalGlobalMem = 0;
    int32_t multiProcessorCount = 0;
    int32_t maxThreadsPerBlock = 0;
    int32_t maxThreadsDim[3] = {0, 0, 0};
    // kHz.
    int32_t clockRate = 0;
    int32_t pciBusID = 0;
    int32_t pciDeviceID = 0;
    int32_t major = 0;
    int32_t minor = 0;
};

// One member per runtime call; each returns the runtime's status. Device addresses travel as 64-bit values.
class RuntimeInterface {
public:
    virtual ~RuntimeInterface() = default;

    // cudaGetErrorString.
    virtual std::string errorString(int status) = 0;
    virtual int getDeviceCount(int* count) = 0;
    virtual int getDeviceProperties(DeviceProperties* properties, int device) = 0;
    virtual int driverGetVersion(int* version) = 0;
    virtual int runtimeGetVersion(int* version) = 0;
    virtual int getDevice(int* device) = 0;
    virtual int setDevice(int device) = 0;
    virtual int streamCreate(Stream* stream) = 0;
    virtual int streamDestroy(Stream stream) = 0;
    virtual int streamSynchronize(Stream stream) = 0;
    virtual int getLastError() = 0;
    virtual int memGetInfo(uint64_t* free, uint64_t* total) = 0;

    virtual int malloc(uint64_t* address, uint64_t size) = 0;
    virtual int free(uint64_t address) = 0;
    virtual int memcpy(void* destination, const void* source, uint64_t count, CopyKind kind) = 0;
    virtual int memcpy2D(void* destination, uint64_t destinationPitch, const void* source, uint64_t sourcePitch,
                         uint64_t width, uint64_t height, CopyKind kind) = 0;
    virtual int mallocHost(void** pointer, uint64_t size) = 0;
    virtual int freeHost(void* pointer) = 0;

    // A width x height array with the surface load/store flag, channel bits per component slot.
    virtual int mallocArray(ArrayHandle* array, const int32_t bits[4], ChannelKind kind, uint64_t width,
                            uint64_t height) = 0;
    virtual int freeArray(ArrayHandle array) = 0;
    // Clamped addressing, linear filtering, unnormalised coordinates; integer samples read as normalised
    // floats when `normalizedRead` is set, as their element type otherwise.
    virtual int createTextureObject(TextureObject* texture, ArrayHandle array, bool normalizedRead) = 0;
    virtual int destroyTextureObject(TextureObject texture) = 0;
    virtual int createSurfaceObject(SurfaceObject* surface, ArrayHandle array) = 0;
    virtual int destroySurfaceObject(SurfaceObject surface) = 0;
    virtual int memcpy2DFromArray(void* destination, uint64_t destinationPitch, ArrayHandle source,
                                  uint64_t xOffsetBytes, uint64_t yOffset, uint64_t widthBytes, uint64_t height,
                                  CopyKind kind) = 0;
    virtual int memcpy2DToArray(ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset, const void* source,
                                uint64_t sourcePitch, uint64_t widthBytes, uint64_t height, CopyKind kind) = 0;
    virtual int memcpy2DToArrayAsync(ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset,
                                     const void* source, uint64_t sourcePitch, uint64_t widthBytes, uint64_t height,
                                     CopyKind kind, Stream stream) = 0;

    // Launches the fill kernel of 1-, 2- or 4-byte elements: thread t stores `value` into element start + t
    // of `address` when start + t < count. Launch failures show in getLastError.
    virtual void launchFillMemory(unsigned elementSize, const uint32_t grid[3], const uint32_t block[3],
                                  uint64_t address, uint32_t value, int32_t start, int32_t count, Stream stream) = 0;

    // Launches a registered kernel with the addresses of its arguments in parameter order (cudaLaunchKernel on
    // the per-thread default stream). Returns the launch's status; a runtime without the kernel's module
    // answers "invalid device function".
    virtual int launchKernel(KernelId kernel, const uint32_t grid[3], const uint32_t block[3], uint32_t sharedBytes,
                             Stream stream, void** arguments);
};

// The installed runtime, or the stand-in of a build without CUDA.
std::shared_ptr<RuntimeInterface> runtime();
// Installs a runtime for the whole process; an empty pointer brings the stand-in back.
void setRuntime(std::shared_ptr<RuntimeInterface> provider);

// "<runtime text> (<code>)".
std::string errorText(int code);

// Returns for status 0. Otherwise throws cuda_exception "<prefix><errorText> at line <line>"; status 2 throws
// cuda_bad_alloc with the free-memory tail "(free memory: F/T MB)" or "(free memory unknown: <errorText>)".
void check(int status, int line, const std::string& prefix);

// After a kernel launch on the calling thread: the launch error, then, with `sync`, the stream's result.
// Both are reported with the prefix "Kernel failed: ".
void checkKernel(Stream stream, int line, bool sync);
void checkKernelSync(Stream stream, int line);

// A runtime call whose failure fails the operation: noted for crash reports while it runs, its status
// checked with "<text>: " as the prefix.
template <class Call>
void checkedCall(const char* text, int line, Call&& call) {
    gpu::CallNote note(text, line);
    const int status = call();
    if (status != kSuccess) check(status, line, std::string(text) + ": ");
}

// A statement whose status the caller keeps and tests itself; only noted.
template <class Statement>
void notedCall(const char* text, int line, Statement&& statement) {
    gpu::CallNote note(text, line);
    statement();
}

// Fill kernel launchers for the three element widths: launch, then checkKernelSync.
template <class T>
void fill_memory(const gpu::WorkSize& workSize, uint64_t address, T value, int32_t start, int32_t count,
                 Stream stream);

}  // namespace cuda

#define CUDA_CHECK(text, line, call) ::cuda::checkedCall(text, line, [&]() -> int { return (call); })
#define CRASH_NOTE(text, line, statement) ::cuda::notedCall(text, line, [&]() { statement; })
