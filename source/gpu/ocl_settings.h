#pragma once

// The OpenCL settings of the process. The application loads them at start-up and when the preferences are
// applied; engines read them when they are made and when they build programs.

#include <cstdint>
#include <string>

namespace ocl {

struct Settings {
    std::string compile_options;      // "main/gpu_opencl_compile_options"
    bool share_context = true;        // "main/gpu_opencl_share_context"
    bool show_compile_log = false;    // "main/gpu_opencl_show_compile_log"
    bool enable_spir = true;          // "main/gpu_enable_spir"
    bool enable_spirv = true;         // "main/gpu_enable_spirv"
    std::string program_path;         // "main/gpu_opencl_program_path"
};

// A copy of the current settings, and their replacement as a whole.
Settings settings();
void setSettings(const Settings& settings);

// The kernel cache folder (with its closing "/", empty when there is none), its limit in megabytes
// ("main/kernel_cache_size") and the build number that the cache keys carry (0 without a folder).
void setKernelCacheFolder(const std::string& folder);
std::string kernelCacheFolder();
void setKernelCacheSizeLimit(int32_t megabytes);
int32_t kernelCacheSizeLimit();
void setKernelCacheVersion(int32_t version);
int32_t kernelCacheVersion();

}  // namespace ocl
