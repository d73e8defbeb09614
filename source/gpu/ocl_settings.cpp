/*
 * Keeps the OpenCL settings and the kernel cache's folder, size limit and version as process-wide
 * state behind one mutex. Each getter or setter locks only for its own call, so folder, limit and
 * version read one after another may straddle an update.
 */
#include "gpu/ocl_settings.h"

#include <mutex>

namespace ocl {
namespace {

std::mutex settingsMutex;
Settings current;
std::string cacheFolder;
int32_t cacheLimit = 1024;
int32_t cacheVersion = 0;

}  // namespace

Settings settings() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // The copy is made before the lock is released, so a concurrent setSettings cannot alter what
    // the caller holds.
    return current;
}

void setSettings(const Settings& value) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    current = value;
}

void setKernelCacheFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    cacheFolder = folder;
}

std::string kernelCacheFolder() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return cacheFolder;
}

void setKernelCacheSizeLimit(int32_t megabytes) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    cacheLimit = megabytes;
}

int32_t kernelCacheSizeLimit() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return cacheLimit;
}

void setKernelCacheVersion(int32_t version) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    cacheVersion = version;
}

int32_t kernelCacheVersion() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return cacheVersion;
}

}  // namespace ocl
