#pragma once

// The process-wide snapshot of the preferences and command-line options that processing reads: which GPUs
// to use, GPU debugging switches, how many threads may do input and output at once, project compression and
// path style, embedded thumbnails, cloud mode and the tie point weight. Readers take a copy; writers replace
// the whole record, so a reader never sees half of a change.

#include <cstdint>

namespace gpu {
class Context;
}

struct ProcessingSettings {
    std::uint32_t gpuMask = 0xFFFFFFFFu;
    bool gpuSelfCheck = false;
    bool gpuMemoryGuards = false;
    bool gpuMemoryGuardsChecksAfterKernels = false;
    bool vkValidationLayers = false;
    std::uint32_t cpuReservedCores = 1;
    bool cpuEnable = false;
    std::uint32_t ioThreadsLimitHint = 5;
    std::int32_t projectCompression = 6;
    bool projectAbsolutePaths = false;
    bool loadExifThumbnails = false;
    bool cloudMode = false;
    double tiepointWeightingFactor = 1.0;

    // Hands the debugging switches to an initialised GPU context (validation layers, memory guards, checks
    // after kernels); a context without data fails with the context's assertion error.
    void applyTo(gpu::Context& context) const;
};

// A copy of the current record.
ProcessingSettings processingSettings();
// Replaces the whole record.
void setProcessingSettings(const ProcessingSettings& settings);

// Threads for concurrent input and output: the OpenMP maximum, bounded by the hint when it is set.
unsigned maxThreads();
unsigned maxThreads(const ProcessingSettings& settings, unsigned ompThreads);

// Start-up: sets the OpenEXR worker count to the processor count and registers the "blob" attribute.
void initImageLibraries();

// The process-wide shared Vulkan context, which the GPU library registers; the document only releases it.
class SharedGpuContextHolder {
public:
    virtual ~SharedGpuContextHolder() = default;
    // Drops the process's reference; returns how many other holders remain.
    virtual long release() = 0;
    virtual bool verbose() const = 0;
};
void setSharedGpuContextHolder(SharedGpuContextHolder* holder);
// Exit: releases the shared Vulkan context ("Dangling context." when others still hold it).
void releaseVulkanContext();
