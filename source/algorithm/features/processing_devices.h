#pragma once

// What the detection and matching pools need of the machine's GPUs and of the processing preferences. The
// device layers and the document's settings provide both at start-up; until a provider is registered no GPU
// is listed and the preferences keep their defaults (processor enabled, no cores reserved), so every pool runs
// its processor worker alone.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One usable GPU as the pools hand it to a detector or matcher.
struct ComputeDevice {
    std::string name;
    bool cuda = false;
    bool opencl = false;
    int32_t cudaIndex = -1;
    bool intel = false;  // vendor id 0x8086 or a vendor name containing "intel"
};

// The processing preferences the pools read ("main/gpu_mask", "main/cpu_reserved_cores", "main/cpu_enable").
struct ProcessingPreferences {
    int32_t gpu_mask = 0;
    int32_t cpu_reserved_cores = 0;
    bool cpu_enable = true;
};

using ComputeDeviceLister = std::function<std::vector<ComputeDevice>(int32_t mask)>;
using ProcessingPreferencesProvider = std::function<ProcessingPreferences()>;

// The usable devices whose bit is set in the mask (mask 0: none).
std::vector<ComputeDevice> listComputeDevices(int32_t mask);
ProcessingPreferences processingPreferences();

// Registration by the device layers and the document; an empty function restores the default.
void setComputeDeviceLister(ComputeDeviceLister lister);
void setProcessingPreferencesProvider(ProcessingPreferencesProvider provider);

// How a pool spreads its work: one worker per device and, when the processor is used, one processor worker
// (worker 0) whose OpenMP team is `cpuThreads` (0: the default team).
struct WorkerLayout {
    int32_t workers = 1;
    bool cpuWorker = true;
    int32_t cpuThreads = 0;
};

// With `processors` cores and `devices` GPUs: the processor works alone without GPUs (also when it is switched
// off); beside GPUs it works when it is enabled and cores remain after reserving cpu_reserved_cores per GPU.
WorkerLayout workerLayout(const ProcessingPreferences& preferences, int32_t devices, int32_t processors);
