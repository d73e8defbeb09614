#pragma once

// Shader modules by file name ("mosaic.vert.spv", "ncc/edge_id.frag.spv"), made once per (name, stage) and
// device. The code comes from a non-empty file of that name under the folder named by VK_SHADER_OVERRIDE
// when there is one, else from the shader tables compiled into the program.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/data_type.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class ShaderModule {
public:
    // Throws std::runtime_error "No such Vulkan shader: <name>" when neither source holds the name, and
    // refuses override files that are not SPIR-V before they reach the driver.
    ShaderModule(const vk::raii::Device* device, const std::string& path, const std::string& name,
                 vk::ShaderStageFlagBits stage);
    virtual ~ShaderModule();
    ShaderModule(const ShaderModule&) = delete;
    ShaderModule& operator=(const ShaderModule&) = delete;

    VkShaderModule handle() const { return module_; }
    const std::string& entryPoint() const { return entry_point_; }
    vk::ShaderStageFlagBits stage() const { return stage_; }
    std::string name() const { return name_; }

private:
    const vk::raii::Device* device_;
    std::string path_;
    std::string name_;
    std::string entry_point_;
    VkShaderModule module_ = VK_NULL_HANDLE;
    vk::ShaderStageFlagBits stage_;
};

class ShaderCache {
public:
    // Reads VK_SHADER_OVERRIDE once, here.
    explicit ShaderCache(const vk::raii::Device* device);
    ShaderCache(const ShaderCache&) = delete;
    ShaderCache& operator=(const ShaderCache&) = delete;

    // Never null; owned by the cache. A failed creation caches nothing, so a later call tries again.
    ShaderModule* get(const std::string& name, vk::ShaderStageFlagBits stage);

private:
    const vk::raii::Device* device_;
    std::map<std::string, std::unique_ptr<ShaderModule>> modules_;
    std::mutex mutex_;
    std::string override_dir_;
};

// Variant file names: stem + [n] + [short type names] + ".spv", such as ("mosaic.frag", 1, float32, float32)
// giving "mosaic.frag132f32f.spv".
std::string shaderFileName(const std::string& stem);
std::string shaderFileName(const std::string& stem, DataType t);
std::string shaderFileName(const std::string& stem, int n);
std::string shaderFileName(const std::string& stem, int n, DataType t);
std::string shaderFileName(const std::string& stem, int n, DataType t, DataType u);

}  // namespace tvk
