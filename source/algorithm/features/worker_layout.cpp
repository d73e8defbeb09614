/*
 * Decides how many workers run and whether one is the processor: 16 cores, 3 devices and 2
 * reserved each leave 10 threads and 4 workers.
 */
#include "algorithm/features/worker_layout.h"

WorkerLayout workerLayout(bool cpuEnable, int32_t reservedCores, int32_t devices, int32_t processors) {
    WorkerLayout layout;
    if (devices <= 0) return layout;
    const int32_t remaining = processors - reservedCores * devices;
    if (cpuEnable && remaining > 0) {
        layout.workers = devices + 1;
        layout.cpuThreads = remaining;
    } else {
        layout.workers = devices;
        layout.cpuWorker = false;
    }
    return layout;
}
