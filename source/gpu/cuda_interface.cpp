#include "gpu/cuda_interface.h"

#include "gpu/interface_slot.h"
#include "gpu/work_size.h"

namespace cuda {

namespace {

// A build without the CUDA target: every call answers as a machine whose driver cannot run the runtime.
class NoCudaRuntime : public RuntimeInterface {
public:
    std::string errorString(int) override { return "CUDA support is not built in"; }
    int getDeviceCount(int* count) override { return absent(count); }
    int getDeviceProperties(DeviceProperties*, int) override { return kErrorInsufficientDriver; }
    int driverGetVersion(int* version) override { return absent(version); }
    int runtimeGetVersion(int* version) override { return absent(version); }
    int getDevice(int*) override { return kErrorInsufficientDriver; }
    int setDevice(int) override { return kErrorInsufficientDriver; }
    int streamCreate(Stream*) override { return kErrorInsufficientDriver; }
    int streamDestroy(Stream) override { return kErrorInsufficientDriver; }
    int streamSynchronize(Stream) override { return kErrorInsufficientDriver; }
    int getLastError() override { return kErrorInsufficientDriver; }
    int memGetInfo(uint64_t*, uint64_t*) override { return kErrorInsufficientDriver; }
    int malloc(uint64_t*, uint64_t) override { return kErrorInsufficientDriver; }
    int free(uint64_t) override { return kErrorInsufficientDriver; }
    int memcpy(void*, const void*, uint64_t, CopyKind) override { return kErrorInsufficientDriver; }
    int memcpy2D(void*, uint64_t, const void*, uint64_t, uint64_t, uint64_t, CopyKind) override {
        return kErrorInsufficientDriver;
    }
    int mallocHost(void**, uint64_t) override { return kErrorInsufficientDriver; }
    int freeHost(void*) override { return kErrorInsufficientDriver; }
    int mallocArray(ArrayHandle*, const int32_t*, ChannelKind, uint64_t, uint64_t) override {
        return kErrorInsufficientDriver;
    }
    int freeArray(ArrayHandle) override { return kErrorInsufficientDriver; }
    int createTextureObject(TextureObject*, ArrayHandle, bool) override { return kErrorInsufficientDriver; }
    int destroyTextureObject(TextureObject) override { return kErrorInsufficientDriver; }
    int createSurfaceObject(SurfaceObject*, ArrayHandle) override { return kErrorInsufficientDriver; }
    int destroySurfaceObject(SurfaceObject) override { return kErrorInsufficientDriver; }
    int memcpy2DFromArray(void*, uint64_t, ArrayHandle, uint64_t, uint64_t, uint64_t, uint64_t, CopyKind) override {
        return kErrorInsufficientDriver;
    }
    int memcpy2DToArray(ArrayHandle, uint64_t, uint64_t, const void*, uint64_t, uint64_t, uint64_t,
                        CopyKind) override {
        return kErrorInsufficientDriver;
    }
    int memcpy2DToArrayAsync(ArrayHandle, uint64_t, uint64_t, const void*, uint64_t, uint64_t, uint64_t, CopyKind,
                             Stream) override {
        return kErrorInsufficientDriver;
    }
    // There is no status to return; the refusal shows in getLastError, so the check after a launch
    // still throws.
    void launchFillMemory(unsigned, const uint32_t*, const uint32_t*, uint64_t, uint32_t, int32_t, int32_t,
                          Stream) override {}

private:
    // Zeroes the output as well, so a caller that reads the count or version gets 0; a null
    // pointer is accepted.
    static int absent(int* value) {
        if (value) *value = 0;
        return kErrorInsufficientDriver;
    }
};

// Built on first use, so code running during static initialisation can already reach a runtime.
gpu::InterfaceSlot<RuntimeInterface>& slot() {
    static gpu::InterfaceSlot<RuntimeInterface> instance(std::make_shared<NoCudaRuntime>());
    return instance;
}

constexpr uint64_t kMebibyte = 1048576;

}  // namespace

int RuntimeInterface::launchKernel(KernelId, const uint32_t*, const uint32_t*, uint32_t, Stream, void**) {
    return kErrorInvalidDeviceFunction;
}

// The returned shared pointer keeps the provider alive for the caller even if setRuntime replaces
// it meanwhile.
std::shared_ptr<RuntimeInterface> runtime() { return slot().get(); }

void setRuntime(std::shared_ptr<RuntimeInterface> provider) { slot().set(std::move(provider)); }

std::string errorText(int code) { return runtime()->errorString(code) + " (" + std::to_string(code) + ")"; }

void check(int status, int line, const std::string& prefix) {
    if (status == kSuccess) return;
    std::string message = prefix + errorText(status) + " at line " + std::to_string(line);
    if (status != kErrorMemoryAllocation) throw cuda_exception(message);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    const int query = runtime()->memGetInfo(&freeBytes, &totalBytes);
    if (query != kSuccess)
        message += "(free memory unknown: " + errorText(query) + ")";
    else
        message += "(free memory: " + std::to_string(freeBytes / kMebibyte) + "/" +
                   std::to_string(totalBytes / kMebibyte) + " MB)";
    throw cuda_bad_alloc(message);
}

// One provider answers both queries. The launch error comes first, so a failed launch throws
// before the stream is waited on; without sync, errors that arise while the kernel runs are not
// collected here.
void checkKernel(Stream stream, int line, bool sync) {
    const auto provider = runtime();
    check(provider->getLastError(), line, "Kernel failed: ");
    if (sync) check(provider->streamSynchronize(stream), line, "Kernel failed: ");
}

void checkKernelSync(Stream stream, int line) { checkKernel(stream, line, true); }

template <class T>
void fill_memory(const gpu::WorkSize& workSize, uint64_t address, T value, int32_t start, int32_t count,
                 Stream stream) {
    // The element size selects the kernel, and the unsigned value is zero-extended to 32 bits, so
    // a uint8_t 255 travels as 255. count is an end index, not a length: given enough threads,
    // start 10 and count 100 fill elements 10 to 99.
    runtime()->launchFillMemory(sizeof(T), workSize.grid.data(), workSize.block.data(), address, uint32_t(value),
                                start, count, stream);
    checkKernelSync(stream, 20);
}

// The template body is visible only in this source, so another element type fails to link until it
// is instantiated here.
template void fill_memory<uint8_t>(const gpu::WorkSize&, uint64_t, uint8_t, int32_t, int32_t, Stream);
template void fill_memory<uint16_t>(const gpu::WorkSize&, uint64_t, uint16_t, int32_t, int32_t, Stream);
template void fill_memory<uint32_t>(const gpu::WorkSize&, uint64_t, uint32_t, int32_t, int32_t, Stream);

}  // namespace cuda
