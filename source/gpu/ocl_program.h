#pragma once

// The OpenCL programs built into the binary and the handles through which every kernel is launched. Each
// program is stored in six forms (SPIR-V 64/32, SPIR 64/32, OpenCL C 1.2 and 1.1 source), each a gzip
// member; an engine builds the first form its device accepts, once, and keeps kernels by handle id.

#include <CL/cl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/shared_device_buffer.h"
#include "gpu/work_size.h"

namespace ocl {

class RuntimeEngine;

struct ProgramVariant {
    ProgramVariant(const unsigned char* data, uint64_t size, uint64_t address_bits, int32_t major, int32_t minor);

    // Binary forms below 2.0 are SPIR bitcode, the others SPIR-V; address bits 0 mark source text.
    bool isSource() const { return address_bits == 0; }
    bool isSpir() const { return !isSource() && (major <= 1 || (major == 2 && minor < 0)); }

    const unsigned char* data;
    uint64_t size;
    uint64_t address_bits;
    int32_t major;
    int32_t minor;
};

class Program {
public:
    Program(std::string name, std::vector<const ProgramVariant*> variants);

    // The form to build on the engine's device: an override file of the program folder setting, else the
    // first stored form the device accepts. Throws ocl_exception "No OpenCL/SPIR version for ..." when
    // none fits.
    static const ProgramVariant* selectVariant(const Program& program, RuntimeEngine& engine);

    const int32_t id;
    const std::vector<const ProgramVariant*> variants;
    const std::string name;
};

// The engine's kernel object of one handle.
struct KernelInstance {
    KernelInstance() = default;
    ~KernelInstance();
    KernelInstance(const KernelInstance&) = delete;
    KernelInstance& operator=(const KernelInstance&) = delete;

    cl_kernel kernel_ = nullptr;
    uint64_t work_group_size = 0;
    std::string name;
};

class Kernel {
public:
    Kernel(const Program* program, const char* name);
    Kernel(const Program* program, const std::string& name);
    static int32_t nextId();

    // The engine's kernel object, building the program on first use (in memory, kernel cache folder, then
    // from the stored forms). Without an engine, the engine of the thread's current OpenCL context.
    static KernelInstance& get(const Kernel& kernel, RuntimeEngine* engine = nullptr);

    const Program* const program;
    const int32_t id;
    const std::string name;
};

// One argument slot of a launch. A buffer record keeps the memory handle in its own storage, so it stays
// where it was built until the launch has set it.
struct KernelArg {
    KernelArg() = default;
    // A whole buffer. A view with an offset is refused (gpu_exception "Offset is not zero, but ignored"):
    // the kernel would see the allocation from its first byte, not the view.
    explicit KernelArg(const gpu::shared_device_buffer& buffer);
    // A memory object passed from its first byte, for kernels that take the view's offset as an argument.
    struct WholeObject {};
    KernelArg(cl_mem memory, WholeObject) : empty(false), size(sizeof(cl_mem)), storage(memory) {
        valuePtr = &storage;
    }
    // A scalar or record of the caller, which outlives the launch.
    template <class T>
    explicit KernelArg(const T* v) : empty(false), size(sizeof(T)), valuePtr(v) {}
    KernelArg(const KernelArg&) = delete;
    KernelArg& operator=(const KernelArg&) = delete;

    bool empty = true;
    uint64_t size = 0;
    const void* valuePtr = nullptr;
    cl_mem storage = nullptr;
};

// Launch on the engine of the thread's current OpenCL context, waiting for completion.
void launchKernel(const Kernel& kernel, const gpu::WorkSize& size, const std::vector<const KernelArg*>& args);
// The same without waiting: the launch is queued and flushed; later commands of the engine's in-order
// queue see its results.
void launchKernelAsync(const Kernel& kernel, const gpu::WorkSize& size, const std::vector<const KernelArg*>& args);
// The waiting launch on a given engine, which need not be the current context's.
void launchKernelOn(RuntimeEngine& engine, const Kernel& kernel, const gpu::WorkSize& size,
                    const std::vector<const KernelArg*>& args);
// The same, cutting a range of more than 1,000,000 items into chunks of whole work-groups.
void launchKernelTiled(const Kernel& kernel, const gpu::WorkSize& size, const std::vector<const KernelArg*>& args);

// The chunks of a tiled launch: global offset and global size per chunk, in launch order.
struct LaunchChunk {
    std::array<size_t, 3> offset;
    std::array<size_t, 3> size;
};
std::vector<LaunchChunk> tileLaunch(const std::array<size_t, 3>& global, const std::array<size_t, 3>& local);

// Process-wide binary cache by program id and (platform, device); guarded by a lock of its own.
const std::vector<unsigned char>* findCachedBinary(int32_t programId, cl_platform_id platform, cl_device_id device);
void storeCachedBinary(int32_t programId, cl_platform_id platform, cl_device_id device,
                       const std::vector<unsigned char>& bytes);

std::vector<unsigned char> programBinary(cl_program program);
void printBuildLog(cl_program program);

// The kernel cache file: a 32-bit key length, the key and the binary, closed by the binary's byte count
// (64-bit) and its CRC-32 (zlib's), all in host byte order. The close lets a cut or damaged binary be
// refused here: drivers trust the lengths inside their binaries and read past a cut one. Reading never
// reads past the file's end and refuses a key of another length or text; writing goes through a temporary
// "<path>.<pid>.tmp" and one rename, so readers in other processes see the old file or the new one.
bool readCachedProgram(const std::string& path, const std::string& key, std::vector<unsigned char>& binary);
bool writeCachedProgram(const std::string& path, const std::string& key, const std::vector<unsigned char>& binary);

// The first registered program of a name that is linked into the executable, or null.
const Program* findProgram(const std::string& name);

// The engine's own programs.
namespace programs {
const Program& dummy_kernel();
const Program& fill_memory_T_uchar();
const Program& fill_memory_T_ushort();
const Program& fill_memory_T_uint();
const Program& fill_memory_T_float();
}  // namespace programs

}  // namespace ocl
