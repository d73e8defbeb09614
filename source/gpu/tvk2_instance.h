#pragma once

// The process-wide Vulkan instances of the compute layer: at most one plain instance and one with the
// Khronos validation layer and a message callback, shared by every device context made with the same
// validation flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/tvk2_vulkan.h"

namespace tvk2 {

class InstanceContext {
public:
    explicit InstanceContext(bool validation);
    ~InstanceContext();
    InstanceContext(const InstanceContext&) = delete;
    InstanceContext& operator=(const InstanceContext&) = delete;

    const vk::raii::Instance& instance() const { return *instance_; }
    const vk::raii::Context& context() const { return *vk_context_; }
    uint64_t id() const { return id_; }
    bool validationEnabled() const { return validation_enabled_; }
    bool validationMessageSeen() const { return validation_message_seen_.load(); }

    uint64_t id_ = 0;
    std::shared_ptr<vk::raii::Context> vk_context_;
    std::shared_ptr<vk::raii::Instance> instance_;
    std::shared_ptr<VkDebugUtilsMessengerEXT> debug_messenger_;
    bool validation_enabled_ = false;
    // Set for every validation message reported on the error stream; tests fail on it.
    std::atomic<bool> validation_message_seen_{false};
};

std::shared_ptr<InstanceContext> getInstanceContext(bool validation);
// Called once as the program shuts down.
void releaseInstanceContexts();

vk::raii::Instance createInstance(const vk::raii::Context& loader, bool validation);

// The loader library, opened once per instance context: "libvulkan.so", else "libvulkan.so.1". Throws
// std::runtime_error "Failed to load vulkan library!" when neither opens.
std::shared_ptr<vk::raii::Context> openLoader();
// The library names openLoader tries, in order; a process (a test) may point it elsewhere.
void setLoaderLibraryNames(std::vector<std::string> names);

VKAPI_ATTR VkBool32 VKAPI_CALL debugMessageCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

}  // namespace tvk2
