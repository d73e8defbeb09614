/*
 * Takes a named kernel to a launch on the device: picks a form of its program that the device
 * accepts, builds or reloads it, makes the kernel object, sets the arguments and enqueues the
 * range. Launches go through Kernel::get, which looks in the engine's maps first and calls
 * obtainProgram only for a program the engine does not hold yet. Built binaries stay in a
 * process-wide map and, where the engine's cache is on, in checksummed files. Builds run one at a
 * time under a single lock. Programs and kernels can be constructed before main, so the shared
 * registries are function-local statics.
 */
#include "gpu/ocl_program.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "gpu/gpu_errors.h"
#include "gpu/ocl_engine.h"
#include "gpu/ocl_settings.h"
#include "gpu/program_blob.h"

#include <zlib.h>

namespace ocl {
namespace {

// Constant-initialised, so both counters are ready before a constructor running at start-up in
// another file draws an id. The ids key the engines' program and kernel maps, and program ids also
// key the stored binaries.
std::atomic<int32_t> nextProgramId{0};
std::atomic<int32_t> nextKernelId{0};

// Held by obtainProgram for the whole of a build. binaryMutex() is taken inside it, so code
// holding that one must not ask for this one.
std::mutex& buildMutex() {
    static std::mutex m;
    return m;
}

using DeviceKey = std::pair<uintptr_t, uintptr_t>;
// Guards binaries() for the length of one lookup or one store.
std::mutex& binaryMutex() {
    static std::mutex m;
    return m;
}
// Leads from program id, then platform and device handles, to the binary the driver gave back. It
// belongs to the process, not to an engine, so a second engine on the same device can reload a
// binary instead of compiling again.
std::map<int32_t, std::map<DeviceKey, std::vector<unsigned char>>>& binaries() {
    static std::map<int32_t, std::map<DeviceKey, std::vector<unsigned char>>> b;
    return b;
}

// Function-local, like the map it guards, because a Program constructor may run at start-up before
// an ordinary global of this file has been constructed.
std::mutex& namesMutex() {
    static std::mutex m;
    return m;
}
// Holds bare pointers and entries are not removed, so a registered Program must live as long as
// lookups go on.
std::map<std::string, const Program*>& programsByName() {
    static std::map<std::string, const Program*> m;
    return m;
}

// True when the first version is newer than the second; the minor number counts only if the majors
// are equal. 2.0 is above 1.2, while 1.2 is above neither 1.2 nor 2.0.
bool versionAbove(int32_t major, int32_t minor, int32_t deviceMajor, int32_t deviceMinor) {
    return major > deviceMajor || (major == deviceMajor && minor > deviceMinor);
}

}  // namespace

// Keeps the pointer without copying, so the bytes must outlive the variant.
ProgramVariant::ProgramVariant(const unsigned char* data_, uint64_t size_, uint64_t bits, int32_t major_,
                               int32_t minor_)
    : data(data_), size(size_), address_bits(bits), major(major_), minor(minor_) {}

// Registers itself by name while it is constructed. emplace keeps an existing entry, so a second
// program of the same name gets its own id, but findProgram still returns the first. The key is
// read from the member, since the parameter has been moved from by then.
Program::Program(std::string name_, std::vector<const ProgramVariant*> variants_)
    : id(nextProgramId++), variants(std::move(variants_)), name(std::move(name_)) {
    std::lock_guard<std::mutex> lock(namesMutex());
    programsByName().emplace(name, this);
}

// Gives null for a name that no Program has registered.
const Program* findProgram(const std::string& name) {
    std::lock_guard<std::mutex> lock(namesMutex());
    auto it = programsByName().find(name);
    return it == programsByName().end() ? nullptr : it->second;
}

// Tries a source file from the configured folder, then the program's variants in list order, and
// returns the first that fits. List order is therefore preference: a source variant placed early
// hides the binary forms after it. Throws when nothing fits.
const ProgramVariant* Program::selectVariant(const Program& program, RuntimeEngine& engine) {
    const Settings s = settings();
    const DeviceInfo& info = engine.deviceInfo();
    // The override is optional. A missing file is reported, an empty one is passed over silently,
    // and both lead on to the program's own variants.
    if (!s.program_path.empty()) {
        const std::string path = s.program_path + "/" + program.name + ".cl";
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        if (!in || in.bad()) {
            std::cerr << "OpenCL program not found: " << path << std::endl;
        } else if (!text.str().empty()) {
            std::cerr << "Loaded OpenCL program: " << path << std::endl;
            // Kept for the life of the process, like the embedded forms the variant stands in for.
            auto* kept = new std::string(text.str());
            return new ProgramVariant(reinterpret_cast<const unsigned char*>(kept->data()), kept->size(), 0,
                                      info.opencl_major, info.opencl_minor);
        }
    }
    for (const ProgramVariant* v : program.variants) {
        // A variant that needs a newer OpenCL than the device offers is skipped: one marked 2.0 is
        // out on a 1.2 device, one marked 1.2 stays in on a 2.0 device.
        if (versionAbove(v->major, v->minor, info.opencl_major, info.opencl_minor)) continue;
        if (v->isSource()) return v;
        // Source has been returned above without this test, as the driver compiles it for the
        // device's own pointer size. SPIR and SPIR-V modules are fixed to one address width.
        if (v->address_bits != info.device_address_bits) continue;
        if (v->isSpir()) {
            if (s.enable_spir && info.extensions.count("cl_khr_spir")) return v;
            continue;
        }
        if (!s.enable_spirv) continue;
        // Above 2.0 means 2.1 and later, where creating programs from IL is a core call. There the
        // device's IL version text alone decides, and a text without "SPIR-V" drops the variant
        // with no look at the extension. Other devices need cl_khr_il_program.
        if (versionAbove(info.opencl_major, info.opencl_minor, 2, 0) && hasCreateProgramWithIL()) {
            size_t il_version_size = 0;
            OCL_CHECKED(clGetDeviceInfo(engine.device(), CL_DEVICE_IL_VERSION, 0, NULL, &il_version_size));
            // The extra zero byte keeps the text terminated for strstr.
            std::vector<char> il_version(il_version_size + 1, 0);
            OCL_CHECKED(clGetDeviceInfo(engine.device(), CL_DEVICE_IL_VERSION, il_version_size, il_version.data(), NULL));
            if (std::strstr(il_version.data(), "SPIR-V")) return v;
            continue;
        }
        if (info.extensions.count("cl_khr_il_program")) return v;
    }
    throw ocl_exception("No OpenCL/SPIR version for " + std::to_string(info.device_address_bits) +
                        "-bit device with OpenCL " + std::to_string(info.opencl_major) + "." +
                        std::to_string(info.opencl_minor));
}

// Records the program, an id and a name and touches no device, so a Kernel can be made before any
// context exists.
Kernel::Kernel(const Program* program_, const char* name_) : program(program_), id(nextId()), name(name_) {}
Kernel::Kernel(const Program* program_, const std::string& name_) : program(program_), id(nextId()), name(name_) {}
int32_t Kernel::nextId() { return nextKernelId++; }

// The pointer is used after the lock is released. Map nodes stay in place when others are added,
// but a later store for the same key rewrites the vector, so obtainProgram reads it while holding
// the build lock.
const std::vector<unsigned char>* findCachedBinary(int32_t programId, cl_platform_id platform, cl_device_id device) {
    std::lock_guard<std::mutex> lock(binaryMutex());
    auto& all = binaries();
    auto p = all.find(programId);
    if (p == all.end()) return nullptr;
    auto d = p->second.find({reinterpret_cast<uintptr_t>(platform), reinterpret_cast<uintptr_t>(device)});
    return d == p->second.end() ? nullptr : &d->second;
}

// Replaces an earlier binary of the same program on the same platform and device.
void storeCachedBinary(int32_t programId, cl_platform_id platform, cl_device_id device,
                       const std::vector<unsigned char>& bytes) {
    std::lock_guard<std::mutex> lock(binaryMutex());
    binaries()[programId][{reinterpret_cast<uintptr_t>(platform), reinterpret_cast<uintptr_t>(device)}] = bytes;
}

// Meant for a program with exactly one device, as it has room for one size and one pointer.
// CL_PROGRAM_BINARIES expects an array of destination pointers, hence the address of data; a null
// entry, used for size 0, tells the driver to copy nothing.
std::vector<unsigned char> programBinary(cl_program program) {
    size_t binaries_size = 0;
    OCL_CHECKED(clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size_t), &binaries_size, NULL));
    std::vector<unsigned char> binary(binaries_size, 0);
    unsigned char* data = binaries_size ? binary.data() : nullptr;
    OCL_CHECKED(clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(unsigned char *), &data, NULL));
    return binary;
}

// Asks for the size first and the content second, for the device list and for each log.
void printBuildLog(cl_program program) {
    size_t device_count = 0;
    OCL_CHECKED(clGetProgramInfo(program, CL_PROGRAM_DEVICES, 0, NULL, &device_count));
    // The first query answers in bytes: 16 bytes of 8-byte handles make two devices. From the next
    // line on, device_count holds the number of devices instead.
    std::vector<cl_device_id> devices(device_count / sizeof(cl_device_id), nullptr);
    device_count = devices.size();
    OCL_CHECKED(clGetProgramInfo(program, CL_PROGRAM_DEVICES, device_count * sizeof(cl_device_id), devices.data(), NULL));
    for (size_t k = 0; k < devices.size(); ++k) {
        std::cout << "Device " << (k + 1) << std::endl;
        size_t log_size = 0;
        OCL_CHECKED(clGetProgramBuildInfo(program, devices[k], CL_PROGRAM_BUILD_LOG, 0, NULL, &log_size));
        if (log_size == 0) {
            std::cout << "\tProgram build log is clear" << std::endl;
            continue;
        }
        std::cout << "\tProgram build log:" << std::endl;
        std::vector<char> log(log_size + 1, 0);
        OCL_CHECKED(clGetProgramBuildInfo(program, devices[k], CL_PROGRAM_BUILD_LOG, log_size, log.data(), NULL));
        log[log_size] = 0;
        std::cout << log.data() << std::endl << std::endl;
    }
}

namespace {

// zlib takes the length as an unsigned int, so large data goes through in steps of at most 2^30
// bytes with the running value carried along. 2.5 GiB takes two full steps and one of 2^29. Empty
// data returns the start value.
uint32_t binaryChecksum(const unsigned char* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t done = 0; done < size;) {
        const uInt step = uInt(std::min<size_t>(size - done, 1u << 30));
        crc = crc32(crc, data + done, step);
        done += step;
    }
    return uint32_t(crc);
}

}  // namespace

// The file holds a 4-byte key length, the key, the binary, an 8-byte binary size and a 4-byte
// checksum, with numbers in the machine's byte order. A missing, foreign or damaged file is a miss
// that returns false instead of throwing, and out changes only on success.
bool readCachedProgram(const std::string& path, const std::string& key, std::vector<unsigned char>& out) {
    try {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        if (!in) return false;
        uint32_t length = 0;
        if (!in.read(reinterpret_cast<char*>(&length), sizeof(length))) return false;
        // The length is compared before it sizes an allocation, so a damaged file cannot ask for
        // gigabytes.
        if (length != key.size() || length == 0) return false;
        std::string stored(length, '\0');
        if (!in.read(stored.data(), length) || stored != key) return false;
        std::vector<unsigned char> rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint64_t count = 0;
        uint32_t crc = 0;
        // With 12 bytes or fewer left there is no binary in front of the trailer, as in a dump
        // that holds the key alone.
        if (rest.size() <= sizeof(count) + sizeof(crc)) return false;
        // If 1012 bytes are left, the binary is 1000 long, the count starts at byte 1000 and the
        // checksum at 1008. memcpy is used because those positions need not be aligned for the
        // number types.
        const size_t size = rest.size() - sizeof(count) - sizeof(crc);
        std::memcpy(&count, rest.data() + size, sizeof(count));
        std::memcpy(&crc, rest.data() + size + sizeof(count), sizeof(crc));
        // The count catches a file that was cut short or has grown; the checksum catches altered
        // bytes.
        if (count != size || crc != binaryChecksum(rest.data(), size)) return false;
        rest.resize(size);
        out = std::move(rest);
        return true;
    } catch (const std::exception& e) {
        std::cout << "Got unexpected error while reading a kernel " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Got unexpected error while reading a kernel " << std::endl;
    }
    return false;
}

// Writes the layout that readCachedProgram expects, so a change to one needs the same change in
// the other. Failure is printed and returned as false, so a full disk or a read-only folder does
// not stop a launch.
bool writeCachedProgram(const std::string& path, const std::string& key, const std::vector<unsigned char>& binary) {
    try {
        // One temporary name per process: engines of two processes may store the same program at once.
        const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
        {
            std::ofstream out(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("Can't open file " + temporary);
            const uint32_t length = uint32_t(key.size());
            out.write(reinterpret_cast<const char*>(&length), sizeof(length));
            out.write(key.data(), std::streamsize(key.size()));
            out.write(reinterpret_cast<const char*>(binary.data()), std::streamsize(binary.size()));
            const uint64_t count = binary.size();
            const uint32_t crc = binaryChecksum(binary.data(), binary.size());
            out.write(reinterpret_cast<const char*>(&count), sizeof(count));
            out.write(reinterpret_cast<const char*>(&crc), sizeof(crc));
            // Closing flushes what is still buffered, and the stream remembers earlier write
            // errors, so the one test after it covers all the writes above. It has to pass before
            // the file gets its final name.
            out.close();
            if (!out) throw std::runtime_error("Can't close file");
        }
        // On POSIX a rename within one folder replaces the target in one step, so a reader sees
        // either the old file or a complete new one.
        std::filesystem::rename(std::filesystem::path(temporary), std::filesystem::path(path));
        return true;
    } catch (const std::exception& e) {
        std::cout << "Got unexpected error while writing a kernel " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Got unexpected error while writing a kernel " << std::endl;
    }
    return false;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return s < 0 ? 0 : s;
}

// Tries the binary in memory, then the cache file if the engine allows it, then the chosen
// variant, and hands the result to the engine. A thread of another engine that waited here for the
// same program and device then finds the binary the first one stored.
cl_program obtainProgram(const Program& source, RuntimeEngine& engine) {
    std::lock_guard<std::mutex> lock(buildMutex());
    const Settings s = settings();
    // Chosen before any binary is looked up, so a device that no variant fits throws even when a
    // binary is stored.
    const ProgramVariant* variant = Program::selectVariant(source, engine);
    cl_device_id device = engine.device();
    const std::string options = engine.compileOptions();
    const std::string cachePath = kernelCacheFolder() + engine.cacheFileName(source.name);
    const std::string key = engine.cacheKey(source.name, options);

    std::vector<unsigned char> binary;
    bool haveBinary = false;
    if (const auto* stored = findCachedBinary(source.id, engine.platform(), device)) {
        // Copied, because the store after the build overwrites this same map entry.
        binary = *stored;
        haveBinary = true;
    } else if (engine.kernelCacheEnabled()) {
        haveBinary = readCachedProgram(cachePath, key, binary);
    }

    cl_program program = nullptr;
    std::string buildOptions;
    bool loaded = false;
    auto started = std::chrono::steady_clock::now();
    if (haveBinary) {
        const size_t kernel_sizes[1] = {binary.size()};
        const unsigned char* kernel_ptrs[1] = {binary.data()};
        // Both start as errors, so a status the driver leaves unwritten does not pass for success.
        cl_int binary_status = CL_INVALID_OPERATION, ciErrNum = CL_INVALID_OPERATION;
        try {
            OCL_CREATE(program, clCreateProgramWithBinary(engine.context(), 1, &device, &kernel_sizes[0], &kernel_ptrs[0], &binary_status, &ciErrNum));
            OCL_STATUS(binary_status);
            OCL_STATUS(ciErrNum);
            loaded = true;
            started = std::chrono::steady_clock::now();
            std::cout << "Loading kernels for " << engine.deviceInfo().name << "... " << std::endl;
            if (!options.empty()) buildOptions = " " + options;
        } catch (const gpu::gpu_exception&) {
            // A binary the driver refuses, for example after a driver update, is not fatal. The
            // program is released if it was created, loaded stays false, and the variant is built
            // instead.
            if (program) cl::clReleaseProgram(program);
            program = nullptr;
        }
    }
    if (!loaded) {
        const std::string data = gpu::unpackProgram(variant->data, variant->size);
        const char* kind = "OpenCL";
        cl_int ciErrNum = CL_INVALID_OPERATION;
        if (variant->isSource()) {
            const char* kernel_ptrs[1] = {data.c_str()};
            const size_t kernel_sizes[1] = {data.size()};
            OCL_CREATE(program, clCreateProgramWithSource(engine.context(), 1, &kernel_ptrs[0], &kernel_sizes[0], &ciErrNum));
            OCL_STATUS(ciErrNum);
        } else if (variant->isSpir()) {
            kind = "SPIR";
            if (!engine.deviceInfo().extensions.count("cl_khr_spir")) throw ocl_exception("Device does not support SPIR");
            const size_t kernel_sizes[1] = {data.size()};
            const unsigned char* kernel_ptrs[1] = {reinterpret_cast<const unsigned char*>(data.data())};
            cl_int binary_status = CL_INVALID_OPERATION;
            OCL_CREATE(program, clCreateProgramWithBinary(engine.context(), 1, &device, &kernel_sizes[0], &kernel_ptrs[0], &binary_status, &ciErrNum));
            OCL_STATUS(binary_status);
            OCL_STATUS(ciErrNum);
            // Tells the driver that the binary is SPIR 1.2 and not native device code.
            buildOptions = "-x spir -spir-std=1.2";
        } else {
            kind = "SPIR-V";
            // selectVariant can accept SPIR-V on the strength of the extension alone, so the entry
            // point is tested again before it is called.
            if (!hasCreateProgramWithIL())
                throw ocl_exception("No way to create an OpenCL program from SPIR-V on this device");
            OCL_CREATE(program, clCreateProgramWithIL(engine.context(), data.c_str(), data.size(), &ciErrNum));
            OCL_STATUS(ciErrNum);
        }
        started = std::chrono::steady_clock::now();
        std::cout << "Building " << kind << " kernels for " << engine.deviceInfo().name << "... " << std::endl;
        if (!options.empty()) {
            std::cout << "Using additional OpenCL compile options: '" << options << "'" << std::endl;
            buildOptions += " " + options;
        }
    }
    // OpenCL requires this call for programs made from binaries too, before kernels can be created
    // from them. The status is kept instead of being raised at once, so the log, the dump and the
    // release below still happen.
    cl_int ciErrNum = OCL_TRACED(clBuildProgram(program, 0, NULL, buildOptions.c_str(), NULL, NULL));
    if (ciErrNum == 0) {
        std::cout << (loaded ? "Kernel loaded in " : "Kernels compilation done in ") << secondsSince(started)
                  << " seconds" << std::endl;
        // Read back after a successful build, whether compiled or loaded, so the copy in memory
        // belongs to the newest program.
        storeCachedBinary(source.id, engine.platform(), device, programBinary(program));
    }
    if (ciErrNum != 0 || s.show_compile_log) {
        printBuildLog(program);
        if (ciErrNum != 0 && engine.kernelCacheEnabled()) {
            std::vector<unsigned char> failed;
            try {
                failed = programBinary(program);
            } catch (const gpu::gpu_exception&) {
                // A program that failed to build may have no binary; the dump then holds the key alone.
            }
            // The suffix keeps the dump apart from the real cache file, so the lookup above does
            // not pick it up.
            writeCachedProgram(cachePath + "_FAILED", key, failed);
            std::cout << "Failed to compile binary dumped to " << cachePath << "_FAILED" << std::endl;
        }
        if (ciErrNum != 0) OCL_CHECKED(clReleaseProgram(program));
    }
    // Only a fresh build is written to disk; a program that came from a stored binary leaves the
    // file alone.
    if (ciErrNum == 0 && engine.kernelCacheEnabled() && !loaded) {
        if (const auto* stored = findCachedBinary(source.id, engine.platform(), device))
            writeCachedProgram(cachePath, key, *stored);
    }
    // Reports a failed build only after the clean-up. Beyond this line the build has succeeded,
    // and the engine's map lets later kernels of the same program skip this function.
    OCL_STATUS(ciErrNum);
    engine.addProgram(source.id, program);
    return program;
}

}  // namespace

// Looks for the kernel object, then for the program, and creates what is missing, so the first
// launch on an engine pays for the build. A null engine means the one of the thread's current
// context. The returned instance belongs to the engine.
KernelInstance& Kernel::get(const Kernel& kernel, RuntimeEngine* engine) {
    RuntimeEngine& e = engine ? *engine : currentEngine();
    if (KernelInstance* found = e.findKernel(kernel.id)) return *found;
    cl_program program = e.findProgram(kernel.program->id);
    if (!program) program = obtainProgram(*kernel.program, e);
    auto instance = std::make_unique<KernelInstance>();
    instance->name = kernel.name;
    cl_int status = CL_INVALID_OPERATION;
    instance->kernel_ = cl::clCreateKernel(program, kernel.name.c_str(), &status);
    if (!instance->kernel_ || status != 0)
        throw std::runtime_error("clCreateKernel " + kernel.name + " failed: " + errorName(status));
    size_t workGroupSize = 0;
    // This limit depends on both kernel and device and can be lower than the device's own maximum.
    // It is kept with the instance for checkLaunchSizes.
    status = cl::clGetKernelWorkGroupInfo(instance->kernel_, e.device(), CL_KERNEL_WORK_GROUP_SIZE, sizeof(size_t),
                                          &workGroupSize, nullptr);
    if (status != 0) throw std::runtime_error("clGetKernelWorkGroupInfo failed: " + errorName(status));
    instance->work_group_size = workGroupSize;
    return e.addKernel(kernel.id, std::move(instance));
}

// Passes the bare cl_mem, which carries no view offset, so a shifted view is refused instead of
// being read from the start. valuePtr points at this object's own storage, so the object must stay
// alive until setArguments has run.
KernelArg::KernelArg(const gpu::shared_device_buffer& buffer) : empty(false), size(sizeof(cl_mem)) {
    storage = buffer.clmem();
    if (buffer.cloffset() != 0) throw gpu::gpu_exception("Offset is not zero, but ignored");
    valuePtr = &storage;
}

namespace {

// The place in the list is the kernel's parameter index. A null or empty entry keeps its place but
// is skipped, leaving that parameter as the kernel object last had it.
void setArguments(cl_kernel kernel_, const std::vector<const KernelArg*>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const KernelArg* arg = args[i];
        if (!arg || arg->empty) continue;
        const cl_uint index = cl_uint(i);
        OCL_CHECKED(clSetKernelArg(kernel_, index, arg->size, arg->valuePtr));
    }
}

// Sizes the device or the kernel cannot take are refused here, with the figure at fault, rather than by
// the driver's bare status.
void checkLaunchSizes(RuntimeEngine& engine, const KernelInstance& instance, const size_t* global,
                      const size_t* local) {
    const DeviceInfo& info = engine.deviceInfo();
    // Without a local size the driver picks the groups, so there is nothing to compare.
    if (local) {
        uint64_t product = 1;
        for (int i = 0; i < 3; ++i) {
            if (local[i] > info.max_work_item_sizes[size_t(i)])
                throw ocl_exception("Wrong work_size[" + std::to_string(i) + "] value: " + std::to_string(local[i]));
            product *= local[i];
        }
        // A local size of 32 x 8 x 1 makes 256 items. That passes a device limit of 256, yet is
        // refused below for a kernel limited to 128.
        if (product > info.max_workgroup_size)
            throw ocl_exception("Too big workgroup size: " + std::to_string(product));
        if (product > instance.work_group_size)
            throw ocl_exception("Too big workgroup size for this kernel: " + std::to_string(product));
    }
    const uint64_t bits = info.device_address_bits;
    for (int i = 0; i < 3; ++i) {
        if (global[i] == 0) {
            std::cerr << "Global work size is zero" << std::endl;
            throw ocl_exception("Global work_size[" + std::to_string(i) + "] value is zero");
        }
        // With 32 address bits the largest accepted size is 4294967295. The shift is defined only
        // below 64, and a 64-bit device can address any size_t, so the test covers 1 to 63 bits.
        if (bits >= 1 && bits <= 63 && uint64_t(global[i]) > (uint64_t(1) << bits) - 1)
            throw ocl_exception("Global work_size[" + std::to_string(i) +
                                "] value is too big for this device address bits: " + std::to_string(global[i]) +
                                ", while device has " + std::to_string(bits) + " address bits");
    }
}

// The range is passed with three dimensions, so an unused one must be 1; a 0 is refused by the
// check.
void enqueue(RuntimeEngine& engine, const KernelInstance& instance, const size_t* offset, const size_t* global,
             const size_t* local) {
    checkLaunchSizes(engine, instance, global, local);
    cl_kernel kernel_ = instance.kernel_;
    OCL_CHECKED(clEnqueueNDRangeKernel(engine.queue(), kernel_, 3, offset, global, local, 0, NULL, NULL));
}

// One launch over the whole range.
void enqueueWhole(RuntimeEngine& engine, const Kernel& kernel, const gpu::WorkSize& size,
                  const std::vector<const KernelArg*>& args) {
    KernelInstance& instance = Kernel::get(kernel, &engine);
    setArguments(instance.kernel_, args);
    const size_t global[3] = {size.globalSize64[0], size.globalSize64[1], size.globalSize64[2]};
    const size_t local[3] = {size.localSize64[0], size.localSize64[1], size.localSize64[2]};
    enqueue(engine, instance, nullptr, global, local);
}

}  // namespace

// Blocks until the launch has finished, through launchKernelOn.
void launchKernel(const Kernel& kernel, const gpu::WorkSize& size, const std::vector<const KernelArg*>& args) {
    launchKernelOn(currentEngine(), kernel, size, args);
}

void launchKernelAsync(const Kernel& kernel, const gpu::WorkSize& size, const std::vector<const KernelArg*>& args) {
    RuntimeEngine& engine = currentEngine();
    enqueueWhole(engine, kernel, size, args);
    // Flushing submits the launch without waiting for it. It may still be running on return, so
    // the host has to wait for the queue before relying on the results.
    OCL_CHECKED(clFlush(engine.queue()));
}

// For an engine the caller names instead of the thread's current one. It waits after enqueueing,
// so the results are ready on return.
void launchKernelOn(RuntimeEngine& engine, const Kernel& kernel, const gpu::WorkSize& size,
                    const std::vector<const KernelArg*>& args) {
    enqueueWhole(engine, kernel, size, args);
    engine.finish();
}

// Cuts a range into chunks of at most a million work items, first along x, then y, then z, moving
// on only while the count is too high. Chunks consist of whole groups and a single group is not
// split, so very large groups can still exceed the limit. Local sizes must be at least 1; a global
// size of 0 gives no chunks.
std::vector<LaunchChunk> tileLaunch(const std::array<size_t, 3>& g, const std::array<size_t, 3>& l) {
    constexpr size_t limit = 1000000;
    const auto roundUp = [](size_t v, size_t m) { return (v + m - 1) / m * m; };
    const auto ceilDiv = [](size_t v, size_t k) { return (v + k - 1) / k; };
    size_t cx = g[0];
    // For 4096 x 4096 x 1 with groups of 32 x 8 x 1, x is halved until 128 x 4096 = 524288 items
    // fit; 256 x 4096 = 1048576 was just too many. The result is 32 chunks, with y left whole.
    if (!(l[0] >= g[0] || g[0] * g[1] * g[2] <= limit)) {
        size_t k = 1;
        do {
            k *= 2;
            // Each try divides the original size, so rounding errors do not add up. Rounding up to
            // a whole group keeps the step above 0, which the loops that build the chunks depend
            // on.
            cx = roundUp(ceilDiv(g[0], k), l[0]);
        } while (cx * g[1] * g[2] > limit && cx > l[0]);
    }
    bool fits = cx * g[1] * g[2] <= limit;
    size_t cy = g[1];
    // Runs when cutting x was not enough. For 64 x 80000 x 1 with the same groups, x stops at 32
    // with 2560000 items, then y goes to 40000 and 20000, which gives 640000 items and 8 chunks.
    if (!(l[1] >= g[1] || fits)) {
        size_t k = 1;
        do {
            k *= 2;
            cy = roundUp(ceilDiv(g[1], k), l[1]);
            fits = cy * cx * g[2] <= limit;
        } while (cy > l[1] && !fits);
    }
    size_t cz = g[2];
    // Cut in the same way, once y is down to a single group and the count is still too high.
    if (!(l[2] >= g[2] || fits)) {
        size_t k = 1;
        do {
            k *= 2;
            cz = roundUp(ceilDiv(g[2], k), l[2]);
        } while (cz * cx * cy > limit && cz > l[2]);
    }
    // The last chunk of a dimension covers what is left, in whole groups: never past the range where the
    // range is itself whole groups.
    const auto piece = [&](size_t at, size_t step, int axis) { return roundUp(std::min(step, g[axis] - at), l[axis]); };
    // Along a cut axis the offsets are multiples of the group size; in the 4096 example x starts
    // at 0, 128 and so on up to 3968. z varies fastest.
    std::vector<LaunchChunk> chunks;
    for (size_t x = 0; x < g[0]; x += cx)
        for (size_t y = 0; y < g[1]; y += cy)
            for (size_t z = 0; z < g[2]; z += cz)
                chunks.push_back({{x, y, z}, {piece(x, cx, 0), piece(y, cy, 1), piece(z, cz, 2)}});
    return chunks;
}

void launchKernelTiled(const Kernel& kernel, const gpu::WorkSize& size, const std::vector<const KernelArg*>& args) {
    RuntimeEngine& engine = currentEngine();
    KernelInstance& instance = Kernel::get(kernel, &engine);
    // Set once for all chunks, as a kernel object keeps its arguments from one enqueue to the
    // next.
    setArguments(instance.kernel_, args);
    const std::array<size_t, 3> global = {size.globalSize64[0], size.globalSize64[1], size.globalSize64[2]};
    const std::array<size_t, 3> local = {size.localSize64[0], size.localSize64[1], size.localSize64[2]};
    for (const LaunchChunk& chunk : tileLaunch(global, local)) {
        // The offset makes global ids run on as in one launch, but OpenCL counts group ids from 0
        // in each chunk. A kernel launched this way must place its work by global id.
        enqueue(engine, instance, chunk.offset.data(), chunk.size.data(), local.data());
        // Waiting here means that at most one chunk of this launch is in the queue at a time.
        engine.finish();
    }
}

}  // namespace ocl
