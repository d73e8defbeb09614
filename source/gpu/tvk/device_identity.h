#pragma once

// A GPU named so that the program's GPU interfaces can be compared: PCI location (-1, -1 when the driver
// gives none), vendor ID, the reported name and that name without vendor words.

#include <cstdint>
#include <string>

namespace tvk {

class DeviceIdentity {
public:
    DeviceIdentity() = default;
    DeviceIdentity(int32_t pci_bus, int32_t pci_device, uint32_t vendor_id, const std::string& name);

    void setName(const std::string& name);
    std::string name() const { return device_name_; }
    std::string trimmedName() const { return trimmed_name_; }

    // `this` is a Vulkan device's identity, `other` an enabled GPU's: by PCI location when this one has
    // one, else by trimmed name.
    bool matches(const DeviceIdentity& other) const;

    static std::string trimName(const std::string& name);
    static std::string stripPrefix(const std::string& text, const std::string& prefix);
    static std::string stripSuffix(const std::string& text, const std::string& suffix);

    int32_t pci_bus_ = 0;
    int32_t pci_device_ = 0;
    uint32_t vendor_id_ = 0;
    std::string device_name_;
    std::string trimmed_name_;
};

}  // namespace tvk
