/*
 * Holds one process-wide settings record and the start-up and exit steps of the image and GPU
 * libraries. The record is an immutable object behind a shared pointer that is loaded and stored
 * atomically, so setting it means building a new object and swapping the pointer. A separate
 * atomic pointer keeps the GPU context holder, which is registered once and taken out again at
 * exit.
 */
#include "document/processing_settings.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include <OpenEXR/ImfThreading.h>
#include <omp.h>

#include "gpu/context.h"
#include "image/formats/exr_blob_attribute.h"

namespace {

// Readers take the record whole, so a reader on a processing thread never sees half of a change.
std::shared_ptr<const ProcessingSettings>& record() {
    // Built on first use, so code that runs during static initialisation already finds the
    // defaults.
    static std::shared_ptr<const ProcessingSettings> current = std::make_shared<ProcessingSettings>();
    return current;
}

std::atomic<SharedGpuContextHolder*> gpuHolder{nullptr};

}  // namespace

void ProcessingSettings::applyTo(gpu::Context& context) const {
    context.setVulkanValidationLayers(vkValidationLayers);
    context.setMemoryGuards(gpuMemoryGuards);
    context.setMemoryGuardChecksAfterKernels(gpuMemoryGuardsChecksAfterKernels);
}

ProcessingSettings processingSettings() {
    return *std::atomic_load(&record());
}

void setProcessingSettings(const ProcessingSettings& settings) {
    std::atomic_store(&record(),
                      std::shared_ptr<const ProcessingSettings>(std::make_shared<ProcessingSettings>(settings)));
}

unsigned maxThreads(const ProcessingSettings& settings, unsigned ompThreads) {
    if (settings.ioThreadsLimitHint > 0 && settings.ioThreadsLimitHint <= ompThreads)
        return settings.ioThreadsLimitHint;
    // A hint of 5 gives 5 for 16 OpenMP threads and 4 for 4; a hint of 0 leaves the maximum.
    return ompThreads;
}

unsigned maxThreads() {
    return maxThreads(processingSettings(), static_cast<unsigned>(omp_get_max_threads()));
}

void initImageLibraries() {
    // hardware_concurrency() may return 0 when the count is unknown.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    Imf::setGlobalThreadCount(static_cast<int>(processors));
    registerBlobAttribute();
}

void setSharedGpuContextHolder(SharedGpuContextHolder* holder) {
    gpuHolder.store(holder);
}

void releaseVulkanContext() {
    // The exchange makes a second call do nothing.
    SharedGpuContextHolder* holder = gpuHolder.exchange(nullptr);
    if (!holder) return;
    const bool verbose = holder->verbose();
    if (holder->release() > 0) std::cout << "Dangling context." << std::endl;
    if (verbose) std::cout << "Context deactivated." << std::endl;
}
