/*
 * Keeps the process-wide Vulkan provider in one slot that starts out with NoVulkan, so callers get
 * an object to call even before an engine is installed.
 */
#include "gpu/vulkan_interface.h"

#include <iostream>

#include "gpu/gpu_errors.h"
#include "gpu/interface_slot.h"

namespace gpu {

namespace {

constexpr const char* kNoLoader = "Failed to load vulkan library!";

// A process without the Vulkan engine: the loader counts as missing.
class NoVulkan : public VulkanInterface {
public:
    // Calls with a bool result report the missing loader as false; those that owe the caller an
    // engine or a number throw instead.
    bool enumerateDevices(std::vector<tvk2::DeviceInfo>&, bool silent) override {
        if (!silent) std::cerr << "Vulkan devices enumeration failed: " << kNoLoader << std::endl;
        return false;
    }
    std::shared_ptr<tvk2::VulkanEngine> createEngine(uint64_t, bool) override { throw tvk2::vk_exception(kNoLoader); }
    bool initDeviceContext(uint64_t) override { return false; }
    void printDeviceReport(uint64_t) override {}
    bool describeDevice(uint64_t, tvk2::DeviceInfo&) override { return false; }
    uint64_t freeMemory(const tvk2::DeviceInfo&) override { throw tvk2::vk_exception(kNoLoader); }
    uint64_t estimateImageMemory(uint64_t, uint64_t, DataType, uint64_t, uint64_t, uint32_t) override {
        throw tvk2::vk_exception(kNoLoader);
    }
};

// Built on first use, so a provider can be installed during static initialisation of another
// source file.
InterfaceSlot<VulkanInterface>& slot() {
    static InterfaceSlot<VulkanInterface> instance(std::make_shared<NoVulkan>());
    return instance;
}

}  // namespace

// The caller shares ownership, so a provider it is using outlives a replacement.
std::shared_ptr<VulkanInterface> vulkanInterface() { return slot().get(); }

void setVulkanInterface(std::shared_ptr<VulkanInterface> provider) { slot().set(std::move(provider)); }

}  // namespace gpu
