#pragma once

// The Vulkan compute engine and device listing as the GPU layer reaches them. Devices are named by their
// position in the physical device enumeration of the engine's shared instance. The layer calls Vulkan only
// through the engine and record members and the VulkanInterface below: the Vulkan compute engine installs
// the real provider, tests install a fake, and until one is installed Vulkan behaves as on a machine
// without its loader.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/data_type.h"

class any_image;

namespace vk::raii {
class Instance;
}

namespace tvk2 {

// VkImageLayout values the layer uses.
constexpr int32_t kImageLayoutUndefined = 0;
constexpr int32_t kImageLayoutGeneral = 1;

// Major, minor, patch, build; -1 where the number is absent.
using Version = std::array<int32_t, 4>;

// The description of one physical device.
struct DeviceInfo {
    explicit DeviceInfo(uint64_t index = 0) : index_(index) {}

    bool isCpu() const { return type_ == 4; }
    bool isGpu() const { return type_ >= 1 && type_ <= 3; }
    bool isMesa() const { return vendor_id_ == 0x10005; }
    bool hasExtension(const std::string& name) const { return extensions_.count(name) != 0; }
    // The budget extension, or a processor device, whose budget is the host's memory.
    bool hasMemoryBudget() const { return hasExtension("VK_EXT_memory_budget") || isCpu(); }

    // The suitability check of the Vulkan compute engine (tvk2_device_info.cpp): fills the description from
    // the device and tells whether the engine can run on it, printing why not unless `silent`. Without an
    // instance it uses the shared plain instance.
    bool checkSuitable(const vk::raii::Instance& instance, bool silent);
    bool checkSuitable(bool silent);
    // Free device memory in bytes; needs hasMemoryBudget().
    uint64_t freeMemory(const vk::raii::Instance& instance) const;
    uint64_t freeMemory() const;
    // The "Using device: " line.
    void printUsingDevice() const;

    uint64_t index_ = 0;
    std::string name_;
    // VkPhysicalDeviceType: 0 other, 1 integrated, 2 discrete, 3 virtual, 4 CPU.
    uint32_t type_ = 0;
    uint32_t vendor_id_ = 0;
    std::string vendor_name_;
    Version api_version_ = {-1, -1, -1, -1};
    Version driver_version_ = {-1, -1, -1, -1};
    uint64_t memory_size_ = 0;
    uint32_t max_workgroup_invocations_ = 0;
    uint64_t min_storage_buffer_offset_alignment_ = 0;
    uint32_t max_per_stage_descriptor_samplers_ = 0;
    uint32_t max_fragment_output_attachments_ = 0;
    uint32_t max_image_array_layers_ = 0;
    uint32_t max_image_dimension_2d_ = 0;
    std::array<uint32_t, 3> max_workgroup_count_ = {0, 0, 0};
    bool has_pci_bus_info_ = false;
    uint32_t pci_domain_ = 0;
    uint32_t pci_bus_ = 0;
    uint32_t pci_device_ = 0;
    uint32_t pci_function_ = 0;
    std::set<std::string> extensions_;
};

namespace raii {

// A buffer of the engine; destroying the last holder frees the buffer and its memory.
class BufferData {
public:
    virtual ~BufferData() = default;
    BufferData(const BufferData&) = delete;
    BufferData& operator=(const BufferData&) = delete;

protected:
    BufferData() = default;
};

// A 2-D array image of the engine, with its layers and mip levels.
class ImageData {
public:
    virtual ~ImageData() = default;
    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Moves the image from `oldLayout`, which must be its recorded layout, to `newLayout` and returns when
    // the device has done so.
    virtual void transitionLayout(int32_t oldLayout, int32_t newLayout) = 0;

protected:
    ImageData() = default;
};

}  // namespace raii

// The compute engine of one Vulkan device. The members below are everything the GPU layer calls; failed
// Vulkan calls throw vk_exception or vk_bad_alloc.
class VulkanEngine {
public:
    virtual ~VulkanEngine() = default;

    // The teardown the owning context runs, in this order, before it lets the engine go.
    virtual void releaseCaches() = 0;
    virtual void releaseStagingBuffers() = 0;
    virtual void clearFences() = 0;

    // The device's storage buffer offset alignment: guard sizes must be multiples of it.
    virtual uint64_t bufferOffsetAlignment() const = 0;
    virtual std::shared_ptr<raii::BufferData> createDeviceBuffer(uint64_t size) = 0;
    virtual void addAllocatedBytes(uint64_t size) = 0;
    virtual void subAllocatedBytes(uint64_t size) = 0;
    // Synchronous transfers and fills at a byte offset of the buffer.
    virtual void writeBuffer(raii::BufferData& buffer, uint64_t offset, uint64_t size, const void* data) = 0;
    virtual void readBuffer(raii::BufferData& buffer, uint64_t offset, uint64_t size, void* data) = 0;
    virtual void fillBuffer(raii::BufferData& buffer, const void* pattern, uint64_t patternSize, uint64_t offset,
                            uint64_t size) = 0;

    // Single-channel layers of the element type's format; four-channel layers of the type's multichannel
    // format; one 32-bit float depth layer.
    virtual std::shared_ptr<raii::ImageData> createImage(uint32_t width, uint32_t height, uint32_t layers,
                                                         DataType type, uint32_t levels) = 0;
    virtual std::shared_ptr<raii::ImageData> createMultichannelImage(uint32_t width, uint32_t height,
                                                                     uint32_t layers, uint32_t channels,
                                                                     DataType type) = 0;
    virtual std::shared_ptr<raii::ImageData> createDepthImage(uint32_t width, uint32_t height) = 0;
    // Level 0 from a host image of the device image's shape; a host image already sized for the level.
    virtual void writeImage(raii::ImageData& image, const any_image& host) = 0;
    virtual void readImage(raii::ImageData& image, any_image& host, uint32_t level) = 0;
    virtual void generateMipmapLevels(raii::ImageData& image, uint32_t levels) = 0;
    // Every sample of level 0 in every layer.
    virtual void fillImage(raii::ImageData& image, int8_t value) = 0;
    virtual void fillImage(raii::ImageData& image, uint8_t value) = 0;
    virtual void fillImage(raii::ImageData& image, int16_t value) = 0;
    virtual void fillImage(raii::ImageData& image, uint16_t value) = 0;
    virtual void fillImage(raii::ImageData& image, int32_t value) = 0;
    virtual void fillImage(raii::ImageData& image, uint32_t value) = 0;
    virtual void fillImage(raii::ImageData& image, half value) = 0;
    virtual void fillImage(raii::ImageData& image, float value) = 0;
};

}  // namespace tvk2

namespace gpu {

// The process-wide part of Vulkan: listing, device checks, engine creation and memory estimates.
class VulkanInterface {
public:
    virtual ~VulkanInterface() = default;

    // Appends the usable devices, sorted by name and then index; false after a failure it reported (unless
    // silent), with the devices found before it kept.
    virtual bool enumerateDevices(std::vector<tvk2::DeviceInfo>& devices, bool silent) = 0;
    // The engine of a device, set up; `validation` switches the validation layers on.
    virtual std::shared_ptr<tvk2::VulkanEngine> createEngine(uint64_t deviceIndex, bool validation) = 0;
    // Makes a device context for the device and releases it again: false when it cannot be set up.
    virtual bool initDeviceContext(uint64_t deviceIndex) = 0;
    // Prints the device's "Using device: " report.
    virtual void printDeviceReport(uint64_t deviceIndex) = 0;
    // The checked description of a device; false when the device does not pass the check.
    virtual bool describeDevice(uint64_t deviceIndex, tvk2::DeviceInfo& info) = 0;
    // Free memory from the memory budget of a described device that has one.
    virtual uint64_t freeMemory(const tvk2::DeviceInfo& info) = 0;
    // Bytes of an image of `layers` layers and `levels` mip levels whose texels hold `channels` elements.
    virtual uint64_t estimateImageMemory(uint64_t width, uint64_t height, DataType type, uint64_t channels,
                                         uint64_t layers, uint32_t levels) = 0;
};

std::shared_ptr<VulkanInterface> vulkanInterface();
// Installs a provider for the whole process; an empty pointer brings back the stand-in without Vulkan.
void setVulkanInterface(std::shared_ptr<VulkanInterface> provider);

}  // namespace gpu
