/*
 * Turns shader names into Vulkan shader modules and keeps them for reuse. ShaderCache::get builds
 * a key and an optional disk path, and on a miss constructs a ShaderModule, which looks for code
 * on disk first and in the built-in tables second. The shaderFileName overloads build the names
 * for shader variants. The cache and its modules hold a plain pointer to the device, so the device
 * must outlive them.
 */
#include "gpu/tvk/shader_cache.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/utf8_fstream.h"
#include "gpu/ocl_shader_tables.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

// The first word of every SPIR-V module, as read on a machine of the same byte order as the file.
constexpr uint32_t kSpirvMagic = 0x07230203;

std::string shortName(DataType t) { return DataTypeInfo(t).short_name; }

}  // namespace

ShaderModule::ShaderModule(const vk::raii::Device* device, const std::string& path, const std::string& name,
                           vk::ShaderStageFlagBits stage)
    : device_(device), path_(path), name_(name), entry_point_("main"), stage_(stage) {
    std::vector<char> file_bytes;
    size_t size = 0;
    struct stat status {};
    // A missing override file is passed over silently; the stream would report it as a failure.
    if (!path_.empty() && ::stat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        // Opening at the end makes tellg return the file size; the seek back to 0 is needed before
        // reading.
        utf8::ifstream file(path_, std::ios::in | std::ios::binary | std::ios::ate);
        if (file.is_open()) {
            size = size_t(file.tellg());
            file.seekg(0);
            file_bytes.resize(size);
            file.read(file_bytes.data(), std::streamsize(size));
            if (size_t(file.gcount()) != size) throw std::runtime_error("Can't read shader file " + path_);
            if (vk_verbose) std::cout << "Loaded shader " << name_ << " from disk at " << path_ << std::endl;
        }
    }
    // Declared out here because `code` points into it and must stay valid until the module is
    // created.
    std::vector<uint32_t> words;
    const uint32_t* code = nullptr;
    // Zero covers no path, no regular file, a file that could not be opened and an empty file; all
    // of these fall back to the built-in table.
    if (size == 0) {
        words = findShaderWords(name_);
        if (!words.empty()) {
            code = words.data();
            size = words.size() * 4;
            if (vk_verbose) std::cout << "Loaded shader " << name_ << " from module" << std::endl;
        }
    } else {
        // Override files are a developer's input: refuse what is not SPIR-V instead of handing it over.
        uint32_t magic = 0;
        // A file shorter than 4 bytes leaves `magic` at 0 and is refused below. A 10-byte file
        // fails too, since 10 % 4 is 2.
        if (size >= 4) std::memcpy(&magic, file_bytes.data(), 4);
        if (size % 4 != 0 || magic != kSpirvMagic)
            throw std::runtime_error("Not a SPIR-V module: " + path_);
        words.resize(size / 4);
        std::memcpy(words.data(), file_bytes.data(), size);
        code = words.data();
    }
    if (size == 0) throw std::runtime_error("No such Vulkan shader: " + name_);

    vk::ShaderModuleCreateInfo info({}, size, code);
    // The plain handle returns a module without an owning wrapper, which is why the destructor has
    // to destroy it.
    const vk::Device handle(**device_);
    module_ = static_cast<VkShaderModule>(handle.createShaderModule(info, nullptr, VKF));
}

ShaderModule::~ShaderModule() {
    if (module_ != VK_NULL_HANDLE) VKF.vkDestroyShaderModule(static_cast<VkDevice>(**device_), module_, nullptr);
}

ShaderCache::ShaderCache(const vk::raii::Device* device) : device_(device) {
    const char* dir = std::getenv("VK_SHADER_OVERRIDE");
    override_dir_ = dir ? dir : "";
}

ShaderModule* ShaderCache::get(const std::string& name, vk::ShaderStageFlagBits stage) {
    // The stage is part of the key, so one name asked for in two stages gives two modules.
    const std::string key = name + vk::to_string(stage);
    // Names may contain a folder: with the override folder "ovr", "ncc/edge_id.frag.spv" is looked
    // for at "ovr/ncc/edge_id.frag.spv".
    const std::string path = override_dir_.empty() ? std::string() : override_dir_ + "/" + name;
    // Held during creation as well, so two threads asking for the same shader cannot both build
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = modules_.find(key);
    if (found == modules_.end())
        found = modules_.emplace(key, std::make_unique<ShaderModule>(device_, path, name, stage)).first;
    return found->second.get();
}

std::string shaderFileName(const std::string& stem) { return stem + ".spv"; }
std::string shaderFileName(const std::string& stem, DataType t) { return stem + shortName(t) + ".spv"; }
std::string shaderFileName(const std::string& stem, int n) { return stem + std::to_string(n) + ".spv"; }
std::string shaderFileName(const std::string& stem, int n, DataType t) {
    return stem + std::to_string(n) + shortName(t) + ".spv";
}
std::string shaderFileName(const std::string& stem, int n, DataType t, DataType u) {
    return stem + std::to_string(n) + shortName(t) + shortName(u) + ".spv";
}

}  // namespace tvk
