/*
 * Runs OpenCL for one device per engine: it picks the device, opens a context and an in-order
 * command queue, and moves data between host memory, buffers and images. An engine does nothing on
 * a device until an init call has set its context and queue, which the buffer, image and sampler
 * calls then use. Engines on the same platform and device can share one context through a
 * process-wide counted registry guarded by a mutex. Failed OpenCL calls surface as exceptions,
 * except in destructors, which print them, and in the interface object at the end, which mostly
 * reports results to its callers.
 */
#include "gpu/ocl_engine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>

#include "core/crash_context.h"
#include "gpu/context.h"
#include "gpu/gpu_errors.h"
#include "gpu/ocl_settings.h"
#include "gpu/program_blob.h"
#include "gpu/tvk2_errors.h"

namespace ocl {
namespace {

// One registry entry per platform and device pair. The count is the number of engines holding the
// context; it starts at 1, and the entry is erased when its last holder lets go.
struct SharedContext {
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    uint64_t count = 0;
};

using DeviceKey = std::pair<uintptr_t, uintptr_t>;
// Turns both handles into integers that serve as an ordered map key. They identify the pair and
// are not turned back into handles.
DeviceKey keyOf(cl_platform_id platform, cl_device_id device) {
    return {reinterpret_cast<uintptr_t>(platform), reinterpret_cast<uintptr_t>(device)};
}

// Guards every access to registry(). Being a function-local static, it is built on first use, so
// it is ready even if an engine is created during static initialisation.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// Call with registryMutex() held; the map has no locking of its own.
std::map<DeviceKey, SharedContext>& registry() {
    static std::map<DeviceKey, SharedContext> r;
    return r;
}

std::mutex spirTestMutex;
// Trial outcomes kept for the life of the process under spirTestMutex, so later engines on the
// same device reuse the first result.
std::map<DeviceKey, bool> spirTestResults;

void printError(const std::exception& e) { std::cerr << "Error: " << e.what() << std::endl; }

}  // namespace

// The engine's own fill kernels; engines that fill buffers register their own handles.
const Kernel fillMemoryUchar(&programs::fill_memory_T_uchar(), "fill_memory_uchar");
const Kernel fillMemoryUshort(&programs::fill_memory_T_ushort(), "fill_memory_ushort");
const Kernel fillMemoryUint(&programs::fill_memory_T_uint(), "fill_memory_uint");

// Needs no OpenCL library or device: it copies the compile options and trims the disk cache.
// Caching stays off for this engine if the cache folder is unset or can't be read.
RuntimeEngine::RuntimeEngine() {
    compile_options_ = settings().compile_options;
    kernel_cache_enabled_ = clearKernelCache(kernelCacheSizeLimit());
}

// Releases objects before those they were created from: kernels, then programs, the queue and
// lastly the context. Each step has its own try block, because an exception leaving a destructor
// would end the process, and one failed release must not skip the rest.
RuntimeEngine::~RuntimeEngine() {
    kernels_.clear();
    for (auto it = programs_.begin(); it != programs_.end(); ++it) {
        try {
            OCL_CHECKED(clReleaseProgram(it->second));
        } catch (const std::exception& e) {
            printError(e);
        }
    }
    if (command_queue_) {
        try {
            OCL_CHECKED(clReleaseCommandQueue(command_queue_));
        } catch (const std::exception& e) {
            printError(e);
        }
    }
    try {
        releaseContext();
    } catch (const std::exception& e) {
        printError(e);
    }
}

// Owns one kernel handle. A null handle is skipped, and a failed release is printed rather than
// thrown, since this also runs while the engine clears its kernel map.
KernelInstance::~KernelInstance() {
    if (!kernel_) return;
    try {
        OCL_CHECKED(clReleaseKernel(kernel_));
    } catch (const std::exception& e) {
        printError(e);
    }
}

// Asks for the count first, then for the handles. The first platform whose name contains the
// string tested below wins; with no match, the first listed platform is used. An empty list
// throws, so the indexing at the end is within range.
cl_platform_id RuntimeEngine::choosePlatform() {
    cl_uint num_platforms = 0;
    OCL_CHECKED(clGetPlatformIDs (0, NULL, &num_platforms));
    if (num_platforms == 0) throw ocl_exception("No OpenCL platforms found");
    std::vector<cl_platform_id> clPlatformIDs(num_platforms, nullptr);
    OCL_CHECKED(clGetPlatformIDs (num_platforms, clPlatformIDs.data(), NULL));
    for (cl_uint i = 0; i < num_platforms; ++i) {
        char chBuffer[1024] = {};
        OCL_CHECKED(clGetPlatformInfo (clPlatformIDs[i], CL_PLATFORM_NAME, 1024, &chBuffer, NULL));
        if (std::strstr(chBuffer, "NVIDIA")) return clPlatformIDs[i] ? clPlatformIDs[i] : clPlatformIDs[0];
    }
    return clPlatformIDs[0];
}

// Looks up the platform that owns the device and passes both to init. A null device leaves the
// platform null as well, which makes init choose both by itself.
void RuntimeEngine::initForDevice(cl_device_id device_id, bool verbose) {
    if (!loadOpenCL()) throw ocl_exception("Can't load OpenCL library");
    cl_platform_id platform_id = nullptr;
    if (device_id)
        OCL_CHECKED(clGetDeviceInfo(device_id, CL_DEVICE_PLATFORM, sizeof(platform_id), &platform_id, NULL));
    init(platform_id, device_id, verbose);
}

// Can be called again to move the engine to another device. The old queue and context are dropped
// before the new device is examined, so a failure later on does not bring the former device back.
// With a null platform, the device argument is ignored and replaced by the first GPU of the chosen
// platform.
void RuntimeEngine::init(cl_platform_id platform_id, cl_device_id device_id, bool verbose) {
    if (!loadOpenCL()) throw ocl_exception("Can't load OpenCL library");
    if (command_queue_) {
        OCL_CHECKED(clReleaseCommandQueue(command_queue_));
        // Cleared at once, so that if a later step throws, the destructor does not release the
        // same queue a second time.
        command_queue_ = nullptr;
    }
    releaseContext();
    if (!platform_id) {
        platform_id = choosePlatform();
        cl_uint uiNumDevices = 0;
        OCL_CHECKED(clGetDeviceIDs(platform_id, CL_DEVICE_TYPE_GPU, 0, NULL, &uiNumDevices));
        std::vector<cl_device_id> devices(uiNumDevices, nullptr);
        OCL_CHECKED(clGetDeviceIDs(platform_id, CL_DEVICE_TYPE_GPU, uiNumDevices, devices.data(), NULL));
        device_id = devices.at(0);
    }
    // Must come before the context is created and the widths are chosen, as the checks below and
    // the SPIR decision read these fields.
    device_info_.query(device_id);
    if (device_info_.max_work_item_dimensions < 3) throw ocl_exception("3 dimensional work items not supported");
    total_memory_ = device_info_.global_mem_size;
    createContext(platform_id, device_id);
    // Starts as an error code, so a creation call that never writes its status can't be taken for
    // success. The other creation calls follow the same pattern.
    cl_int ciErrNum = CL_INVALID_OPERATION;
    // Zero properties give an in-order queue: commands run in the order they were enqueued, which
    // lets non-blocking transfers and fills follow one another without events.
    OCL_CREATE(command_queue_, clCreateCommandQueue(context_, device_id, 0, &ciErrNum));
    OCL_STATUS(ciErrNum);
    if (device_info_.device_type == CL_DEVICE_TYPE_GPU) {
        // The first nonzero source wins: a reported warp size of 32 gives 32 even if a wavefront
        // width is also present. Without either, the width is 8 or 1 by GPU vendor, and devices
        // that are not plain GPUs get 1.
        if (device_info_.warp_size)
            wavefront_width_ = device_info_.warp_size;
        else if (device_info_.wavefront_width)
            wavefront_width_ = uint32_t(device_info_.wavefront_width);
        else
            wavefront_width_ = device_info_.isIntelGpu() ? 8 : 1;
    } else {
        wavefront_width_ = 1;
    }
    // Erasing the extension from this engine's copy of the device info makes the device count as
    // lacking SPIR here. The trial build needs the context, platform and device members, so it has
    // to follow createContext.
    if (!settings().enable_spir)
        device_info_.extensions.erase("cl_khr_spir");
    else if (device_info_.extensions.count("cl_khr_spir"))
        spirSelfTest();
    // The all-ones value goes where announceDevice passes the free memory when it can query it.
    if (verbose) device_info_.print(~uint64_t(0));
}

// Drivers that list "cl_khr_spir" do not all accept SPIR bitcode; one trial build per device settles it.
void RuntimeEngine::spirSelfTest() {
    // Held through the whole trial build, so two engines starting on the same device can't both
    // run it: the second waits and then reads the stored result.
    std::lock_guard<std::mutex> lock(spirTestMutex);
    const DeviceKey key = keyOf(platform_, device_);
    auto found = spirTestResults.find(key);
    if (found == spirTestResults.end()) {
        // Stays true when the chosen variant is not SPIR or there is none, because then nothing
        // was tried that could rule SPIR out.
        bool passed = true;
        const ProgramVariant* variant = Program::selectVariant(programs::dummy_kernel(), *this);
        if (variant && variant->isSpir()) {
            const std::string bytes = gpu::unpackProgram(variant->data, variant->size);
            const size_t kernel_sizes[1] = {bytes.size()};
            const unsigned char* kernel_ptrs[1] = {reinterpret_cast<const unsigned char*>(bytes.data())};
            cl_device_id device = device_;
            cl_int binary_status = CL_INVALID_OPERATION, ciErrNum = CL_INVALID_OPERATION;
            cl_program program = nullptr;
            OCL_CREATE(program, clCreateProgramWithBinary(this->context(), 1, &device, &kernel_sizes[0], &kernel_ptrs[0], &binary_status, &ciErrNum));
            OCL_STATUS(binary_status);
            OCL_STATUS(ciErrNum);
            // The build status is kept as a value rather than checked, since a failed build is a
            // valid answer here. A failure while creating the program throws instead, and then no
            // result is stored.
            const cl_int built = OCL_TRACED(clBuildProgram(program, 0, NULL, "-x spir", NULL, NULL));
            OCL_CHECKED(clReleaseProgram(program));
            passed = built == 0;
        }
        found = spirTestResults.emplace(key, passed).first;
    }
    // Runs on stored results too, because each engine has its own extension set and must drop the
    // entry for itself.
    if (!found->second) device_info_.extensions.erase("cl_khr_spir");
}

// Joins the registered context for this device or creates a new one. The lock spans both lookup
// and creation, so two engines can't each create a shared context for the same key. The members
// are set last; if creation throws, they keep the nulls left by releaseContext.
void RuntimeEngine::createContext(cl_platform_id platform, cl_device_id device_id) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& shared = registry();
    const DeviceKey key = keyOf(platform, device_id);
    cl_context context = nullptr;
    auto it = shared.find(key);
    if (it != shared.end()) {
        ++it->second.count;
        context = it->second.context;
    } else {
        const cl_context_properties context_props[] = {CL_CONTEXT_PLATFORM,
                                                       reinterpret_cast<cl_context_properties>(platform), 0};
        cl_int ciErrNum = CL_INVALID_OPERATION;
        OCL_CREATE(context, clCreateContext(context_props, 1, &device_id, NULL, NULL, &ciErrNum));
        OCL_STATUS(ciErrNum);
        // With sharing off, the context stays out of the registry and belongs to this engine
        // alone. An entry that already exists is still joined above, whatever the setting is now.
        if (settings().share_context) shared[key] = SharedContext{platform, device_id, context, 1};
    }
    context_ = context;
    platform_ = platform;
    device_ = device_id;
}

// Gives up this engine's hold on its context; a second call does nothing. With two holders, the
// first call lowers the count from 2 to 1 and returns, and the second erases the entry and
// releases the context.
void RuntimeEngine::releaseContext() {
    if (!context_) return;
    std::lock_guard<std::mutex> lock(registryMutex());
    cl_context context = context_;
    const DeviceKey key = keyOf(platform_, device_);
    // The key is taken before these are cleared, and they are cleared before the release, so a
    // failing release is not tried again by the destructor.
    context_ = nullptr;
    platform_ = nullptr;
    device_ = nullptr;
    auto& shared = registry();
    auto it = shared.find(key);
    // Comparing the handles matters because a private context can exist beside a shared one for
    // the same device. Without it, releasing the private one would lower the count of the shared
    // one.
    if (it != shared.end() && it->second.context == context) {
        if (it->second.count > 1) {
            --it->second.count;
            return;
        }
        shared.erase(it);
    }
    OCL_CHECKED(clReleaseContext(context));
}

// Coordinates are in pixels, with the centre of pixel i at i + 0.5: reading x = 2.0 blends pixels
// 1 and 2 equally, and x = 2.5 returns pixel 2 alone in that direction. Reads outside the image
// repeat the edge. The caller owns the sampler.
cl_sampler RuntimeEngine::createSampler() {
    const cl_bool normalized_coords = CL_FALSE;
    cl_int status = CL_INVALID_OPERATION;
    cl_sampler res = nullptr;
    OCL_CREATE(res, clCreateSampler(context_, normalized_coords, CL_ADDRESS_CLAMP_TO_EDGE, CL_FILTER_LINEAR, &status));
    OCL_STATUS(status);
    return res;
}

// Returns null for an unknown id. The handle is still owned by the engine, which releases it in
// its destructor.
cl_program RuntimeEngine::findProgram(int32_t id) const {
    auto it = programs_.find(id);
    return it == programs_.end() ? nullptr : it->second;
}

KernelInstance* RuntimeEngine::findKernel(int32_t id) const {
    auto it = kernels_.find(id);
    return it == kernels_.end() ? nullptr : it->second.get();
}

// Takes ownership. Adding under an id already in use destroys the former instance, so pointers
// from findKernel and references returned earlier for that id become invalid.
KernelInstance& RuntimeEngine::addKernel(int32_t id, std::unique_ptr<KernelInstance> kernel) {
    auto& slot = kernels_[id];
    slot = std::move(kernel);
    return *slot;
}

// Depends on the program and device but not on options or driver. Two builds that differ only in
// options get the same file name, and cacheKey tells them apart.
std::string RuntimeEngine::cacheFileName(const std::string& programName) const {
    return programName + std::to_string(device_info_.vendor_id) + device_info_.safe_name;
}

// Joins what a cached binary depends on: options, device, driver, platform and cache version. A
// change in one of them, such as a driver update, yields a different key.
std::string RuntimeEngine::cacheKey(const std::string& programName, const std::string& options) const {
    const DeviceInfo& d = device_info_;
    return programName + options + d.name + d.driver_version + std::to_string((long long)d.device_address_bits) +
           std::to_string((long long)d.vendor_id) + d.vendor + std::to_string((long long)d.device_type) +
           std::to_string((long long)d.opencl_major) + std::to_string((long long)d.opencl_minor) +
           d.platform_version + std::to_string((long long)kernelCacheVersion());
}

// Empties the cache folder when it outgrows the limit, given in units of 1048576 bytes. Returns
// whether caching can be used: false for an unset folder or one that can't be listed, but true
// even if some files could not be deleted. The mutex covers threads of this process only.
bool RuntimeEngine::clearKernelCache(int32_t limit) {
    static std::mutex cacheMutex;
    std::lock_guard<std::mutex> lock(cacheMutex);
    namespace fs = std::filesystem;
    const std::string folder = kernelCacheFolder();
    if (folder.empty()) return false;
    try {
        std::vector<fs::path> files;
        uint64_t total = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(folder))) {
            std::error_code ec;
            // Subfolders are neither counted nor removed. A file whose size can't be read adds
            // nothing to the total but stays on the list for removal.
            if (entry.is_directory(ec)) continue;
            files.push_back(entry.path());
            const auto size = fs::file_size(entry.path(), ec);
            if (!ec) total += size;
        }
        // The division rounds down, so with a limit of 10, a total of 10.9 units counts as 10 and
        // is kept, while 11 triggers clearing. All listed files then go, not just enough to fit.
        if (int64_t(limit) < int64_t(total / 1048576)) {
            std::cout << "Clearing the kernel cache..." << std::endl;
            for (const auto& file : files) {
                std::error_code ec;
                // A file that vanished in the meantime, for example removed by another process, is
                // not reported; the message is for files that are still there.
                if (!fs::remove(file, ec) && ec && fs::exists(file))
                    std::cerr << "Error: Can't remove file " << file.string() << ": " << ec.message() << std::endl;
            }
        }
        return true;
    } catch (const std::exception& e) {
        std::cout << "Got unexpected error while clearing the cache, disabled kernel caching " << e.what()
                  << std::endl;
    } catch (...) {
        std::cout << "Got unexpected error while clearing the cache, disabled kernel caching " << std::endl;
    }
    return false;
}

// Needs a working queue as well as a context, because it writes to the new buffer. The first bytes
// are therefore not zero on return, and callers must not count on cleared contents. The caller
// owns the result and frees it with releaseMemObject.
cl_mem RuntimeEngine::createBuffer(cl_mem_flags flags, size_t size) {
    if (size > device_info_.max_mem_alloc_size)
        throw ocl_bad_alloc("Can't allocate " + std::to_string(size) + " bytes, because max allocation size is " +
                            std::to_string(device_info_.max_mem_alloc_size));
    // OpenCL rejects buffers of zero bytes, so an empty request still yields a valid handle,
    // backed by one byte.
    if (size == 0) size = 1;
    cl_int status = CL_INVALID_OPERATION;
    cl_mem res = nullptr;
    OCL_CREATE(res, clCreateBuffer(context_, flags, size, NULL, &status));
    OCL_STATUS(status);
    // Drivers commit memory lazily; one small write makes a failed allocation show here, not in a kernel.
    try {
        const std::string note = "forcing " + std::to_string(size) + " bytes buffer allocation";
        gpu::CallNote forcing(note.c_str(), __LINE__);
        const uint32_t marker = 239;
        // The write must fit the buffer: sizes 1 to 7 get one byte and larger ones four. It blocks
        // because the marker is a local variable and because the error has to appear before the
        // handle is returned.
        writeBuffer(res, true, 0, size < 8 ? 1 : 4, &marker);
    } catch (...) {
        // The handle has not reached the caller yet, so without this release the buffer would
        // leak.
        releaseMemObject(res);
        throw;
    }
    return res;
}

// In a non-blocking call, the host memory must stay valid and unchanged until the command
// completes. No event is returned, so finish() is the way to wait for it. Empty transfers are
// skipped, since OpenCL versions differ on whether they are an error.
void RuntimeEngine::writeBuffer(cl_mem buffer, bool blocking, size_t offset, size_t cb, const void* ptr) {
    if (cb == 0) return;
    const cl_bool blocking_write = blocking ? CL_TRUE : CL_FALSE;
    OCL_CHECKED(clEnqueueWriteBuffer(queue(), buffer, blocking_write, offset, cb, ptr, 0, NULL, NULL));
}

// After a non-blocking call the host memory holds the data only once the queue has got that far,
// for instance after finish().
void RuntimeEngine::readBuffer(cl_mem buffer, bool blocking, size_t offset, size_t cb, void* ptr) {
    if (cb == 0) return;
    const cl_bool blocking_read = blocking ? CL_TRUE : CL_FALSE;
    OCL_CHECKED(clEnqueueReadBuffer(queue(), buffer, blocking_read, offset, cb, ptr, 0, NULL, NULL));
}

// The first element of origins and region is in bytes, the second in rows and the third in slices:
// 4 rows of 16 bytes are {16, 4, 1}. A flat region therefore needs 1, not 0, as its third element,
// or the call returns without copying.
void RuntimeEngine::writeBufferRect(cl_mem buffer, bool blocking, const size_t buffer_origin[3],
                                    const size_t host_origin[3], const size_t region[3], size_t buffer_row_pitch,
                                    size_t buffer_slice_pitch, size_t host_row_pitch, size_t host_slice_pitch,
                                    const void* ptr) {
    if (region[0] == 0 || region[1] == 0 || region[2] == 0) return;
    const cl_bool blocking_write = blocking ? CL_TRUE : CL_FALSE;
    OCL_CHECKED(clEnqueueWriteBufferRect(queue(), buffer, blocking_write, buffer_origin, host_origin, region, buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, 0, NULL, NULL));
}

// Uses the same units as writeBufferRect. A non-blocking read leaves the host memory incomplete
// until the queue has run it.
void RuntimeEngine::readBufferRect(cl_mem buffer, bool blocking, const size_t buffer_origin[3],
                                   const size_t host_origin[3], const size_t region[3], size_t buffer_row_pitch,
                                   size_t buffer_slice_pitch, size_t host_row_pitch, size_t host_slice_pitch,
                                   void* ptr) {
    if (region[0] == 0 || region[1] == 0 || region[2] == 0) return;
    const cl_bool blocking_write = blocking ? CL_TRUE : CL_FALSE;
    OCL_CHECKED(clEnqueueReadBufferRect(queue(), buffer, blocking_write, buffer_origin, host_origin, region, buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, 0, NULL, NULL));
}

void RuntimeEngine::copyBuffer(cl_mem src_buffer, cl_mem dst_buffer, size_t src_offset, size_t dst_offset,
                               size_t cb) {
    if (cb == 0) return;
    OCL_CHECKED(clEnqueueCopyBuffer(queue(), src_buffer, dst_buffer, src_offset, dst_offset, cb, 0, NULL, NULL));
    // Makes the copy complete on return, unlike fillBuffer, which only enqueues. It also waits for
    // everything enqueued earlier.
    finish();
}

// The offset and byte count must be multiples of the pattern size: a 4-byte pattern can fill 12
// bytes but not 10. OpenCL copies the pattern during the call, so the caller may reuse it at once.
void RuntimeEngine::fillBuffer(cl_mem buffer, const void* pattern, size_t pattern_size, size_t offset, size_t cb) {
    if (cb == 0) return;
    OCL_CHECKED(clEnqueueFillBuffer(queue(), buffer, pattern, pattern_size, offset, cb, 0, NULL, NULL));
}

// Lack of image support and excess size throw ocl_bad_alloc, so callers can tell them from an
// unsupported channel count or type. The caller owns the returned image.
cl_mem RuntimeEngine::createImage2D(size_t width, size_t height, size_t channels, DataType type) {
    if (!device_info_.image_support)
        throw ocl_bad_alloc("Can't allocate 2D image, because of a lack of CL_DEVICE_IMAGE_SUPPORT");
    if (width > device_info_.image2d_max_width || height > device_info_.image2d_max_height)
        throw ocl_bad_alloc("Can't allocate " + std::to_string(width) + "x" + std::to_string(height) +
                            " 2D image, because max image size on this device: " +
                            std::to_string(device_info_.image2d_max_width) + "x" +
                            std::to_string(device_info_.image2d_max_height));
    static const cl_channel_order orders[] = {CL_R, CL_RG, CL_RGB, CL_RGBA};
    if (channels < 1 || channels > 4)
        throw ocl_exception("OpenCLEngine::createImage2D(): " + std::to_string(channels) + " channels not supported!");
    // The range check above keeps the index valid: 1 channel picks CL_R and 4 pick CL_RGBA.
    cl_image_format format{orders[channels - 1], 0};
    // Integer types map to normalised formats, so kernels read them as floats: a DT_UINT8 value of
    // 255 arrives as 1.0. OpenCL has no such format for 32-bit integers, hence the two explicit
    // throws.
    switch (type) {
        case DT_INT8: format.image_channel_data_type = CL_SNORM_INT8; break;
        case DT_UINT8: format.image_channel_data_type = CL_UNORM_INT8; break;
        case DT_INT16: format.image_channel_data_type = CL_SNORM_INT16; break;
        case DT_UINT16: format.image_channel_data_type = CL_UNORM_INT16; break;
        case DT_FLOAT16: format.image_channel_data_type = CL_HALF_FLOAT; break;
        case DT_FLOAT32: format.image_channel_data_type = CL_FLOAT; break;
        case DT_INT32: throw std::runtime_error("OpenCLEngine::createImage2D(): DataType32i not supported!");
        case DT_UINT32: throw std::runtime_error("OpenCLEngine::createImage2D(): DataType32u not supported!");
        default: throwUnsupportedDataType(type);
    }
    cl_image_desc image_desc{};
    image_desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    image_desc.image_width = width;
    image_desc.image_height = height;
    const cl_mem_flags flags = CL_MEM_READ_WRITE;
    cl_int status = CL_INVALID_OPERATION;
    cl_mem res = nullptr;
    OCL_CREATE(res, clCreateImage(context_, flags, &format, &image_desc, NULL, &status));
    // Whether the device accepts this channel and type pair is left to clCreateImage, so the label
    // puts the pair into the error text.
    const std::string label = "Image type " + std::to_string(channels) + "x" + DataTypeInfo(type).name + ": status";
    traceCall(label.c_str());
    checkStatus(status, __LINE__, label + ": ");
    return res;
}

// Reads from the top left corner and always blocks, so the host memory is filled on return. A row
// pitch of 0 means tightly packed rows.
void RuntimeEngine::readImage(cl_mem image, size_t width, size_t height, size_t row_pitch, void* ptr) {
    if (width == 0 || height == 0) return;
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {width, height, 1};
    OCL_CHECKED(clEnqueueReadImage(queue(), image, CL_TRUE, origin, region, row_pitch, 0, ptr, 0, NULL, NULL));
}

// The buffer rows must be tightly packed, as no pitch can be given. With async set, the copy is
// only enqueued; later commands on this queue still see its result, but the host must call
// finish() before relying on it.
void RuntimeEngine::copyBufferToImage(cl_mem src_buffer, cl_mem dst_image, size_t width, size_t height,
                                      size_t src_offset, size_t x, size_t y, bool async) {
    const size_t dst_origin[3] = {x, y, 0};
    const size_t region[3] = {width, height, 1};
    OCL_CHECKED(clEnqueueCopyBufferToImage(queue(), src_buffer, dst_image, src_offset, dst_origin, region, 0, NULL, NULL));
    if (!async) finish();
}

void RuntimeEngine::releaseMemObject(cl_mem memobj) {
    if (!memobj) return;
    OCL_CHECKED(clReleaseMemObject(memobj));
}

void RuntimeEngine::finish() { OCL_CHECKED(clFinish(queue())); }

// The reference carries no ownership, so it must not outlive the engine held by the current
// context. A context of another backend, or an OpenCL engine of another class, ends in the failure
// call.
RuntimeEngine& currentEngine() {
    const gpu::Context context = gpu::Context::current();
    if (context.backend() == gpu::Backend::OpenCL) {
        if (auto* engine = dynamic_cast<RuntimeEngine*>(context.openclEngine().get())) return *engine;
    }
    gpu::throwFailure("ocl_engine", __LINE__, "Can not link with OpenCL kernel");
}

namespace {

class RuntimeInterface : public gpu::OpenCLInterface {
public:
    // Appends to rows and leaves them untouched when it returns false, which happens if the
    // library or the platform list is unavailable. A platform or device that fails its queries is
    // skipped, so one bad driver does not hide the others. No platforms at all is still a success.
    bool listDevices(std::vector<DeviceDescription>& rows, bool silent) override {
        if (!loadOpenCL()) {
            if (!silent) std::cerr << "Can't load OpenCL library" << std::endl;
            return false;
        }
        cl_uint count = 0;
        if (cl::clGetPlatformIDs(0, nullptr, &count) != 0) return false;
        std::vector<cl_platform_id> platforms(count);
        if (count && cl::clGetPlatformIDs(count, platforms.data(), nullptr) != 0) return false;
        std::vector<DeviceDescription> found;
        for (cl_platform_id platform : platforms) {
            cl_uint n = 0;
            if (cl::clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &n) != 0 || n == 0) continue;
            std::vector<cl_device_id> devices(n);
            if (cl::clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, n, devices.data(), nullptr) != 0) continue;
            for (cl_device_id device : devices) {
                DeviceInfo info;
                try {
                    info.query(device);
                } catch (const std::exception&) {
                    continue;
                }
                DeviceDescription row;
                row.device = device;
                row.platform = platform;
                row.vendorId = info.vendor_id;
                row.type = info.device_type;
                row.name = info.name;
                row.fullName = info.name;
                row.vendor = info.vendor;
                row.version = std::to_string(info.opencl_major) + "." + std::to_string(info.opencl_minor);
                row.driverVersion = info.driver_version;
                row.computeUnits = uint32_t(info.max_compute_units);
                row.globalMemSize = info.global_mem_size;
                row.maxWorkGroupSize = info.max_workgroup_size;
                // Reflects only what the driver lists. An engine may still drop SPIR on this
                // device after its trial build.
                row.spirSupported = info.extensions.count("cl_khr_spir") > 0;
                // This value and the clock below start at defaults and their query status is
                // ignored, so a device that can't answer is still listed, with false and 0.
                cl_bool unified = CL_FALSE;
                cl::clGetDeviceInfo(device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof(unified), &unified, nullptr);
                row.unifiedMemory = unified == CL_TRUE;
                cl_uint clock = 0;
                cl::clGetDeviceInfo(device, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof(clock), &clock, nullptr);
                row.maxClockFrequency = clock;
                found.push_back(row);
            }
        }
        // Only the new rows are sorted, and devices with equal names keep the order in which the
        // platforms reported them.
        std::stable_sort(found.begin(), found.end(),
                         [](const DeviceDescription& a, const DeviceDescription& b) { return a.name < b.name; });
        rows.insert(rows.end(), found.begin(), found.end());
        return true;
    }

    bool announceDevice(cl_device_id device) override {
        DeviceInfo info;
        try {
            info.query(device);
        } catch (const std::exception&) {
            return false;
        }
        info.print(info.hasAmdDeviceAttributeQuery() ? info.freeMemory() : ~uint64_t(0));
        return true;
    }

    // The new engine has no device yet; init or initForDevice must be called before it is used.
    std::shared_ptr<OpenCLEngine> createEngine() override { return std::make_shared<RuntimeEngine>(); }

    // Returns the raw status instead of throwing, unlike the engine's method of the same name, and
    // leaves null handling to OpenCL.
    cl_int releaseMemObject(cl_mem object) override { return cl::clReleaseMemObject(object); }
    std::string errorName(cl_int status) override { return ocl::errorName(status); }
    bool debugMode() override { return gpu_debug_mode.load(); }
};

}  // namespace

void useOpenCLRuntime() { gpu::setOpenCLInterface(std::make_shared<RuntimeInterface>()); }

}  // namespace ocl
