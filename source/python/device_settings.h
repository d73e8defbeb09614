#pragma once

// The settings that steer processing hardware and the HTTP client: GPU back ends and devices, the CPU's
// share in GPU steps, OpenCL and Vulkan diagnostics, thread limits, two HTTP client switches. They are not
// part of the options record; `loadDeviceSettings` reads them all into the record below and
// `saveDeviceSelection` writes back the two that the preferences dialog edits. The GPU layer, the engines,
// the HTTP client and the processing settings take their values from this record.

#include "document/processing_settings.h"
#include "python/settings_interface.h"

#include <cstdint>
#include <string>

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
    // The fields of the processing settings record that the store holds.
    ProcessingSettings processing;
    bool vk_verbose = false;
    bool vk_experimental = false;
    bool vk_validation = false;
    bool vk_rdoc_frames = false;
    bool vk_time_kernels = false;
    bool curl_ssl_no_revoke = false;
    bool curl_verbose = false;

};

// Reads every key with the record's current value as default, except the two HTTP client switches, which
// default to off.
void loadDeviceSettings(const SettingsInterface& settings, DeviceSettings& holders);
// Writes the device mask (removing the key when every device is selected) and the CPU flag.
void saveDeviceSelection(SettingsInterface& settings, const DeviceSettings& current);

// The process-wide record, read by the layers that use it until they hold their own switches.
DeviceSettings currentDeviceSettings();
void setCurrentDeviceSettings(const DeviceSettings& settings);
