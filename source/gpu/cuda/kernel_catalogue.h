#pragma once

// The CUDA kernel registry as data: every module of the system's CUDA device code, in start-up order, with
// the device names of its kernels in registration order and its device variables. A kernel's device name is
// written as the demangler prints its mangled name ("void gpu::upsample_c1<float>(float const*, long, ...)"),
// so a built module's PTX can be checked against its row. Engines reach a kernel as a cuda::KernelId
// (module number, index in the row).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gpu/cuda_interface.h"

namespace cuda {

enum class MemorySpace { Constant, Global };

struct DeviceVariable {
    std::string name;
    uint32_t bytes = 0;
    MemorySpace space = MemorySpace::Constant;
    // The initial contents (little-endian 32-bit floats or integers), `bytes` long.
    std::vector<uint8_t> contents;
};

// Launch bounds compiled into a kernel's device code: at most `maxThreadsPerBlock` threads in a
// one-dimensional block and at least `minBlocksPerMultiprocessor` resident blocks. Zero threads: the kernel
// carries none, and any block shape the device allows may launch it.
struct LaunchBounds {
    uint32_t maxThreadsPerBlock = 0;
    uint32_t minBlocksPerMultiprocessor = 0;
    bool present() const { return maxThreadsPerBlock != 0; }
    bool operator==(const LaunchBounds& other) const {
        return maxThreadsPerBlock == other.maxThreadsPerBlock &&
               minBlocksPerMultiprocessor == other.minBlocksPerMultiprocessor;
    }
};

struct KernelModule {
    int32_t number = 0;
    // The source module's name where the system names one, else empty.
    std::string source;
    // Device names in registration order.
    std::vector<std::string> kernels;
    // The launch bounds of each kernel, parallel to `kernels`.
    std::vector<LaunchBounds> launchBounds;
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
// The launch bounds of a kernel (none for most); std::out_of_range when the registry has no such kernel.
const LaunchBounds& kernelLaunchBounds(KernelId kernel);

// A normalised n x n Gaussian (weights exp(-(i^2 + j^2) / (2 sigma^2)) over offsets -r..r, divided by their
// sum), row by row; formed in double precision and stored as floats.
std::vector<float> gaussianTable(int32_t n, double sigma);
// The 504 value index pairs of the binary descriptor comparison: for each of the three cell levels (5, 9 and
// 16 cells of three values) and each value channel, every pair (3a + channel, 3b + channel) of cells a < b in
// increasing (a, b); then six (0, 0) pairs.
std::vector<std::pair<int32_t, int32_t>> descriptorPairs();

// Expands a parameter list written as "in T x2, io float, int32 x3" into the demangled parameter text
// ("T const*, T const*, float*, int, int, int"): "in" marks a pointer to const, "io" a pointer, "xN" repeats;
// int8 ... uint64, half and the CUDA vector names become their C++ spellings, other words stay as written.
std::string expandParameters(const std::string& notation);

}  // namespace cuda
