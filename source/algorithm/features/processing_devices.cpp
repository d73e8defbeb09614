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
