#include "gpu/opencl_interface.h"

#include <iostream>

#include "gpu/call_note.h"
#include "gpu/gpu_errors.h"
#include "gpu/interface_slot.h"

namespace gpu {

namespace {

// OpenCL's own status values, CL_INVALID_OPERATION and CL_MEM_OBJECT_ALLOCATION_FAILURE.
constexpr cl_int kInvalidOperation = -59;
constexpr cl_int kMemObjectAllocationFailure = -4;

// A process without the OpenCL engine: the library counts as missing.
class NoOpenCL : public OpenCLInterface {
public:
    bool listDevices(std::vector<ocl::DeviceDescription>&, bool silent) override {
        if (!silent) std::cerr << "Can't load OpenCL library" << std::endl;
        return false;
    }
    bool announceDevice(cl_device_id) override { throw ocl::ocl_exception("Can't init OpenCL driver"); }
    std::shared_ptr<ocl::OpenCLEngine> createEngine() override {
        throw ocl::ocl_exception("Can't init OpenCL driver");
    }
    // Returns a status instead of throwing, so releaseOpenCLMemory reports it like any other
    // failed call.
    cl_int releaseMemObject(cl_mem) override { return kInvalidOperation; }
    std::string errorName(cl_int status) override {
        return status == kInvalidOperation ? "CL_INVALID_OPERATION" : "CL_UNKNOWN_ERROR_CODE_" + std::to_string(status);
    }
    bool debugMode() override { return false; }
};

InterfaceSlot<OpenCLInterface>& slot() {
    static InterfaceSlot<OpenCLInterface> instance(std::make_shared<NoOpenCL>());
    return instance;
}

}  // namespace

std::shared_ptr<OpenCLInterface> openclInterface() { return slot().get(); }

void setOpenCLInterface(std::shared_ptr<OpenCLInterface> provider) { slot().set(std::move(provider)); }

void releaseOpenCLMemory(cl_mem object, int line) {
    static const char* const kCall = "clReleaseMemObject((cl_mem) data_)";
    // This shared pointer keeps the provider alive until the function ends, even if another is
    // installed meanwhile.
    const auto opencl = openclInterface();
    if (opencl->debugMode()) std::cerr << kCall << std::endl;
    cl_int status = 0;
    {
        // The inner block limits the note to the release itself.
        CallNote note(kCall, line);
        status = opencl->releaseMemObject(object);
    }
    if (status == 0) return;
    const std::string message = std::string(kCall) + ": " + opencl->errorName(status) + " (" +
                                std::to_string(status) + ") at line " + std::to_string(line);
    if (status == kMemObjectAllocationFailure) throw ocl::ocl_bad_alloc(message);
    throw ocl::ocl_exception(message);
}

}  // namespace gpu
