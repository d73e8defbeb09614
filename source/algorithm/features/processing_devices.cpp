/*
 * Keeps two process-wide callbacks behind one mutex, one listing GPUs and one reading preferences,
 * and derives from such answers how a pool spreads its workers. Both getters copy the callback
 * under the lock and call it after release, so a callback may itself register another without
 * deadlock.
 */
#include "algorithm/features/processing_devices.h"

#include <mutex>

namespace {

std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}

ComputeDeviceLister& lister() {
    static ComputeDeviceLister f;
    return f;
}

ProcessingPreferencesProvider& preferences() {
    static ProcessingPreferencesProvider f;
    return f;
}

}  // namespace

std::vector<ComputeDevice> listComputeDevices(int32_t mask) {
    ComputeDeviceLister f;
    {
        std::lock_guard<std::mutex> lock(providerMutex());
        f = lister();
    }
    if (mask == 0 || !f) return {};
    return f(mask);
}

ProcessingPreferences processingPreferences() {
    ProcessingPreferencesProvider f;
    {
        std::lock_guard<std::mutex> lock(providerMutex());
        f = preferences();
    }
    return f ? f() : ProcessingPreferences();
}

void setComputeDeviceLister(ComputeDeviceLister f) {
    std::lock_guard<std::mutex> lock(providerMutex());
    lister() = std::move(f);
}

void setProcessingPreferencesProvider(ProcessingPreferencesProvider f) {
    std::lock_guard<std::mutex> lock(providerMutex());
    preferences() = std::move(f);
}

WorkerLayout workerLayout(const ProcessingPreferences& preferences, int32_t devices, int32_t processors) {
    WorkerLayout layout;
    if (devices <= 0) return layout;
    // With 16 processors, 2 devices and 2 reserved cores per device, 12 remain: 3 workers, the
    // processor's with 12 threads. Reserving 8 leaves none, so 2 device workers run alone.
    const int32_t remaining = processors - preferences.cpu_reserved_cores * devices;
    if (preferences.cpu_enable && remaining > 0) {
        layout.workers = devices + 1;
        layout.cpuThreads = remaining;
    } else {
        layout.workers = devices;
        layout.cpuWorker = false;
    }
    return layout;
}
