// The Vulkan compute engine as the GPU layer's Vulkan provider.

#include <iostream>

#include "core/exceptions.h"
#include "gpu/tvk2_device_info.h"
#include "gpu/tvk2_engine.h"
#include "gpu/tvk2_formats.h"

namespace tvk2 {

namespace {

// Adapts the compute engine to the interface through which the GPU layer reaches Vulkan.
// Enumeration and context creation turn a std::exception into a false result, while the other
// calls let it pass to the caller. It holds no state of its own.
class EngineProvider : public gpu::VulkanInterface {
public:
    bool enumerateDevices(std::vector<DeviceInfo>& devices, bool silent) override {
        try {
            // The qualified name picks the free function, as the member of the same name hides it
            // here. Found devices are appended, so earlier entries of the list stay.
            for (auto& d : tvk2::enumerateDevices()) devices.push_back(std::move(d));
            return true;
        } catch (const std::exception& e) {
            if (!silent) std::cerr << "Vulkan devices enumeration failed: " << e.what() << std::endl;
            return false;
        }
    }
    std::shared_ptr<VulkanEngine> createEngine(uint64_t deviceIndex, bool validation) override {
        return std::make_shared<ComputeEngine>(deviceIndex, validation);
    }
    bool initDeviceContext(uint64_t deviceIndex) override {
        try {
            // The context serves as a probe: it is destroyed on leaving the block, and just the
            // success of its construction is reported.
            VkContext context(deviceIndex, false);
            return true;
        } catch (const std::exception& e) {
            printException(e);
            return false;
        }
    }
    void printDeviceReport(uint64_t deviceIndex) override {
        DeviceInfo info(deviceIndex);
        if (!info.checkSuitable(true)) throwAssertionError(629844440093079LL, 731);
        info.printUsingDevice();
    }
    bool describeDevice(uint64_t deviceIndex, DeviceInfo& info) override {
        // The description is overwritten before the check, so it is filled in for an unsuitable
        // device too.
        info = DeviceInfo(deviceIndex);
        return info.checkSuitable(true);
    }
    uint64_t freeMemory(const DeviceInfo& info) override { return info.freeMemory(); }
    uint64_t estimateImageMemory(uint64_t width, uint64_t height, DataType type, uint64_t channels, uint64_t layers,
                                 uint32_t levels) override {
        return tvk2::estimateImageMemory(width, height, type, channels, layers, levels);
    }
};

}  // namespace

void useVulkanEngine() {
    gpu::setVulkanInterface(std::make_shared<EngineProvider>());
}

}  // namespace tvk2
