#include "gpu/ocl_api.h"

#include <dlfcn.h>

#include <iostream>
#include <mutex>
#include <type_traits>

#include "gpu/gpu_errors.h"
#include "gpu/tvk2_errors.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ocl {
namespace {

#define CORVANTIS_OCL_SLOT(name) decltype(&::name) slot_##name = nullptr;
CORVANTIS_OCL_ENTRIES(CORVANTIS_OCL_SLOT)
#undef CORVANTIS_OCL_SLOT

bool opencl12 = false;
bool withIL = false;
std::mutex loadMutex;

std::vector<std::string>& libraryNames() {
    static std::vector<std::string> names{"libOpenCL.so", "libOpenCL.so.1"};
    return names;
}

template <class F>
struct Forwarder;

template <class R, class... A>
struct Forwarder<R (*)(A...)> {
    template <R (**Slot)(A...)>
    static R call(A... args) {
        const auto target = *Slot;
        if (!target) {
            if constexpr (std::is_pointer_v<R>)
                return nullptr;
            else
                return CL_INVALID_OPERATION;
        }
        return target(args...);
    }
};

}  // namespace

namespace cl {
#define CORVANTIS_OCL_DEFINE(name) \
    decltype(&::name) const name = &Forwarder<decltype(&::name)>::template call<&slot_##name>;
CORVANTIS_OCL_ENTRIES(CORVANTIS_OCL_DEFINE)
#undef CORVANTIS_OCL_DEFINE
}  // namespace cl

void setOpenCLLibraryNames(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(loadMutex);
    libraryNames() = std::move(names);
}

bool loadOpenCL() {
    std::lock_guard<std::mutex> lock(loadMutex);
    if (slot_clGetPlatformIDs) return true;
    void* library = nullptr;
    for (const auto& name : libraryNames()) {
        library = dlopen(name.c_str(), RTLD_NOW);
        if (library) break;
    }
    if (!library) return false;
    // The library stays open for the life of the process: handles of it outlive every engine.
#define CORVANTIS_OCL_RESOLVE(name) slot_##name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));
    CORVANTIS_OCL_ENTRIES(CORVANTIS_OCL_RESOLVE)
#undef CORVANTIS_OCL_RESOLVE
    opencl12 = slot_clGetExtensionFunctionAddressForPlatform && slot_clEnqueueFillBuffer;
    withIL = slot_clCreateProgramWithIL != nullptr;
    return true;
}

bool hasOpenCL12Functions() { return opencl12; }
bool hasCreateProgramWithIL() { return withIL; }

std::string errorName(cl_int status) {
    static const char* const low[] = {
        "CL_SUCCESS",
        "CL_DEVICE_NOT_FOUND",
        "CL_DEVICE_NOT_AVAILABLE",
        "CL_COMPILER_NOT_AVAILABLE",
        "CL_MEM_OBJECT_ALLOCATION_FAILURE",
        "CL_OUT_OF_RESOURCES",
        "CL_OUT_OF_HOST_MEMORY",
        "CL_PROFILING_INFO_NOT_AVAILABLE",
        "CL_MEM_COPY_OVERLAP",
        "CL_IMAGE_FORMAT_MISMATCH",
        "CL_IMAGE_FORMAT_NOT_SUPPORTED",
        "CL_BUILD_PROGRAM_FAILURE",
        "CL_MAP_FAILURE",
    };
    static const char* const high[] = {
        "CL_INVALID_VALUE",
        "CL_INVALID_DEVICE_TYPE",
        "CL_INVALID_PLATFORM",
        "CL_INVALID_DEVICE",
        "CL_INVALID_CONTEXT",
        "CL_INVALID_QUEUE_PROPERTIES",
        "CL_INVALID_COMMAND_QUEUE",
        "CL_INVALID_HOST_PTR",
        "CL_INVALID_MEM_OBJECT",
        "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
        "CL_INVALID_IMAGE_SIZE",
        "CL_INVALID_SAMPLER",
        "CL_INVALID_BINARY",
        "CL_INVALID_BUILD_OPTIONS",
        "CL_INVALID_PROGRAM",
        "CL_INVALID_PROGRAM_EXECUTABLE",
        "CL_INVALID_KERNEL_NAME",
        "CL_INVALID_KERNEL_DEFINITION",
        "CL_INVALID_KERNEL",
        "CL_INVALID_ARG_INDEX",
        "CL_INVALID_ARG_VALUE",
        "CL_INVALID_ARG_SIZE",
        "CL_INVALID_KERNEL_ARGS",
        "CL_INVALID_WORK_DIMENSION",
        "CL_INVALID_WORK_GROUP_SIZE",
        "CL_INVALID_WORK_ITEM_SIZE",
        "CL_INVALID_GLOBAL_OFFSET",
        "CL_INVALID_EVENT_WAIT_LIST",
        "CL_INVALID_EVENT",
        "CL_INVALID_OPERATION",
        "CL_INVALID_GL_OBJECT",
        "CL_INVALID_BUFFER_SIZE",
        "CL_INVALID_MIP_LEVEL",
        "CL_INVALID_GLOBAL_WORK_SIZE",
    };
    if (status <= 0 && status >= -12) return low[-status];
    if (status <= -30 && status >= -63) return high[-30 - status];
    return "CL_UNKNOWN_ERROR_CODE_" + std::to_string(status);
}

void checkStatus(cl_int status, int line, const std::string& prefix) {
    if (status == 0) return;
    const std::string message =
        prefix + errorName(status) + " (" + std::to_string(status) + ") at line " + std::to_string(line);
    if (status == CL_MEM_OBJECT_ALLOCATION_FAILURE) throw ocl_bad_alloc(message);
    throw ocl_exception(message);
}

void traceCall(const char* label) {
    if (!gpu_debug_mode.load(std::memory_order_relaxed)) return;
    std::cerr << label << "\n";
    std::cerr.flush();
}

}  // namespace ocl
