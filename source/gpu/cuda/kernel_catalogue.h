#pragma once

// The CUDA kernel registry as data: every module of the system's CUDA device code, in start-up order, with
// the device names of its kernels in registration order and its device variables. A kernel's device name is
// written as the demangler prints its mangled name ("void gpu::upsample_c1<float>(float const*, long, ...)"),
// so a built module's PTX can be checked against its row. Engines reach a kernel as a cuda::KernelId
// (module number, index in the row).

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/cuda_interface.h"

namespace cuda {

enum class MemorySpace { Constant, Global };

struct DeviceVariable {
    std::string name;
    uint32_t bytes = 0;
    MemorySpace space = MemorySpace::Constant;
};

struct KernelModule {
    int32_t number = 0;
    // The source module's name where the system names one, else empty.
    std::string source;
    // Device names in registration order.
    std::vector<std::string> kernels;
    std::vector<DeviceVariable> variables;
    // The subsystem whose launch wrappers start the module's kernels.
    std::string launchedBy;
};

// All modules, numbered from 1 in start-up order.
const std::vector<KernelModule>& kernelModules();
// The module of that number; std::out_of_range for any other.
const KernelModule& kernelModule(int32_t number);
// The device name of a kernel; std::out_of_range when the registry has no such kernel.
const std::string& kernelName(KernelId kernel);

// Expands a parameter list written as "in T x2, io float, int32 x3" into the demangled parameter text
// ("T const*, T const*, float*, int, int, int"): "in" marks a pointer to const, "io" a pointer, "xN" repeats;
// int8 ... uint64, half and the CUDA vector names become their C++ spellings, other words stay as written.
std::string expandParameters(const std::string& notation);

}  // namespace cuda
