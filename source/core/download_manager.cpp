/*
 * Keeps the registration in one atomic pointer, so threads may swap or read it without a lock.
 */
#include "core/download_manager.h"

#include <atomic>

namespace {

std::atomic<DownloadManager*> registeredManager{nullptr};

}  // namespace

DownloadManager::~DownloadManager() = default;

void setDownloadManager(DownloadManager* manager) { registeredManager.store(manager); }

DownloadManager* downloadManager() { return registeredManager.load(); }
