#pragma once

// How the detection and matching pools spread their work over the processor and the GPUs.

#include <cstdint>

// One worker per device and, when the processor is used, one processor worker (worker 0) whose OpenMP team
// is `cpuThreads` (0: the default team).
struct WorkerLayout {
    int32_t workers = 1;
    bool cpuWorker = true;
    int32_t cpuThreads = 0;
};

// With `processors` cores and `devices` GPUs: the processor works alone without GPUs (also when it is switched
// off); beside GPUs it works when it is enabled and cores remain after reserving `reservedCores` per GPU.
WorkerLayout workerLayout(bool cpuEnable, int32_t reservedCores, int32_t devices, int32_t processors);
