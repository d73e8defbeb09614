#pragma once

// The Vulkan instance of the rendering engine. Constructing it opens the loader library, fills VKF (shared
// with the compute engine), checks the wanted layers and extensions and creates a Vulkan 1.1 instance; with
// validation it adds the Khronos validation layer and a debug report callback that prints the layer's
// warnings (standard output) and errors (standard error). The engine context owns it and destroys it after
// every device.

#include <atomic>
#include <cstdint>
#include <vector>

#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Instance {
public:
    explicit Instance(bool validation);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    VkInstance handle() const { return static_cast<VkInstance>(*instance_); }
    const vk::raii::Instance& vk() const { return instance_; }

    std::vector<const char*> requiredLayers();
    std::vector<const char*> requiredExtensions();
    void createDebugReportCallback();

    static VKAPI_ATTR VkBool32 VKAPI_CALL debugReportCallback(VkDebugReportFlagsEXT flags,
                                                              VkDebugReportObjectTypeEXT object_type, uint64_t object,
                                                              size_t location, int32_t message_code,
                                                              const char* layer_prefix, const char* message,
                                                              void* user_data);
    // Reports that reached the callback since the process started; tests fail on a change.
    static uint64_t reportCount() { return report_count_.load(); }

private:
    // Opens the loader library ("libvulkan.so", else "libvulkan.so.1") and returns its vkGetInstanceProcAddr;
    // `library` receives the handle.
    static PFN_vkGetInstanceProcAddr openLibrary(void*& library);

    bool validation_;
    void* library_ = nullptr;  // kept open for the instance's life, closed after everything else
    vk::raii::Context vk_context_;
    vk::raii::Instance instance_{nullptr};
    vk::raii::DebugReportCallbackEXT debug_report_callback_{nullptr};

    static std::atomic<uint64_t> report_count_;
};

}  // namespace tvk
