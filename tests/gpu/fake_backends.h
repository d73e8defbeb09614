/*
 * Declares host-memory fakes whose public fields work in both directions: a test sets results,
 * delays or failures there, runs the GPU layer, then reads back the recorded calls.
 * FakeCudaRuntime is used directly, while FakeOpenCL and FakeVulkan hand out engines that keep a
 * plain reference to the fake that made them, so the fake has to outlive its engines. The fixture
 * at the end holds one fake per API for the length of a test. BackendCaseTest builds on that
 * fixture to run the same test body against several backends.
 */
#pragma once

// Small stand-ins for the CUDA runtime, the OpenCL engine and the Vulkan engine behind the GPU layer's
// seams. Device memory is host memory; the fakes record the calls the tests look at and fail calls on
// request. GpuFakesTest installs fresh fakes for every test and puts the stand-ins back afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gpu/context.h"
#include "gpu/cuda_interface.h"
#include "gpu/opencl_interface.h"
#include "gpu/vulkan_interface.h"
#include "image/any_image.h"

namespace gpu_fakes {

// A CUDA device's properties as the runtime reports them.
cuda::DeviceProperties cudaDevice(const std::string& name, int multiProcessors, uint64_t memory, int pciBus,
                                  int pciDevice, int major = 8, int minor = 6);

// Calls return integer statuses through the runtime interface, with 0 meaning success, and
// failNext lets a test pick a failing one. The public fields are plain members and tests cannot
// take the private mutex_, so set them before other threads start using the fake.
class FakeCudaRuntime : public cuda::RuntimeInterface {
public:
    // Keeps the part of a launchFillMemory call that tests compare. The launch takes three-element
    // grid and block sizes, but the record has a single number for each, and it leaves out the
    // fill value and the stream.
    struct FillLaunch {
        unsigned elementSize;
        uint32_t groups;
        uint32_t groupSize;
        uint64_t address;
        int32_t start;
        int32_t count;
    };

    // Tests compare complete messages built from these texts, so rewording one breaks them: a
    // failed check of status 1 has to read "fake error (1)".
    std::string errorString(int status) override;
    int getDeviceCount(int* count) override;
    int getDeviceProperties(cuda::DeviceProperties* properties, int device) override;
    int driverGetVersion(int* version) override;
    int runtimeGetVersion(int* version) override;
    int getDevice(int* device) override;
    int setDevice(int device) override;
    int streamCreate(cuda::Stream* stream) override;
    int streamDestroy(cuda::Stream stream) override;
    int streamSynchronize(cuda::Stream stream) override;
    int getLastError() override;
    int memGetInfo(uint64_t* free, uint64_t* total) override;
    int malloc(uint64_t* address, uint64_t size) override;
    int free(uint64_t address) override;
    int memcpy(void* destination, const void* source, uint64_t count, cuda::CopyKind kind) override;
    int memcpy2D(void* destination, uint64_t destinationPitch, const void* source, uint64_t sourcePitch,
                 uint64_t width, uint64_t height, cuda::CopyKind kind) override;
    int mallocHost(void** pointer, uint64_t size) override;
    int freeHost(void* pointer) override;
    int mallocArray(cuda::ArrayHandle* array, const int32_t bits[4], cuda::ChannelKind kind, uint64_t width,
                    uint64_t height) override;
    int freeArray(cuda::ArrayHandle array) override;
    int createTextureObject(cuda::TextureObject* texture, cuda::ArrayHandle array, bool normalizedRead) override;
    int destroyTextureObject(cuda::TextureObject texture) override;
    int createSurfaceObject(cuda::SurfaceObject* surface, cuda::ArrayHandle array) override;
    int destroySurfaceObject(cuda::SurfaceObject surface) override;
    // Horizontal offset and width are in bytes but vertical offset and height are in rows. For a
    // texel of 4 bytes, starting at column 3 means an xOffsetBytes of 12. The host side has its
    // own pitch, which may be larger than widthBytes.
    int memcpy2DFromArray(void* destination, uint64_t destinationPitch, cuda::ArrayHandle source,
                          uint64_t xOffsetBytes, uint64_t yOffset, uint64_t widthBytes, uint64_t height,
                          cuda::CopyKind kind) override;
    int memcpy2DToArray(cuda::ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset, const void* source,
                        uint64_t sourcePitch, uint64_t widthBytes, uint64_t height, cuda::CopyKind kind) override;
    int memcpy2DToArrayAsync(cuda::ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset,
                             const void* source, uint64_t sourcePitch, uint64_t widthBytes, uint64_t height,
                             cuda::CopyKind kind, cuda::Stream stream) override;
    // Returns no status, unlike the other calls. As in CUDA, a launch error has to be fetched
    // afterwards with getLastError, and an error while the kernel runs shows up when the stream is
    // synchronised.
    void launchFillMemory(unsigned elementSize, const uint32_t grid[3], const uint32_t block[3], uint64_t address,
                          uint32_t value, int32_t start, int32_t count, cuda::Stream stream) override;

    // The status the named call returns on its next use ("cudaFree", "cudaMemGetInfo", ...).
    void failNext(const std::string& call, int status);
    // Live device allocations (cudaMalloc and arrays) and page-locked blocks.
    size_t liveAllocations() const;
    // Counted apart from liveAllocations, so a test can tell a leaked page-locked block from
    // leaked device memory.
    size_t liveHostBlocks() const;

    // One device with 8ull << 30 = 8589934592 bytes. The two omitted arguments take the defaults
    // of cudaDevice, which gives version 8.6. Tests replace the whole vector to get no device or
    // several.
    std::vector<cuda::DeviceProperties> devices = {cudaDevice("Fake GeForce", 40, 8ull << 30, 1, 0)};
    int deviceCountStatus = 0;
    // CUDA encodes versions as major * 1000 + minor * 10, so 13000 is 13.0. Driver and runtime are
    // separate fields so that a test can make the driver older than the runtime.
    int driverVersion = 13000;
    int runtimeVersion = 13000;
    // Default of 6 GiB free out of 8 GiB. The error tests overwrite both fields, because the
    // out-of-memory message quotes them in MiB.
    uint64_t freeBytes = 6ull << 30;
    uint64_t totalBytes = 8ull << 30;
    // Seconds each properties read and each memory query take.
    double propertiesDelay = 0;
    double memoryDelay = 0;
    // Runs inside every memory query.
    std::function<void()> onMemGetInfo;
    // What the memory query sees while it runs: the thread's device.
    std::vector<int> memoryQueryDevices;

    // Device 0 is the starting state, as in CUDA before any device has been chosen.
    int currentDevice = 0;
    std::vector<int> setDeviceCalls;
    int propertiesCalls = 0;
    // Created and destroyed streams have separate totals: equal numbers mean that no stream
    // leaked, and the first one still shows whether a stream was made at all, which a single live
    // count would hide.
    int streamsCreated = 0;
    int streamsDestroyed = 0;
    int frees = 0;
    std::vector<FillLaunch> fills;
    std::vector<bool> textureNormalizedReads;

private:
    // The reading side of failNext. Since failures_ maps a call name to one status, at most one
    // failure per name is pending; arming the same call twice before it runs does not queue two
    // failures.
    int consume(const std::string& call);

    // Backing store of a CUDA array. An array is opaque and reached through its handle, so the row
    // size is stored with the bytes to turn a byte offset and row number into a position.
    struct Array {
        std::vector<uint8_t> bytes;
        uint64_t rowBytes = 0;
        uint64_t height = 0;
    };

    // Mutable so that the const counting methods can lock it as well.
    mutable std::mutex mutex_;
    std::map<std::string, int> failures_;
    // Map nodes do not move when other entries are added or erased, so pointers into a block's
    // bytes stay valid while that block is allocated.
    std::map<uint64_t, std::vector<uint8_t>> allocations_;
    std::map<void*, std::vector<uint8_t>> hostBlocks_;
    std::map<void*, std::unique_ptr<Array>> arrays_;
    // Starts at 1, so numbering does not begin with the null handle.
    uint64_t nextObject_ = 1;
    int lastError_ = 0;
};

// The OpenCL memory objects of the fakes: buffers and images live in host memory.
struct FakeClObject {
    std::vector<uint8_t> bytes;
    // OpenCL uses the one handle type cl_mem for buffers and images alike, so the object itself
    // has to say which it is.
    bool image = false;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t pixelBytes = 0;
};

class FakeOpenCL;

// Holds no memory objects itself: they belong to the FakeOpenCL behind owner_, so a cl_mem made
// here can be released through the interface and does not depend on this engine staying alive. The
// engine must not outlive that owner.
class FakeOpenCLEngine : public ocl::OpenCLEngine {
public:
    explicit FakeOpenCLEngine(FakeOpenCL& owner) : owner_(owner) {}

    // Construction leaves the device description at its defaults. Call this before relying on
    // deviceInfo or on the vendor tests, since it ties the engine to a device handle.
    void initForDevice(cl_device_id device, bool verbose) override;
    const ocl::DeviceInfo& deviceInfo() const override { return info_; }
    bool isIntelGpu() const override;
    bool isAmdGpu() const override;
    uint64_t freeMemory() override;
    cl_mem createBuffer(cl_mem_flags flags, size_t size) override;
    void writeBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, const void* data) override;
    void readBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, void* data) override;
    // As in clEnqueueWriteBufferRect, element 0 of the origins and the region counts bytes,
    // element 1 rows and element 2 slices. With a row pitch of 16, origin {4, 2, 0} is byte 2 * 16
    // + 4 = 36. Buffer and host pitches are independent.
    void writeBufferRect(cl_mem buffer, bool blocking, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                         const size_t region[3], size_t bufferRowPitch, size_t bufferSlicePitch, size_t hostRowPitch,
                         size_t hostSlicePitch, const void* data) override;
    void readBufferRect(cl_mem buffer, bool blocking, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                        const size_t region[3], size_t bufferRowPitch, size_t bufferSlicePitch, size_t hostRowPitch,
                        size_t hostSlicePitch, void* data) override;
    void copyBuffer(cl_mem source, cl_mem destination, size_t sourceOffset, size_t destinationOffset,
                    size_t size) override;
    // The pattern repeats over the range, and OpenCL requires offset and size to be multiples of
    // patternSize: a 4-byte pattern over 16 bytes is written four times.
    void fillBuffer(cl_mem buffer, const void* pattern, size_t patternSize, size_t offset, size_t size) override;
    cl_mem createImage2D(size_t width, size_t height, size_t channels, DataType type) override;
    void readImage(cl_mem image, size_t width, size_t height, size_t rowPitch, void* destination) override;
    void copyBufferToImage(cl_mem buffer, cl_mem image, size_t width, size_t height, size_t sourceOffset, size_t x,
                           size_t y, bool async) override;

private:
    // Gives a reference, so unlike FakeOpenCL::find it has no null result for an unknown handle.
    FakeClObject& object(cl_mem handle);

    FakeOpenCL& owner_;
    // Stored by value because deviceInfo returns a reference to it, which therefore stays valid as
    // long as the engine does.
    ocl::DeviceInfo info_;
};

class FakeOpenCL : public gpu::OpenCLInterface {
public:
    // The parameter has the same name as the member rows and hides it, so a definition using this
    // name reaches the configured table through this->rows.
    bool listDevices(std::vector<ocl::DeviceDescription>& rows, bool silent) override;
    bool announceDevice(cl_device_id device) override;
    std::shared_ptr<ocl::OpenCLEngine> createEngine() override;
    cl_int releaseMemObject(cl_mem object) override;
    std::string errorName(cl_int status) override;
    bool debugMode() override { return debug; }

    // The result is a borrowed pointer into objects_; do not keep it past the release of the
    // handle.
    FakeClObject* find(cl_mem handle);
    // Takes over ownership and returns the handle under which the object is then found and
    // released.
    cl_mem add(std::unique_ptr<FakeClObject> object);
    size_t liveObjects() const;

    std::vector<ocl::DeviceDescription> rows;
    // The description an engine reads for a device handle; a default one for others.
    std::map<cl_device_id, ocl::DeviceInfo> infos;
    std::map<cl_device_id, uint64_t> amdFreeMemory;
    bool listResult = true;
    bool debug = false;
    // 0 is CL_SUCCESS. Set another status to exercise the caller's handling of a failed release.
    cl_int releaseStatus = 0;
    std::vector<cl_device_id> announced;
    std::vector<cl_device_id> engineDevices;
    int fills = 0;

private:
    mutable std::mutex mutex_;
    std::map<cl_mem, std::unique_ptr<FakeClObject>> objects_;
};

// Starts zero-filled, which makes a read before the first write predictable; real device memory
// gives no such promise. The engine receives buffers as the base type, so getting at bytes takes a
// cast back to this one.
class FakeBufferData : public tvk2::raii::BufferData {
public:
    explicit FakeBufferData(uint64_t size) : bytes(size, 0) {}
    std::vector<uint8_t> bytes;
};

class FakeImageData : public tvk2::raii::ImageData {
public:
    FakeImageData(uint32_t width, uint32_t height, uint32_t layers, uint32_t texelChannels, DataType type,
                  uint32_t levels);
    void transitionLayout(int32_t oldLayout, int32_t newLayout) override;

    // In Vulkan a mip level halves the one before it, rounded down and not below 1, so a width of
    // 5 gives 5, 2, 1. The 64-bit result keeps byte counts multiplied from it from wrapping at 32
    // bits.
    uint64_t levelWidth(uint32_t level) const;
    uint64_t levelHeight(uint32_t level) const;

    // Members are initialised in declaration order, so levels is set before type although the
    // constructor takes them the other way round. Mind this when one initialiser uses another
    // member.
    uint32_t width, height, layers, texelChannels, levels;
    DataType type;
    uint64_t elementSize;
    // A new Vulkan image has an undefined layout, so a first transition is expected to start from
    // this value.
    int32_t layout = tvk2::kImageLayoutUndefined;
    // Level k: layers planes of levelWidth x levelHeight texels.
    std::vector<std::vector<uint8_t>> levelBytes;
    std::vector<std::pair<int32_t, int32_t>> transitions;
};

class FakeVulkan;

class FakeVulkanEngine : public tvk2::VulkanEngine {
public:
    FakeVulkanEngine(FakeVulkan& owner, uint64_t device) : owner_(owner), device_(device) {}

    void releaseCaches() override;
    void releaseStagingBuffers() override;
    void clearFences() override;
    uint64_t bufferOffsetAlignment() const override;
    std::shared_ptr<tvk2::raii::BufferData> createDeviceBuffer(uint64_t size) override;
    void addAllocatedBytes(uint64_t size) override { allocatedBytes += size; }
    // The counter is unsigned, so subtract the same size that was passed to addAllocatedBytes;
    // taking away more than was added cannot give a negative number.
    void subAllocatedBytes(uint64_t size) override;
    void writeBuffer(tvk2::raii::BufferData& buffer, uint64_t offset, uint64_t size, const void* data) override;
    void readBuffer(tvk2::raii::BufferData& buffer, uint64_t offset, uint64_t size, void* data) override;
    void fillBuffer(tvk2::raii::BufferData& buffer, const void* pattern, uint64_t patternSize, uint64_t offset,
                    uint64_t size) override;
    std::shared_ptr<tvk2::raii::ImageData> createImage(uint32_t width, uint32_t height, uint32_t layers,
                                                       DataType type, uint32_t levels) override;
    std::shared_ptr<tvk2::raii::ImageData> createMultichannelImage(uint32_t width, uint32_t height, uint32_t layers,
                                                                   uint32_t channels, DataType type) override;
    std::shared_ptr<tvk2::raii::ImageData> createDepthImage(uint32_t width, uint32_t height) override;
    void writeImage(tvk2::raii::ImageData& image, const any_image& host) override;
    void readImage(tvk2::raii::ImageData& image, any_image& host, uint32_t level) override;
    void generateMipmapLevels(tvk2::raii::ImageData& image, uint32_t levels) override;
    // A virtual function cannot be a template, so there is one overload per sample type and they
    // share fillWith. The static type of the value picks the overload: a plain 1 selects int32_t,
    // so cast it when the image holds another type.
    void fillImage(tvk2::raii::ImageData& image, int8_t value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, uint8_t value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, int16_t value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, uint16_t value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, int32_t value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, uint32_t value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, half value) override { fillWith(image, value); }
    void fillImage(tvk2::raii::ImageData& image, float value) override { fillWith(image, value); }

    uint64_t allocatedBytes = 0;
    // Belongs to one engine, whereas FakeVulkan::log mixes the lines of several and so shows their
    // relative order.
    std::vector<std::string> calls;

private:
    template <class T>
    void fillWith(tvk2::raii::ImageData& image, T value);

    FakeVulkan& owner_;
    uint64_t device_;
};

class FakeVulkan : public gpu::VulkanInterface {
public:
    // Here too the parameter hides a member, the devices vector that tests fill in.
    bool enumerateDevices(std::vector<tvk2::DeviceInfo>& devices, bool silent) override;
    std::shared_ptr<tvk2::VulkanEngine> createEngine(uint64_t deviceIndex, bool validation) override;
    bool initDeviceContext(uint64_t deviceIndex) override;
    void printDeviceReport(uint64_t deviceIndex) override;
    bool describeDevice(uint64_t deviceIndex, tvk2::DeviceInfo& info) override;
    uint64_t freeMemory(const tvk2::DeviceInfo& info) override;
    uint64_t estimateImageMemory(uint64_t width, uint64_t height, DataType type, uint64_t channels, uint64_t layers,
                                 uint32_t levels) override;

    std::vector<tvk2::DeviceInfo> devices;
    // An offset into a buffer has to be a multiple of the alignment: with 64, offset 128 is
    // acceptable and 100 is not.
    uint64_t alignment = 64;
    uint64_t budget = 123456789;
    // Devices whose device context cannot be set up.
    std::set<uint64_t> brokenDevices;
    std::vector<uint64_t> reported;
    std::vector<std::pair<uint64_t, bool>> engines;
    // The engine log lines of every engine, in call order.
    std::vector<std::string> log;
};

// The fakes of one test, installed behind the seams, and the switches back at their start values.
class GpuFakesTest : public ::testing::Test {
protected:
    // A derived fixture that overrides this has to call it, otherwise its tests run without the
    // fakes installed.
    void SetUp() override;
    void TearDown() override;

    // GoogleTest builds a new fixture object for each test, so these initialisers give every test
    // fresh counters and settings.
    std::shared_ptr<FakeCudaRuntime> cudaFake = std::make_shared<FakeCudaRuntime>();
    std::shared_ptr<FakeOpenCL> openclFake = std::make_shared<FakeOpenCL>();
    std::shared_ptr<FakeVulkan> vulkanFake = std::make_shared<FakeVulkan>();
};

// A context of one backend, activated on the calling thread, with guards as asked.
gpu::Context makeContext(gpu::Backend backend, bool guards = false);

// One backend of the parameterised device tests: its fake, or this machine's OpenCL engine (real = true).
struct BackendCase {
    gpu::Backend backend;
    // Defaults to the fake, so BackendCase{gpu::Backend::CUDA} needs no second value.
    bool real = false;
    // Lets a case be passed wherever a backend is expected, such as makeContext. The conversion
    // drops real, so code that must tell the two OpenCL cases apart has to look at the field.
    operator gpu::Backend() const { return backend; }
};

// The three fakes and the real OpenCL engine.
std::vector<BackendCase> backendCases();
// GoogleTest needs unique parameter names made of letters, digits and underscores. The fake and
// the real OpenCL case share one backend, so the backend alone cannot serve as the name.
std::string backendCaseName(const testing::TestParamInfo<BackendCase>& info);

// Fakes as in GpuFakesTest; the real case installs the OpenCL runtime instead and is skipped without a device.
class BackendCaseTest : public GpuFakesTest, public testing::WithParamInterface<BackendCase> {
protected:
    // A skip raised during SetUp keeps the test body from running, but GoogleTest still calls
    // TearDown, which must therefore cope with a partly prepared fixture.
    void SetUp() override;
    // The parameter's context, activated on the calling thread.
    gpu::Context makeCaseContext(bool guards = false);
    bool real() const { return GetParam().real; }

    cl_device_id realDevice = nullptr;
};

// The message of what the call throws, or "no exception".
template <class Call>
std::string failureOf(Call&& call) {
    // Catching by reference keeps the derived exception's own message, and the text is copied into
    // the returned string before the exception is destroyed. Anything not derived from
    // std::exception passes through and fails the test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// A fake device handle for OpenCL records.
cl_device_id clDevice(uintptr_t n);

}  // namespace gpu_fakes
