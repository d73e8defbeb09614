#pragma once

// The settings that steer processing hardware and the HTTP client: GPU back ends and devices, the CPU's
// share in GPU steps, OpenCL and Vulkan diagnostics, thread limits, two HTTP client switches. They are not
// part of the options record; `loadDeviceSettings` reads them all into the record below and
// `saveDeviceSelection` writes back the two that the preferences dialog edits. The GPU layer, the engines,
// the HTTP client and the processing settings take their values from this record.

#include "python/settings_interface.h"

#include <cstdint>
#include <string>

// The fields of the processing settings that the store holds, plus the three the options apply copies in.
struct ProcessingDeviceSettings {
    std::uint32_t gpu_mask = 0xFFFFFFFFu;
    bool gpu_self_check = false;
    bool memory_guards = false;
    bool memory_guards_checks_after_kernels = false;
    bool vk_validation_layers = false;
    std::uint32_t cpu_reserved_cores = 1;
    bool cpu_enable = false;
    std::uint32_t io_threads_limit_hint = 5;
    std::int32_t project_compression = 6;
    bool project_absolute_paths = false;
    bool load_exif_thumbnails = false;
    double tiepoint_weighting_factor = 1.0;

    bool operator==(const ProcessingDeviceSettings&) const = default;
};

struct DeviceSettings {
    bool gpu_enable_cuda = true;
    bool gpu_enable_opencl = true;
    bool gpu_enable_vulkan = true;
    bool gpu_enable_spir = true;
    bool gpu_enable_spirv = true;
    bool gpu_enable_cpu = false;
    bool gpu_enable_blacklist = true;
    bool gpu_debug_mode = false;
    bool gpu_opencl_show_compile_log = false;
    bool gpu_opencl_print_image_types = false;
    bool gpu_opencl_share_context = true;
    std::string gpu_opencl_program_path;
    std::string gpu_opencl_compile_options;
    ProcessingDeviceSettings processing;
    bool vk_verbose = false;
    bool vk_experimental = false;
    bool vk_validation = false;
    bool vk_rdoc_frames = false;
    bool vk_time_kernels = false;
    bool curl_ssl_no_revoke = false;
    bool curl_verbose = false;

    bool operator==(const DeviceSettings&) const = default;
};

// Reads every key with the record's current value as default, except the two HTTP client switches, which
// default to off.
void loadDeviceSettings(const SettingsInterface& settings, DeviceSettings& holders);
// Writes the device mask (removing the key when every device is selected) and the CPU flag.
void saveDeviceSelection(SettingsInterface& settings, const DeviceSettings& current);

// The process-wide record, read by the layers that use it.
DeviceSettings currentDeviceSettings();
void setCurrentDeviceSettings(const DeviceSettings& settings);
