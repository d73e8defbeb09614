/*
 * Simulates the CUDA, OpenCL and Vulkan layers in host memory, so that GPU code can be tested
 * without a device. Buffers, arrays and images are plain byte vectors: the CUDA and OpenCL fakes
 * keep theirs in mutex-guarded maps keyed by the handle they give out, while the Vulkan fake
 * returns shared pointers. Tests set fields to choose devices, sizes, delays and failures, then
 * read counters and call lists to see what the code under test did. The fixture installs the fakes
 * before a test builds a context and removes them afterwards. The backend cases run one test body
 * against each fake and once more against a real OpenCL device.
 */
#include "fake_backends.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "gpu/device_enumeration.h"
#include "gpu/device_lists.h"
#include "gpu/gpu_errors.h"
#include "gpu/ocl_engine.h"

namespace gpu_fakes {

namespace {

void sleepSeconds(double seconds) {
    // Zero or a negative delay returns at once, so a test that sets no delay pays nothing.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

uint64_t elementSize(DataType type) { return DataTypeInfo(type).size; }

}  // namespace

// ---------------------------------------------------------------------------------------------- CUDA

cuda::DeviceProperties cudaDevice(const std::string& name, int multiProcessors, uint64_t memory, int pciBus,
                                  int pciDevice, int major, int minor) {
    // Name, size, PCI position and compute capability vary per call; the block limits and clock
    // below are the same for each fake device, so tests should not use those to tell devices
    // apart.
    cuda::DeviceProperties p;
    p.name = name;
    p.multiProcessorCount = multiProcessors;
    p.totalGlobalMem = memory;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.clockRate = 1695000;
    p.pciBusID = pciBus;
    p.pciDeviceID = pciDevice;
    p.major = major;
    p.minor = minor;
    return p;
}

// Gives the status planned for this call name and removes the plan, so a failure hits once and the
// next call succeeds. It takes mutex_ itself, and std::mutex is not recursive, so callers must run
// it before they lock mutex_ or they would deadlock.
int FakeCudaRuntime::consume(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = failures_.find(call);
    if (it == failures_.end()) return cuda::kSuccess;
    const int status = it->second;
    failures_.erase(it);
    return status;
}

// The name must match the string the fake method passes to consume, such as "cudaMalloc"; an
// unmatched name stays in the map and has no effect. Planning the same call twice before it runs
// keeps only the later status.
void FakeCudaRuntime::failNext(const std::string& call, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[call] = status;
}

std::string FakeCudaRuntime::errorString(int status) {
    switch (status) {
        case 2:
            return "out of memory";
        case 35:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case 100:
            return "no CUDA-capable device is detected";
        default:
            return "fake error";
    }
}

int FakeCudaRuntime::getDeviceCount(int* count) {
    *count = int(devices.size());
    // The status comes from a field rather than from consume, so it repeats on each call until the
    // test changes it. The count is written even when the status reports an error.
    return deviceCountStatus;
}

int FakeCudaRuntime::getDeviceProperties(cuda::DeviceProperties* properties, int device) {
    // Counted before the delay and the failure check, so failed queries are included.
    ++propertiesCalls;
    sleepSeconds(propertiesDelay);
    if (const int status = consume("cudaGetDeviceProperties")) return status;
    // The planned failure comes first, then the range check. With 2 devices, ordinals 0 and 1 pass
    // and 2 returns 101, leaving the output untouched.
    if (device < 0 || device >= int(devices.size())) return 101;
    *properties = devices[size_t(device)];
    return 0;
}

int FakeCudaRuntime::driverGetVersion(int* version) {
    *version = driverVersion;
    // The version has already been written when a planned failure is returned, so a caller must
    // judge by the status and not by the value.
    return consume("cudaDriverGetVersion");
}

int FakeCudaRuntime::runtimeGetVersion(int* version) {
    *version = runtimeVersion;
    return consume("cudaRuntimeGetVersion");
}

int FakeCudaRuntime::getDevice(int* device) {
    *device = currentDevice;
    return 0;
}

int FakeCudaRuntime::setDevice(int device) {
    // Records the request before it can fail, so the list shows attempts, while currentDevice
    // below changes only on success.
    setDeviceCalls.push_back(device);
    if (const int status = consume("cudaSetDevice")) return status;
    currentDevice = device;
    return 0;
}

int FakeCudaRuntime::streamCreate(cuda::Stream* stream) {
    if (const int status = consume("cudaStreamCreate")) return status;
    // Incremented before the handle is formed, so a handle is distinct and not null: when the
    // counter reaches 1 the stream is 0x5001. The value is only a label and points at nothing.
    ++streamsCreated;
    *stream = reinterpret_cast<cuda::Stream>(uintptr_t(0x5000 + streamsCreated));
    return 0;
}

int FakeCudaRuntime::streamDestroy(cuda::Stream) {
    // Counts the attempt even when a failure is planned, so a test can compare it with
    // streamsCreated whatever the status.
    ++streamsDestroyed;
    return consume("cudaStreamDestroy");
}

int FakeCudaRuntime::streamSynchronize(cuda::Stream) { return consume("cudaStreamSynchronize"); }

// Reading clears the stored error, so a second call in a row returns 0.
int FakeCudaRuntime::getLastError() { return std::exchange(lastError_, 0); }

int FakeCudaRuntime::memGetInfo(uint64_t* free, uint64_t* total) {
    // Notes which device was current at the time of the query, which lets a test check that the
    // caller switched devices first.
    memoryQueryDevices.push_back(currentDevice);
    // The hook runs before the delay and with no lock held, so it may call back into this fake,
    // for instance to plan a failure that the consume below then picks up.
    if (onMemGetInfo) onMemGetInfo();
    sleepSeconds(memoryDelay);
    if (const int status = consume("cudaMemGetInfo")) return status;
    *free = freeBytes;
    *total = totalBytes;
    return 0;
}

int FakeCudaRuntime::malloc(uint64_t* address, uint64_t size) {
    if (const int status = consume("cudaMalloc")) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    // The 0xCD fill makes memory that was never written differ from zeros, so a test notices code
    // that relies on cleared device memory.
    std::vector<uint8_t> block(size, 0xCD);
    *address = reinterpret_cast<uint64_t>(block.data());
    allocations_[*address] = std::move(block);
    return 0;
}

int FakeCudaRuntime::free(uint64_t address) {
    ++frees;
    // A planned failure returns before the erase, so the block stays live and still counts in
    // liveAllocations.
    if (const int status = consume("cudaFree")) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    // An address not in the map, including one freed before, returns 1 instead of touching memory.
    return allocations_.erase(address) == 1 ? 0 : 1;
}

int FakeCudaRuntime::memcpy(void* destination, const void* source, uint64_t count, cuda::CopyKind) {
    if (const int status = consume("cudaMemcpy")) return status;
    // Both sides are host memory, so the copy direction does not matter and is ignored. memmove
    // permits source and destination to overlap within one block.
    std::memmove(destination, source, count);
    return 0;
}

int FakeCudaRuntime::memcpy2D(void* destination, uint64_t destinationPitch, const void* source, uint64_t sourcePitch,
                              uint64_t width, uint64_t height, cuda::CopyKind) {
    // Only width bytes of each row are copied and padding up to the pitch is left as it was. With
    // a destination pitch of 256, row 2 starts at byte 512 whatever the width. No failure can be
    // planned for this call.
    for (uint64_t row = 0; row < height; ++row)
        std::memmove(static_cast<uint8_t*>(destination) + row * destinationPitch,
                     static_cast<const uint8_t*>(source) + row * sourcePitch, width);
    return 0;
}

int FakeCudaRuntime::mallocHost(void** pointer, uint64_t size) {
    if (const int status = consume("cudaMallocHost")) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    // Host blocks start zeroed, unlike the 0xCD of device blocks, and live in a map of their own,
    // so they are counted by liveHostBlocks and not by liveAllocations.
    std::vector<uint8_t> block(size, 0);
    *pointer = block.data();
    hostBlocks_[*pointer] = std::move(block);
    return 0;
}

int FakeCudaRuntime::freeHost(void* pointer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only pointers from mallocHost that are still live are accepted; a second release of the same
    // pointer returns 1.
    return hostBlocks_.erase(pointer) == 1 ? 0 : 1;
}

int FakeCudaRuntime::mallocArray(cuda::ArrayHandle* array, const int32_t bits[4], cuda::ChannelKind, uint64_t width,
                                 uint64_t height) {
    if (const int status = consume("cudaMallocArray")) return status;
    auto created = std::make_unique<Array>();
    const uint64_t pixelBits = uint64_t(bits[0] + bits[1] + bits[2] + bits[3]);
    // Rows are packed with no padding. Four channels of 8 bits give 32 bits per pixel, so a width
    // of 100 makes rows of 400 bytes.
    created->rowBytes = width * pixelBits / 8;
    created->height = height;
    created->bytes.assign(created->rowBytes * height, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    *array = created.get();
    arrays_[*array] = std::move(created);
    return 0;
}

int FakeCudaRuntime::freeArray(cuda::ArrayHandle array) {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrays_.erase(array) == 1 ? 0 : 1;
}

int FakeCudaRuntime::createTextureObject(cuda::TextureObject* texture, cuda::ArrayHandle, bool normalizedRead) {
    if (const int status = consume("cudaCreateTextureObject")) return status;
    // Appended only after the failure check, so the list holds one entry for each texture actually
    // created, in order of creation.
    textureNormalizedReads.push_back(normalizedRead);
    *texture = nextObject_++;
    return 0;
}

int FakeCudaRuntime::destroyTextureObject(cuda::TextureObject) { return 0; }

int FakeCudaRuntime::createSurfaceObject(cuda::SurfaceObject* surface, cuda::ArrayHandle) {
    if (const int status = consume("cudaCreateSurfaceObject")) return status;
    *surface = nextObject_++;
    return 0;
}

int FakeCudaRuntime::destroySurfaceObject(cuda::SurfaceObject) { return consume("cudaDestroySurfaceObject"); }

int FakeCudaRuntime::memcpy2DFromArray(void* destination, uint64_t destinationPitch, cuda::ArrayHandle source,
                                       uint64_t xOffsetBytes, uint64_t yOffset, uint64_t widthBytes, uint64_t height,
                                       cuda::CopyKind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown or freed array makes at() throw std::out_of_range rather than return a status, so
    // misuse ends the test loudly.
    const Array& array = *arrays_.at(source);
    // The horizontal offset and width are in bytes, the vertical ones in rows. For rows of 400
    // bytes, offset 300 with width 100 just fits and width 101 returns 1 before anything is
    // copied.
    if (xOffsetBytes + widthBytes > array.rowBytes || yOffset + height > array.height) return 1;
    for (uint64_t row = 0; row < height; ++row)
        std::memcpy(static_cast<uint8_t*>(destination) + row * destinationPitch,
                    array.bytes.data() + (yOffset + row) * array.rowBytes + xOffsetBytes, widthBytes);
    return 0;
}

int FakeCudaRuntime::memcpy2DToArray(cuda::ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset,
                                     const void* source, uint64_t sourcePitch, uint64_t widthBytes, uint64_t height,
                                     cuda::CopyKind) {
    // The lock is held through the copy, so freeArray on another thread cannot destroy the array
    // midway.
    std::lock_guard<std::mutex> lock(mutex_);
    Array& array = *arrays_.at(destination);
    if (xOffsetBytes + widthBytes > array.rowBytes || yOffset + height > array.height) return 1;
    for (uint64_t row = 0; row < height; ++row)
        std::memcpy(array.bytes.data() + (yOffset + row) * array.rowBytes + xOffsetBytes,
                    static_cast<const uint8_t*>(source) + row * sourcePitch, widthBytes);
    return 0;
}

int FakeCudaRuntime::memcpy2DToArrayAsync(cuda::ArrayHandle destination, uint64_t xOffsetBytes, uint64_t yOffset,
                                          const void* source, uint64_t sourcePitch, uint64_t widthBytes,
                                          uint64_t height, cuda::CopyKind kind, cuda::Stream) {
    // The copy is finished when this returns and the stream is ignored, so the fake does not
    // reveal a caller that reuses the source too early or forgets to synchronize.
    return memcpy2DToArray(destination, xOffsetBytes, yOffset, source, sourcePitch, widthBytes, height, kind);
}

void FakeCudaRuntime::launchFillMemory(unsigned size, const uint32_t grid[3], const uint32_t block[3],
                                       uint64_t address, uint32_t value, int32_t start, int32_t count, cuda::Stream) {
    // Each launch is recorded before any write, so a test can check how the fill was split into
    // blocks and launches, even for launches that write nothing.
    fills.push_back({size, grid[0], block[0], address, start, count});
    const uint64_t threads = uint64_t(grid[0]) * block[0];
    for (uint64_t t = 0; t < threads; ++t) {
        const int64_t index = int64_t(start) + int64_t(t);
        // count is an end index, not a length from start. With start 2, count 5 and a grid of 2
        // blocks of 4 threads, 8 threads run but only elements 2, 3 and 4 are written; the surplus
        // threads stop here.
        if (index >= count) break;
        // Copies the first size bytes of the 32-bit value, so size must not exceed 4.
        std::memcpy(reinterpret_cast<uint8_t*>(address) + uint64_t(index) * size, &value, size);
    }
}

size_t FakeCudaRuntime::liveAllocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Buffers and arrays together, so a test can expect 0 once all is released. Texture and
    // surface objects are not tracked here.
    return allocations_.size() + arrays_.size();
}

size_t FakeCudaRuntime::liveHostBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostBlocks_.size();
}

// -------------------------------------------------------------------------------------------- OpenCL

FakeClObject& FakeOpenCLEngine::object(cl_mem handle) {
    // Translates a handle into its object, so a released or foreign handle throws instead of being
    // dereferenced. The map lock is released when find returns; the reference is good only until
    // releaseMemObject erases the object.
    FakeClObject* found = owner_.find(handle);
    if (!found) throw ocl::ocl_exception("fake: unknown memory object");
    return *found;
}

void FakeOpenCLEngine::initForDevice(cl_device_id device, bool) {
    owner_.engineDevices.push_back(device);
    // A test can register a description for a device handle; an unregistered one gets the defaults
    // below, a GPU with 4 GiB of memory and allocations of at most 1 GiB.
    const auto it = owner_.infos.find(device);
    if (it != owner_.infos.end()) {
        info_ = it->second;
    } else {
        info_.name = "Fake OpenCL device";
        info_.device_type = CL_DEVICE_TYPE_GPU;
        info_.max_compute_units = 12;
        info_.global_mem_size = 4ull << 30;
        info_.max_mem_alloc_size = 1ull << 30;
        info_.max_workgroup_size = 1024;
        info_.max_work_item_sizes = {1024, 1024, 64};
    }
    // Set last because the copied description would overwrite it. freeMemory looks the device up
    // by this id.
    info_.device_id_ = device;
}

bool FakeOpenCLEngine::isIntelGpu() const {
    // Either the vendor id or the vendor name is enough, but the device must be a GPU, so an Intel
    // CPU device does not match.
    return info_.device_type == CL_DEVICE_TYPE_GPU &&
           (info_.vendor_id == 0x8086 || info_.vendor.find("Intel") != std::string::npos);
}

bool FakeOpenCLEngine::isAmdGpu() const {
    // Needs the vendor id and the attribute query extension together; a GPU with the id alone is
    // not treated as AMD.
    return info_.device_type == CL_DEVICE_TYPE_GPU && info_.vendor_id == 0x1002 &&
           info_.extensions.count("cl_amd_device_attribute_query") != 0;
}

uint64_t FakeOpenCLEngine::freeMemory() {
    const auto it = owner_.amdFreeMemory.find(info_.device_id_);
    // Without a value registered for the device, four fifths of global memory count as free: 1000
    // bytes would give 1000 - 200 = 800.
    return it != owner_.amdFreeMemory.end() ? it->second : info_.global_mem_size - info_.global_mem_size / 5;
}

cl_mem FakeOpenCLEngine::createBuffer(cl_mem_flags flags, size_t size) {
    // Flags other than plain read-write throw, so a change in how callers create buffers shows up
    // in the tests.
    if (flags != CL_MEM_READ_WRITE) throw ocl::ocl_exception("fake: unexpected buffer flags");
    auto created = std::make_unique<FakeClObject>();
    // A request for 0 bytes still gets a 1-byte object, so it has a valid handle and must be
    // released like the others.
    created->bytes.assign(size == 0 ? 1 : size, 0xCD);
    return owner_.add(std::move(created));
}

void FakeOpenCLEngine::writeBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, const void* data) {
    FakeClObject& o = object(buffer);
    // Non-blocking transfers are refused along with ranges past the end. Offset 90 with size 10
    // fits a buffer of 100 bytes; size 11 throws before any copy.
    if (!blocking || offset + size > o.bytes.size()) throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
    std::memcpy(o.bytes.data() + offset, data, size);
}

void FakeOpenCLEngine::readBuffer(cl_mem buffer, bool blocking, size_t offset, size_t size, void* data) {
    FakeClObject& o = object(buffer);
    if (!blocking || offset + size > o.bytes.size()) throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
    std::memcpy(data, o.bytes.data() + offset, size);
}

void FakeOpenCLEngine::writeBufferRect(cl_mem buffer, bool, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                                       const size_t region[3], size_t bufferRowPitch, size_t, size_t hostRowPitch,
                                       size_t, const void* data) {
    FakeClObject& o = object(buffer);
    for (size_t row = 0; row < region[1]; ++row) {
        // region[0] is a width in bytes and region[1] a number of rows. Only the first element of
        // each origin enters the address, so callers must express the whole start offset there.
        const size_t target = bufferOrigin[0] + row * bufferRowPitch;
        // Checked row by row, so earlier rows are already written when a later one throws. The
        // last row needs only its width, not a full pitch: 3 rows of 100 bytes at pitch 256 need 2
        // * 256 + 100 = 612 bytes.
        if (target + region[0] > o.bytes.size()) throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
        std::memcpy(o.bytes.data() + target,
                    static_cast<const uint8_t*>(data) + hostOrigin[0] + row * hostRowPitch, region[0]);
    }
}

void FakeOpenCLEngine::readBufferRect(cl_mem buffer, bool, const size_t bufferOrigin[3], const size_t hostOrigin[3],
                                      const size_t region[3], size_t bufferRowPitch, size_t, size_t hostRowPitch,
                                      size_t, void* data) {
    FakeClObject& o = object(buffer);
    for (size_t row = 0; row < region[1]; ++row) {
        const size_t source = bufferOrigin[0] + row * bufferRowPitch;
        // The buffer side is checked for each row; the host side cannot be, so the caller must
        // supply room for every row at hostRowPitch.
        if (source + region[0] > o.bytes.size()) throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
        std::memcpy(static_cast<uint8_t*>(data) + hostOrigin[0] + row * hostRowPitch, o.bytes.data() + source,
                    region[0]);
    }
}

void FakeOpenCLEngine::copyBuffer(cl_mem source, cl_mem destination, size_t sourceOffset, size_t destinationOffset,
                                  size_t size) {
    FakeClObject& from = object(source);
    FakeClObject& to = object(destination);
    if (sourceOffset + size > from.bytes.size() || destinationOffset + size > to.bytes.size())
        throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
    // Source and destination may be the same buffer with overlapping ranges, which memmove handles
    // and memcpy would not.
    std::memmove(to.bytes.data() + destinationOffset, from.bytes.data() + sourceOffset, size);
}

void FakeOpenCLEngine::fillBuffer(cl_mem buffer, const void* pattern, size_t patternSize, size_t offset, size_t size) {
    FakeClObject& o = object(buffer);
    ++owner_.fills;
    for (size_t i = 0; i < size; i += patternSize) std::memcpy(o.bytes.data() + offset + i, pattern, patternSize);
}

cl_mem FakeOpenCLEngine::createImage2D(size_t width, size_t height, size_t channels, DataType type) {
    // The 32-bit integer types throw std::runtime_error, not the ocl_exception used for failed
    // calls, so a test can tell an unsupported type from a device error.
    if (type == DT_INT32) throw std::runtime_error("OpenCLEngine::createImage2D(): DataType32i not supported!");
    if (type == DT_UINT32) throw std::runtime_error("OpenCLEngine::createImage2D(): DataType32u not supported!");
    auto created = std::make_unique<FakeClObject>();
    created->image = true;
    created->width = width;
    created->height = height;
    created->pixelBytes = channels * elementSize(type);
    // Image rows are packed: one row takes width * pixelBytes, and the copies below compute their
    // addresses from that.
    created->bytes.assign(width * height * created->pixelBytes, 0);
    return owner_.add(std::move(created));
}

void FakeOpenCLEngine::readImage(cl_mem image, size_t width, size_t height, size_t rowPitch, void* destination) {
    FakeClObject& o = object(image);
    // An empty read returns before the size check and touches no memory, but the handle was
    // already looked up, so an unknown image still throws.
    if (width == 0 || height == 0) return;
    if (width > o.width || height > o.height) throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
    // Reads start at the top-left corner. The image side advances by its full row even when fewer
    // pixels are wanted, and the destination by rowPitch.
    for (size_t row = 0; row < height; ++row)
        std::memcpy(static_cast<uint8_t*>(destination) + row * rowPitch,
                    o.bytes.data() + row * o.width * o.pixelBytes, width * o.pixelBytes);
}

void FakeOpenCLEngine::copyBufferToImage(cl_mem buffer, cl_mem image, size_t width, size_t height,
                                         size_t sourceOffset, size_t x, size_t y, bool) {
    FakeClObject& from = object(buffer);
    FakeClObject& to = object(image);
    // Buffer rows are packed to the copied width, while image rows keep the full image width. In
    // an image 10 pixels wide with 4-byte pixels, x 2 and y 3 start at byte (3 * 10 + 2) * 4 =
    // 128.
    if (x + width > to.width || y + height > to.height ||
        sourceOffset + width * height * to.pixelBytes > from.bytes.size())
        throw ocl::ocl_exception("fake: CL_INVALID_VALUE");
    for (size_t row = 0; row < height; ++row)
        std::memcpy(to.bytes.data() + ((y + row) * to.width + x) * to.pixelBytes,
                    from.bytes.data() + sourceOffset + row * width * to.pixelBytes, width * to.pixelBytes);
}

bool FakeOpenCL::listDevices(std::vector<ocl::DeviceDescription>& out, bool) {
    // Rows are appended, so entries already in the list survive. They are added even when
    // listResult is false, which lets a test mimic a listing that fails after finding devices.
    out.insert(out.end(), rows.begin(), rows.end());
    return listResult;
}

bool FakeOpenCL::announceDevice(cl_device_id device) {
    announced.push_back(device);
    std::cout << "Using device: fake OpenCL device" << std::endl;
    return true;
}

// The engine keeps working on this object's maps, lists and counters, so this object must outlive
// the engines it creates.
std::shared_ptr<ocl::OpenCLEngine> FakeOpenCL::createEngine() { return std::make_shared<FakeOpenCLEngine>(*this); }

cl_int FakeOpenCL::releaseMemObject(cl_mem handle) {
    // This status stays in force until the test resets it, unlike the one-time failures of the
    // CUDA fake, and the object remains live meanwhile.
    if (releaseStatus != 0) return releaseStatus;
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown or already released handle gives -38, which errorName turns into
    // CL_INVALID_MEM_OBJECT.
    return objects_.erase(handle) == 1 ? 0 : -38;
}

std::string FakeOpenCL::errorName(cl_int status) {
    switch (status) {
        case -4:
            return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
        case -38:
            return "CL_INVALID_MEM_OBJECT";
        default:
            return "CL_UNKNOWN_ERROR_CODE_" + std::to_string(status);
    }
}

FakeClObject* FakeOpenCL::find(cl_mem handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second.get();
}

cl_mem FakeOpenCL::add(std::unique_ptr<FakeClObject> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is the object's own address, so it must be read before the move below empties the
    // pointer.
    const cl_mem handle = reinterpret_cast<cl_mem>(object.get());
    objects_[handle] = std::move(object);
    return handle;
}

size_t FakeOpenCL::liveObjects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.size();
}

// -------------------------------------------------------------------------------------------- Vulkan

FakeImageData::FakeImageData(uint32_t width, uint32_t height, uint32_t layers, uint32_t texelChannels, DataType type,
                             uint32_t levels)
    : width(width),
      height(height),
      layers(layers),
      texelChannels(texelChannels),
      levels(levels),
      type(type),
      elementSize(DataTypeInfo(type).size) {
    // Each level gets its own zeroed block holding its layers one after another. A 5 x 3 image
    // with 3 levels has levels of 5 x 3, 2 x 1 and 1 x 1 texels.
    for (uint32_t level = 0; level < levels; ++level)
        levelBytes.emplace_back(levelWidth(level) * levelHeight(level) * layers * texelChannels * elementSize, 0);
}

// Halves the width once per level, rounding down, but never below 1, so a narrow image keeps a
// texel in each level while the other side still shrinks.
uint64_t FakeImageData::levelWidth(uint32_t level) const { return std::max<uint64_t>(1, uint64_t(width) >> level); }

uint64_t FakeImageData::levelHeight(uint32_t level) const {
    return std::max<uint64_t>(1, uint64_t(height) >> level);
}

void FakeImageData::transitionLayout(int32_t oldLayout, int32_t newLayout) {
    // The caller must name the layout the image is really in. A mismatch throws before anything is
    // recorded, so transitions forms an unbroken chain.
    if (oldLayout != layout) throw gpu::gpu_exception("fake: transition from a layout the image is not in");
    transitions.emplace_back(oldLayout, newLayout);
    layout = newLayout;
}

void FakeVulkanEngine::releaseCaches() {
    // Noted twice: in this engine's own list, and in the owner's log, where the order relative to
    // other engines can be seen.
    calls.push_back("releaseCaches");
    owner_.log.push_back("releaseCaches");
}

void FakeVulkanEngine::releaseStagingBuffers() {
    calls.push_back("releaseStagingBuffers");
    owner_.log.push_back("releaseStagingBuffers");
}

void FakeVulkanEngine::clearFences() {
    calls.push_back("clearFences");
    owner_.log.push_back("clearFences");
}

uint64_t FakeVulkanEngine::bufferOffsetAlignment() const { return owner_.alignment; }

std::shared_ptr<tvk2::raii::BufferData> FakeVulkanEngine::createDeviceBuffer(uint64_t size) {
    if (size == 0) throw gpu::gpu_exception("fake: device buffer of size 0");
    return std::make_shared<FakeBufferData>(size);
}

void FakeVulkanEngine::subAllocatedBytes(uint64_t size) {
    // Checked before subtracting, since the unsigned counter would wrap to a huge value; freeing
    // exactly what is allocated brings it to 0.
    if (size > allocatedBytes) throw gpu::gpu_exception("fake: more bytes freed than allocated");
    allocatedBytes -= size;
}

void FakeVulkanEngine::writeBuffer(tvk2::raii::BufferData& buffer, uint64_t offset, uint64_t size, const void* data) {
    // The cast to a reference throws std::bad_cast if the buffer is not one of the fake's own.
    auto& bytes = dynamic_cast<FakeBufferData&>(buffer).bytes;
    if (offset + size > bytes.size()) throw tvk2::vk_exception("fake: write beyond the buffer");
    std::memcpy(bytes.data() + offset, data, size);
}

void FakeVulkanEngine::readBuffer(tvk2::raii::BufferData& buffer, uint64_t offset, uint64_t size, void* data) {
    auto& bytes = dynamic_cast<FakeBufferData&>(buffer).bytes;
    if (offset + size > bytes.size()) throw tvk2::vk_exception("fake: read beyond the buffer");
    std::memcpy(data, bytes.data() + offset, size);
}

void FakeVulkanEngine::fillBuffer(tvk2::raii::BufferData& buffer, const void* pattern, uint64_t patternSize,
                                  uint64_t offset, uint64_t size) {
    auto& bytes = dynamic_cast<FakeBufferData&>(buffer).bytes;
    if (offset + size > bytes.size()) throw tvk2::vk_exception("fake: fill beyond the buffer");
    // Writes whole patterns, so size must be a multiple of patternSize: 16 bytes with a 4-byte
    // pattern take 4 copies.
    for (uint64_t i = 0; i < size; i += patternSize) std::memcpy(bytes.data() + offset + i, pattern, patternSize);
}

std::shared_ptr<tvk2::raii::ImageData> FakeVulkanEngine::createImage(uint32_t width, uint32_t height, uint32_t layers,
                                                                     DataType type, uint32_t levels) {
    // Refuses 8-bit and 16-bit signed integers, types without a size and 8-byte elements. Other
    // types get one channel per texel, so several channels are held as layers.
    if (type == DT_INT8 || type == DT_INT16 || elementSize(type) == 0 || elementSize(type) == 8)
        throw tvk2::vk_exception("Unsupported image type");
    return std::make_shared<FakeImageData>(width, height, layers, 1, type, levels);
}

std::shared_ptr<tvk2::raii::ImageData> FakeVulkanEngine::createMultichannelImage(uint32_t width, uint32_t height,
                                                                                 uint32_t layers, uint32_t channels,
                                                                                 DataType type) {
    return std::make_shared<FakeImageData>(width, height, layers, channels, type, 1);
}

std::shared_ptr<tvk2::raii::ImageData> FakeVulkanEngine::createDepthImage(uint32_t width, uint32_t height) {
    calls.push_back("createDepthImage");
    return std::make_shared<FakeImageData>(width, height, 1, 1, DT_FLOAT32, 1);
}

// Host images interleave channels; the fake's layers hold texelChannels of them each, plane after plane.
void FakeVulkanEngine::writeImage(tvk2::raii::ImageData& image, const any_image& host) {
    auto& fake = dynamic_cast<FakeImageData&>(image);
    const uint64_t channels = uint64_t(fake.layers) * fake.texelChannels;
    // Size, type and total channel count must match exactly; nothing is converted or scaled. An
    // image of 2 layers with 4 channels per texel needs a host image of 8 channels.
    if (host.width != fake.width || host.height != fake.height || host.channels != channels || host.type != fake.type)
        throw tvk2::vk_exception("fake: host image does not fit");
    const uint64_t es = fake.elementSize;
    const uint64_t plane = uint64_t(fake.width) * fake.height * fake.texelChannels * es;
    for (uint64_t y = 0; y < fake.height; ++y)
        for (uint64_t x = 0; x < fake.width; ++x)
            for (uint64_t c = 0; c < channels; ++c) {
                // Splits the host channel into a layer and a place within the texel: with 4
                // channels per texel, channel 5 goes to layer 1, position 1.
                const uint64_t layer = c / fake.texelChannels, inner = c % fake.texelChannels;
                // Only level 0 is written; smaller levels keep their old content until
                // generateMipmapLevels runs. The host row address is fetched for each y, so host
                // rows need not be contiguous.
                std::memcpy(fake.levelBytes[0].data() + layer * plane +
                                ((y * fake.width + x) * fake.texelChannels + inner) * es,
                            static_cast<const uint8_t*>(host.rowAddress(y)) + (x * channels + c) * es, es);
            }
    // Recorded after the copy, so a rejected host image leaves no entry.
    calls.push_back("writeImage");
}

void FakeVulkanEngine::readImage(tvk2::raii::ImageData& image, any_image& host, uint32_t level) {
    auto& fake = dynamic_cast<FakeImageData&>(image);
    const uint64_t channels = uint64_t(fake.layers) * fake.texelChannels;
    const uint64_t w = fake.levelWidth(level), h = fake.levelHeight(level);
    if (level >= fake.levels || host.width != w || host.height != h || host.channels != channels)
        throw tvk2::vk_exception("fake: host image does not fit the level");
    const uint64_t es = fake.elementSize;
    // Plane size and row stride use the size of the requested level, not of level 0, because each
    // level is stored packed in its own block. The host image must have that level's size too.
    const uint64_t plane = w * h * fake.texelChannels * es;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            for (uint64_t c = 0; c < channels; ++c) {
                const uint64_t layer = c / fake.texelChannels, inner = c % fake.texelChannels;
                std::memcpy(static_cast<uint8_t*>(host.rowAddress(y)) + (x * channels + c) * es,
                            fake.levelBytes[level].data() + layer * plane + ((y * w + x) * fake.texelChannels + inner) * es,
                            es);
            }
}

// Each level takes the top-left texel of every 2 x 2 block of the level above.
void FakeVulkanEngine::generateMipmapLevels(tvk2::raii::ImageData& image, uint32_t levels) {
    auto& fake = dynamic_cast<FakeImageData&>(image);
    calls.push_back("generateMipmapLevels " + std::to_string(levels));
    const uint64_t texel = fake.texelChannels * fake.elementSize;
    // Levels must be built in rising order, as each reads the one before. Asking for more levels
    // than the image has fills just the existing ones, though the call list shows the number asked
    // for.
    for (uint32_t level = 1; level < levels && level < fake.levels; ++level) {
        const uint64_t w = fake.levelWidth(level), h = fake.levelHeight(level);
        const uint64_t pw = fake.levelWidth(level - 1), ph = fake.levelHeight(level - 1);
        for (uint32_t layer = 0; layer < fake.layers; ++layer)
            for (uint64_t y = 0; y < h; ++y)
                for (uint64_t x = 0; x < w; ++x)
                    std::memcpy(fake.levelBytes[level].data() + (layer * w * h + y * w + x) * texel,
                                fake.levelBytes[level - 1].data() +
                                    (layer * pw * ph + std::min(2 * y, ph - 1) * pw + std::min(2 * x, pw - 1)) * texel,
                                texel);
    }
}

template <class T>
void FakeVulkanEngine::fillWith(tvk2::raii::ImageData& image, T value) {
    auto& fake = dynamic_cast<FakeImageData&>(image);
    // Compares sizes, not types, so any 4-byte value is accepted for an image with 4-byte
    // elements.
    if (sizeof(T) != fake.elementSize) throw tvk2::vk_exception("fake: fill of another element type");
    // Sets every channel of every layer in level 0; the other levels are left as they were.
    for (size_t i = 0; i < fake.levelBytes[0].size(); i += sizeof(T))
        std::memcpy(fake.levelBytes[0].data() + i, &value, sizeof(T));
}

bool FakeVulkan::enumerateDevices(std::vector<tvk2::DeviceInfo>& out, bool) {
    out.insert(out.end(), devices.begin(), devices.end());
    return true;
}

std::shared_ptr<tvk2::VulkanEngine> FakeVulkan::createEngine(uint64_t deviceIndex, bool validation) {
    // Keeps the arguments of each request, so a test can check which device was chosen and whether
    // validation was asked for.
    engines.emplace_back(deviceIndex, validation);
    return std::make_shared<FakeVulkanEngine>(*this, deviceIndex);
}

// Devices succeed unless the test listed their index as broken; an index that matches no device
// also succeeds.
bool FakeVulkan::initDeviceContext(uint64_t deviceIndex) { return brokenDevices.count(deviceIndex) == 0; }

void FakeVulkan::printDeviceReport(uint64_t deviceIndex) {
    reported.push_back(deviceIndex);
    std::cout << "Using device: fake Vulkan device " << deviceIndex << std::endl;
}

bool FakeVulkan::describeDevice(uint64_t deviceIndex, tvk2::DeviceInfo& info) {
    // Matches the stored index_, not the position in the list, so a test may use gaps or another
    // order. Without a match, info is left unchanged.
    for (const auto& d : devices)
        if (d.index_ == deviceIndex) {
            info = d;
            return true;
        }
    return false;
}

uint64_t FakeVulkan::freeMemory(const tvk2::DeviceInfo&) { return budget; }

// The engine's estimate: rows and columns rounded up to 128 for one level; the mip chain's texels
// (levels 1 and up) times 1.5 otherwise.
uint64_t FakeVulkan::estimateImageMemory(uint64_t width, uint64_t height, DataType type, uint64_t channels,
                                         uint64_t layers, uint32_t levels) {
    const uint64_t texel = DataTypeInfo(type).size * channels;
    // 100 x 200 texels of 4 bytes in one layer round up to 128 x 256, giving 131072 bytes.
    if (levels < 2) return texel * layers * ((width + 127) / 128 * 128) * ((height + 127) / 128 * 128);
    uint64_t sum = 0;
    // For 256 x 256 texels of 4 bytes with levels = 2, this adds 128 * 128 and 64 * 64 texels,
    // 81920 bytes, and the result is 122880. A side shifted down to 0 adds nothing, unlike in
    // levelWidth.
    for (uint32_t i = 1; i <= levels; ++i) sum += (width >> i) * (height >> i) * layers * texel;
    return uint64_t(double(sum) * 1.5);
}

// ------------------------------------------------------------------------------------------- fixture

void GpuFakesTest::SetUp() {
    // Each test starts with the fakes in place, all three backends enabled and CPU devices off,
    // whatever an earlier test had switched.
    cuda::setRuntime(cudaFake);
    gpu::setOpenCLInterface(openclFake);
    gpu::setVulkanInterface(vulkanFake);
    for (auto backend : {gpu::Backend::CUDA, gpu::Backend::OpenCL, gpu::Backend::Vulkan})
        gpu::setInterfaceEnabled(backend, true);
    gpu::setCpuDevicesEnabled(false);
}

void GpuFakesTest::TearDown() {
    // Checked before the fakes are removed. EXPECT rather than ASSERT lets the cleanup below run
    // even when the check fails, so one bad test does not affect the next.
    EXPECT_FALSE(gpu::Context::hasCurrent()) << "a test left a context current";
    cuda::setRuntime(nullptr);
    gpu::setOpenCLInterface(nullptr);
    gpu::setVulkanInterface(nullptr);
    for (auto backend : {gpu::Backend::CUDA, gpu::Backend::OpenCL, gpu::Backend::Vulkan})
        gpu::setInterfaceEnabled(backend, true);
    gpu::setCpuDevicesEnabled(false);
}

gpu::Context makeContext(gpu::Backend backend, bool guards) {
    gpu::Context context;
    switch (backend) {
        case gpu::Backend::CUDA:
            context.initCuda(0);
            break;
        case gpu::Backend::OpenCL:
            // Unless the test registered a description for this handle, the engine falls back to
            // the default fake GPU.
            context.initOpenCL(clDevice(1));
            break;
        case gpu::Backend::Vulkan:
            context.initVulkan(0);
            break;
        default:
            break;
    }
    context.setMemoryGuards(guards);
    // The returned context has been activated, and TearDown fails the test if one is still current
    // by then, so the caller must let it go within the test body.
    context.activate();
    return context;
}

std::vector<BackendCase> backendCases() {
    // OpenCL appears twice, once on the fake and once, with real set, on the installed runtime.
    return {{gpu::Backend::CUDA}, {gpu::Backend::OpenCL}, {gpu::Backend::Vulkan}, {gpu::Backend::OpenCL, true}};
}

std::string backendCaseName(const testing::TestParamInfo<BackendCase>& info) {
    // The prefix keeps the two OpenCL cases apart, as GoogleTest requires unique names for
    // parameterized tests.
    return std::string(info.param.real ? "Real" : "") + gpu::backendName(info.param.backend);
}

void BackendCaseTest::SetUp() {
    // Must come first: it installs the OpenCL fake, which would otherwise replace the real runtime
    // selected below.
    GpuFakesTest::SetUp();
    if (!GetParam().real) return;
    ocl::useOpenCLRuntime();
    std::vector<ocl::DeviceDescription> rows;
    // GTEST_SKIP returns from SetUp and the test body is not run, so a machine without OpenCL
    // reports a skip instead of a failure, and front() is never called on an empty list.
    if (!gpu::openclInterface()->listDevices(rows, true) || rows.empty()) GTEST_SKIP() << "no OpenCL device";
    realDevice = rows.front().device;
}

gpu::Context BackendCaseTest::makeCaseContext(bool guards) {
    // Tests call this instead of makeContext, so the same body works for fake and real cases; the
    // real one uses the device found in SetUp.
    if (!GetParam().real) return makeContext(GetParam().backend, guards);
    gpu::Context context;
    context.initOpenCL(realDevice);
    context.setMemoryGuards(guards);
    context.activate();
    return context;
}

// Makes a distinct handle from a small number: 1 gives 0x100 and 2 gives 0x200. It serves only as
// a key, so it must never reach a real OpenCL call. Use 1 or higher, as 0 gives a null handle.
cl_device_id clDevice(uintptr_t n) { return reinterpret_cast<cl_device_id>(n * 0x100); }

}  // namespace gpu_fakes
