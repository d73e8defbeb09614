/*
 * Moves hardware and HTTP client settings between the settings store and a DeviceSettings record,
 * and holds one process-wide copy of that record. Loading fills only the record it is given; the
 * caller must pass it to setCurrentDeviceSettings before currentDeviceSettings returns the new
 * values. Saving writes just the device mask and the CPU flag.
 */
#include "python/device_settings.h"

#include <mutex>

namespace {

// The holder is both default and target: its present value is passed as the fallback, so a missing
// key leaves it unchanged. readUInt and readText work the same way.
void readBool(const SettingsInterface& settings, const char* key, bool& holder) {
    holder = settings.value(key, Variant(holder)).toBool();
}

void readUInt(const SettingsInterface& settings, const char* key, std::uint32_t& holder) {
    holder = settings.value(key, Variant(holder)).toUInt32();
}

void readText(const SettingsInterface& settings, const char* key, std::string& holder) {
    holder = settings.value(key, Variant(holder)).toString();
}

std::mutex currentMutex;
DeviceSettings current;

}  // namespace

void loadDeviceSettings(const SettingsInterface& settings, DeviceSettings& h) {
    readBool(settings, "main/gpu_enable_cuda", h.gpu_enable_cuda);
    readBool(settings, "main/gpu_enable_opencl", h.gpu_enable_opencl);
    readBool(settings, "main/gpu_enable_vulkan", h.gpu_enable_vulkan);
    readBool(settings, "main/gpu_enable_spir", h.gpu_enable_spir);
    readBool(settings, "main/gpu_enable_spirv", h.gpu_enable_spirv);
    readBool(settings, "main/gpu_enable_cpu", h.gpu_enable_cpu);
    readBool(settings, "main/gpu_enable_blacklist", h.gpu_enable_blacklist);
    readBool(settings, "main/gpu_debug_mode", h.gpu_debug_mode);
    readBool(settings, "main/gpu_opencl_show_compile_log", h.gpu_opencl_show_compile_log);
    readBool(settings, "main/gpu_opencl_print_image_types", h.gpu_opencl_print_image_types);
    readBool(settings, "main/gpu_opencl_share_context", h.gpu_opencl_share_context);
    readText(settings, "main/gpu_opencl_program_path", h.gpu_opencl_program_path);
    readText(settings, "main/gpu_opencl_compile_options", h.gpu_opencl_compile_options);

    // Starts as a copy, so any field that has no key below keeps its value when the record is
    // written back.
    ProcessingSettings p = h.processing;
    readUInt(settings, "main/gpu_mask", p.gpuMask);
    readBool(settings, "main/gpu_self_check", p.gpuSelfCheck);
    readBool(settings, "main/gpu_memory_guards", p.gpuMemoryGuards);
    readBool(settings, "main/gpu_memory_guards_checks_after_kernels", p.gpuMemoryGuardsChecksAfterKernels);
    readBool(settings, "main/vk_validation_layers", p.vkValidationLayers);
    readUInt(settings, "main/cpu_reserved_cores", p.cpuReservedCores);
    readBool(settings, "main/cpu_enable", p.cpuEnable);
    readUInt(settings, "main/io_threads_limit_hint", p.ioThreadsLimitHint);
    p.tiepointWeightingFactor =
        settings.value("main/tiepoint_weighting_factor", Variant(p.tiepointWeightingFactor)).toDouble();
    h.processing = p;

    readBool(settings, "main/vk_verbose", h.vk_verbose);
    readBool(settings, "main/vk_experimental", h.vk_experimental);
    readBool(settings, "main/vk_validation", h.vk_validation);
    readBool(settings, "main/vk_rdoc_frames", h.vk_rdoc_frames);
    readBool(settings, "main/vk_time_kernels", h.vk_time_kernels);

    // The HTTP client's switches are off unless stored, whatever they were before.
    h.curl_ssl_no_revoke = settings.value("main/curl_ssl_no_revoke", Variant(false)).toBool();
    h.curl_verbose = settings.value("main/curl_verbose", Variant(false)).toBool();
}

void saveDeviceSelection(SettingsInterface& settings, const DeviceSettings& settingsRecord) {
    const ProcessingSettings& p = settingsRecord.processing;
    // Every device selected is stored as the absence of the key.
    if (p.gpuMask == 0xFFFFFFFFu)
        settings.remove("main/gpu_mask");
    else
        settings.setValue("main/gpu_mask", Variant(p.gpuMask), Variant());
    // Written as the integer 1 or 0, while loadDeviceSettings reads the key with toBool, so the
    // two forms must stay convertible.
    settings.setValue("main/cpu_enable", Variant(static_cast<std::int32_t>(p.cpuEnable ? 1 : 0)), Variant());
}

// Returns a copy made under the lock, because the record holds strings that another thread could
// be replacing.
DeviceSettings currentDeviceSettings() {
    std::lock_guard lock(currentMutex);
    return current;
}

void setCurrentDeviceSettings(const DeviceSettings& settings) {
    std::lock_guard lock(currentMutex);
    current = settings;
}
