#pragma once

// The OpenCL library, opened by name at run time and never linked: the program runs on machines without
// any OpenCL installation. Every OpenCL call of the engine goes through the forwarding functions of
// ocl::cl below, which carry the standard names and signatures and answer CL_INVALID_OPERATION (-59), or a
// null handle with the status out-parameter untouched, for an entry point the loaded library lacks.
//
// Calls are made through OCL_TRACED / OCL_CHECKED so that the call's own source text is its label: the
// debug echo, the crash-report note and the failure message all name the call as written.

#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <string>
#include <vector>

#include "gpu/call_note.h"

#define CORVANTIS_OCL_ENTRIES(X)                                                                              \
    X(clGetPlatformIDs) X(clGetPlatformInfo) X(clGetDeviceIDs) X(clGetDeviceInfo) X(clCreateContext)           \
    X(clReleaseContext) X(clCreateCommandQueue) X(clReleaseCommandQueue) X(clFlush) X(clFinish)               \
    X(clCreateBuffer) X(clCreateSubBuffer) X(clCreateImage) X(clReleaseMemObject)                             \
    X(clGetSupportedImageFormats) X(clCreateSampler) X(clReleaseSampler) X(clCreateProgramWithSource)          \
    X(clCreateProgramWithBinary) X(clReleaseProgram) X(clBuildProgram) X(clGetProgramInfo)                    \
    X(clGetProgramBuildInfo) X(clCreateKernel) X(clReleaseKernel) X(clSetKernelArg) X(clGetKernelWorkGroupInfo) \
    X(clWaitForEvents) X(clGetEventInfo) X(clReleaseEvent) X(clEnqueueReadBuffer) X(clEnqueueWriteBuffer)      \
    X(clEnqueueCopyBuffer) X(clEnqueueReadImage) X(clEnqueueCopyBufferToImage) X(clEnqueueNDRangeKernel)       \
    X(clEnqueueReadBufferRect) X(clEnqueueWriteBufferRect) X(clGetExtensionFunctionAddressForPlatform)         \
    X(clEnqueueFillBuffer) X(clCreateProgramWithIL)

namespace ocl {

// Opens the library once per process (the first name of the list that opens) and fills the entry table.
// False when no name can be opened; prints nothing.
bool loadOpenCL();
// The names tried by loadOpenCL, "libOpenCL.so" then "libOpenCL.so.1" unless a program sets others before
// the first load (tests point them at missing files).
void setOpenCLLibraryNames(std::vector<std::string> names);
bool hasOpenCL12Functions();
bool hasCreateProgramWithIL();

// "CL_SUCCESS", the standard names of -1..-12 and -30..-63, else
// "CL_UNKNOWN_ERROR_CODE_<code>".
std::string errorName(cl_int status);

// Throws when the status is not 0: "<prefix><name> (<status>) at line <line>", ocl_bad_alloc for -4 and
// ocl_exception otherwise.
void checkStatus(cl_int status, int line, const std::string& prefix);

// The echo of "main/gpu_debug_mode": the label and a line end on the error stream, flushed.
void traceCall(const char* label);

// The table covers the 1.x entry points that newer headers mark deprecated: devices of every version are driven.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace cl {
#define CORVANTIS_OCL_DECLARE(name) extern decltype(&::name) const name;
CORVANTIS_OCL_ENTRIES(CORVANTIS_OCL_DECLARE)
#undef CORVANTIS_OCL_DECLARE
}  // namespace cl
#pragma GCC diagnostic pop

// Runs a call with its echo and crash note; the value of the call is returned unchecked.
template <class F>
auto tracedCall(const char* label, int line, F&& call) {
    traceCall(label);
    gpu::CallNote note(label, line);
    return call();
}

}  // namespace ocl

// A call whose status the caller examines itself.
#define OCL_TRACED(call) ::ocl::tracedCall(#call, __LINE__, [&]() { return ::ocl::cl::call; })
// A call that returns a status, checked against the call's text.
#define OCL_CHECKED(call)                                                                                   \
    do {                                                                                                    \
        const cl_int ocl_status_ = ::ocl::tracedCall(#call, __LINE__, [&]() { return ::ocl::cl::call; });  \
        ::ocl::checkStatus(ocl_status_, __LINE__, #call ": ");                                            \
    } while (0)
// A call that returns a handle into `target`; the status variables it wrote are checked after it.
#define OCL_CREATE(target, call) \
    target = ::ocl::tracedCall(#target " = " #call, __LINE__, [&]() { return ::ocl::cl::call; })
// The guarded step of one status variable, labelled by the variable's name.
#define OCL_STATUS(variable)                                                          \
    do {                                                                              \
        ::ocl::traceCall(#variable);                                                  \
        ::gpu::CallNote ocl_note_(#variable, __LINE__);                               \
        ::ocl::checkStatus(variable, __LINE__, #variable ": ");                     \
    } while (0)
