/*
 * Starts Vulkan for the engine: finds the loader library at run time, fills the function table
 * VKF, checks layers and extensions, then creates the instance and, with validation, its report
 * callback. VKF is filled twice, first from the loader's entry point for the queries that come
 * before an instance, then from the instance itself. The library must outlive what was created
 * through it, so both a failing constructor and the destructor take down callback, instance and
 * library in that order.
 */
#include "gpu/tvk/instance.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/exceptions.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

std::atomic<uint64_t> Instance::report_count_{0};

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kDebugReportExtension = "VK_EXT_debug_report";

// Closes a library handle on every path out of a scope unless released.
struct LibraryGuard {
    void* handle = nullptr;
    ~LibraryGuard() {
        if (handle) dlclose(handle);
    }
};

}  // namespace

// Leaves nothing open on failure, because the constructor's first call comes before its guard
// exists: a missing symbol closes the handle and sets `library` back to null.
PFN_vkGetInstanceProcAddr Instance::openLibrary(void*& library) {
    library = dlopen("libvulkan.so", RTLD_NOW);
    if (!library) library = dlopen("libvulkan.so.1", RTLD_NOW);
    if (!library) throw std::runtime_error("Failed to load vulkan library!");
    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (!get_proc) {
        dlclose(library);
        library = nullptr;
        throwAssertionError("vkGetInstanceProcAddr loaded", 79);
    }
    return get_proc;
}

// library_ is declared ahead of vk_context_, so its null initialiser has already run when the
// lambda stores the handle; in the other order it would wipe the handle.
Instance::Instance(bool validation)
    : validation_(validation), vk_context_([this] { return openLibrary(library_); }()) {
    LibraryGuard owned{library_};  // released below once construction succeeded
    try {
        // dlopen counts references: closing this second handle at the end of the block leaves the
        // library loaded through library_, so the pointers in VKF stay valid.
        LibraryGuard second;
        VKF.init(openLibrary(second.handle));

        const std::vector<const char*> layers = requiredLayers();
        const std::vector<const char*> extensions = requiredExtensions();

        vk::ApplicationInfo application("Tavisol Corvantis", 0, "CorvantisVkEngine", 0, VK_API_VERSION_1_1);
        vk::InstanceCreateInfo info({}, &application, layers, extensions);
        instance_ = vk::raii::Instance(vk_context_, info);
        VKF.init(static_cast<VkInstance>(*instance_));

        if (validation_) createDebugReportCallback();
    } catch (...) {
        // The destructor does not run for a constructor that throws, and members are destroyed
        // only after `owned` has closed the library, so they are emptied here first.
        debug_report_callback_.clear();
        instance_.clear();
        throw;  // `owned` closes the library after the members above are gone
    }
    owned.handle = nullptr;
}

Instance::~Instance() {
    debug_report_callback_.clear();
    instance_.clear();
    // vk_context_ holds no library handle of its own; the one opened for it closes last.
    if (library_) dlclose(library_);
}

std::vector<const char*> Instance::requiredLayers() {
    std::vector<const char*> names;
    if (validation_) names.push_back(kValidationLayer);
    uint32_t instance_layer_count = 0;
    VK_CHECK(VKF.vkEnumerateInstanceLayerProperties(&instance_layer_count, nullptr));
    std::vector<VkLayerProperties> instance_layers(instance_layer_count);
    VK_CHECK(VKF.vkEnumerateInstanceLayerProperties(&instance_layer_count, instance_layers.data()));
    // Without validation `names` is empty and the loop has nothing to reject.
    for (const char* name : names) {
        bool found = false;
        for (const auto& layer : instance_layers) found = found || std::strcmp(layer.layerName, name) == 0;
        if (!found) throw std::runtime_error(std::string("Layer not found: ") + name);
    }
    return names;
}

std::vector<const char*> Instance::requiredExtensions() {
    std::vector<const char*> names;
    if (validation_) names.push_back(kDebugReportExtension);
    uint32_t extension_count = 0;
    VK_CHECK(VKF.vkEnumerateInstanceExtensionProperties(nullptr, &extension_count, nullptr));
    std::vector<VkExtensionProperties> extension_properties(extension_count);
    VK_CHECK(VKF.vkEnumerateInstanceExtensionProperties(nullptr, &extension_count, extension_properties.data()));
    for (const char* name : names) {
        bool found = false;
        for (const auto& e : extension_properties) found = found || std::strcmp(e.extensionName, name) == 0;
        if (!found) {
            std::cout << "Extension " << name << " is missing in the driver " << std::endl;
            throw std::runtime_error(std::string("Extension not found: ") + name);
        }
    }
    return names;
}

void Instance::createDebugReportCallback() {
    // Performance, information and debug messages are not subscribed, so this registration neither
    // prints nor counts them.
    vk::DebugReportCallbackCreateInfoEXT info(
        vk::DebugReportFlagBitsEXT::eWarning | vk::DebugReportFlagBitsEXT::eError,
        reinterpret_cast<PFN_vkDebugReportCallbackEXT>(&Instance::debugReportCallback), nullptr);
    debug_report_callback_ = vk::raii::DebugReportCallbackEXT(instance_, info);
}

VkBool32 Instance::debugReportCallback(VkDebugReportFlagsEXT flags, VkDebugReportObjectTypeEXT, uint64_t, size_t,
                                       int32_t message_code, const char* layer_prefix, const char* message, void*) {
    // Atomic, since reports can arrive on whichever thread is calling Vulkan.
    ++report_count_;
    std::string line;
    if (flags & VK_DEBUG_REPORT_ERROR_BIT_EXT) line += "ERROR:";
    if (flags & VK_DEBUG_REPORT_WARNING_BIT_EXT) line += "WARNING:";
    if (flags & VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT) line += "PERFORMANCE:";
    if (flags & VK_DEBUG_REPORT_INFORMATION_BIT_EXT) line += "INFO:";
    if (flags & VK_DEBUG_REPORT_DEBUG_BIT_EXT) line += "DEBUG:";
    // Null strings become empty ones, as std::string must not be built from null. An error with
    // prefix "Layer", code 7 and message "x" reads "ERROR: [Layer] Code 7 : x".
    line += std::string(" [") + (layer_prefix ? layer_prefix : "") + "] Code " + std::to_string(message_code) +
            " : " + (message ? message : "");
    if (flags & VK_DEBUG_REPORT_ERROR_BIT_EXT)
        std::cerr << line + "\n";
    else
        std::cout << line + "\n";
    std::fflush(stdout);
    // VK_FALSE lets the Vulkan call that raised the report carry on.
    return VK_FALSE;
}

}  // namespace tvk
