#include "core/network_root.h"

#include <mutex>

namespace {

// The settings can change while processing threads read the root, so reads and writes share a lock.
std::mutex& rootLock() {
    static std::mutex lock;
    return lock;
}

std::string& rootText() {
    static std::string root;
    return root;
}

}  // namespace

std::string networkRootPath() {
    std::lock_guard<std::mutex> guard(rootLock());
    return rootText();
}

void setNetworkRootPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(rootLock());
    rootText() = path;
}
