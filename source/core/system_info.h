#pragma once

// What the system knows about the machine and the process: memory figures for sizing caches and work blocks,
// the processor's identity and instruction-set features, this process's processor load, and the host and
// login names used when registering with a server. Nothing here throws; unreadable sources give fallbacks.

#include <cstdint>
#include <string>
#include <utility>

struct MemoryUsage {
    std::uint64_t total = 0;      // physical memory, bytes
    std::uint64_t available = 0;  // physical memory available to new work, bytes
    std::uint64_t resident = 0;   // resident memory of this process, bytes
};

// False when sysinfo fails (the record is left alone) or the resident size cannot be read (total and
// available are filled all the same).
bool processMemoryUsage(MemoryUsage& usage);
// 64 GiB when the figure cannot be read.
std::uint64_t totalMemory();
std::uint64_t availableMemory();
std::uint64_t processResidentMemory();
// Hands free heap pages back to the operating system.
void trimHeap();

// Feature bits of cpuFeatures.
enum CpuFeature : unsigned {
    CpuMmx = 1,
    CpuSse = 2,
    CpuSse2 = 4,
    CpuSse3 = 8,
    CpuSsse3 = 16,
    CpuSse41 = 32,
    CpuSse42 = 64,
    CpuAvx = 128,
};

enum class CpuClass { Unknown = 0, Laptop = 1, Desktop = 2, Server = 3 };

unsigned cpuFeatures();
// Test hook: while a value of 0 or more is set, cpuFeatures() returns it in place of the processor's bits, so
// that the portable forms of the vector kernels can be checked on any machine. -1 restores the processor's.
void setCpuFeaturesOverride(int features);
// EAX (the processor signature) and EDX of cpuid leaf 1.
std::pair<std::uint32_t, std::uint32_t> cpuSignature();
std::string cpuVendor();
std::string cpuBrandName();
CpuClass cpuClass();
// The class of a processor from its vendor text and brand text, by the model patterns of known product lines.
CpuClass cpuClass(const std::string& vendor, const std::string& brand);

// The share of all processors of the machine that this process used since the previous sample, 0 to 100.
double processCpuLoad();

// The state behind processCpuLoad, exposed so that its sampling rule can be driven with given times.
struct CpuLoadSampler {
    double processTime = 0;  // seconds of processor time of this process at the previous sample
    double machineTime = 0;  // seconds of processor time of the whole machine at the previous sample
    double percent = 0;      // the last computed load
};
// Takes one sample with the current times and returns the load to report.
double sampleCpuLoad(CpuLoadSampler& sampler, double processTime, double machineTime);

std::string hostName();
std::string userName();

namespace detail {
// The "MemAvailable:" figure of a meminfo file, in bytes; false when the file or the line is missing.
bool readMemAvailable(const char* path, std::uint64_t& bytes);
}  // namespace detail
