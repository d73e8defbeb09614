/*
 * Decides whether two descriptions of a GPU mean the same device. setName derives a trimmed name
 * by cutting vendor words off the front and a fixed phrase off the end, and matches falls back on
 * that name when this side has no PCI location. Both sides go through the same trimming, so
 * differences in vendor words do not matter.
 */
#include "gpu/tvk/device_identity.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

const char* verdict(bool equal) { return equal ? "match" : "do not match"; }

}  // namespace

DeviceIdentity::DeviceIdentity(int32_t pci_bus, int32_t pci_device, uint32_t vendor_id, const std::string& name)
    : pci_bus_(pci_bus), pci_device_(pci_device), vendor_id_(vendor_id) {
    setName(name);
}

// Sets both names together; assigning device_name_ directly would leave matches comparing a stale
// trimmed name.
void DeviceIdentity::setName(const std::string& name) {
    device_name_ = name;
    trimmed_name_ = trimName(name);
}

// Ignores case. On a mismatch the text comes back unchanged, leading spaces included; after a
// match the spaces that follow the prefix go too.
std::string DeviceIdentity::stripPrefix(const std::string& text, const std::string& prefix) {
    const size_t n = std::min(text.size(), prefix.size());
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return text;
    size_t start = n;
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start);
}

// Reverses both strings so that the suffix becomes a prefix, then turns the result back.
std::string DeviceIdentity::stripSuffix(const std::string& text, const std::string& suffix) {
    std::string result = stripPrefix(std::string(text.rbegin(), text.rend()), std::string(suffix.rbegin(), suffix.rend()));
    std::reverse(result.begin(), result.end());
    return result;
}

std::string DeviceIdentity::trimName(const std::string& name) {
    std::string result = name;
    // Each word is tried once, in this order, so "Intel(R) Arc" becomes "(R) Arc" and then "Arc".
    for (const char* prefix : {"amd", "nvidia", "intel", "(r)"}) result = stripPrefix(result, prefix);
    return stripSuffix(result, "compute engine");
}

bool DeviceIdentity::matches(const DeviceIdentity& other) const {
    // Only this side is tested, so the comparison is not symmetric. The vendor IDs are printed but
    // do not affect the result.
    if (pci_bus_ == -1 && pci_device_ == -1) {
        const bool names_equal = trimmed_name_ == other.trimmed_name_;
        if (vk_verbose) {
            std::cout << "Comparing names..." << std::endl;
            std::cout << "VENDOR IDS " << verdict(vendor_id_ == other.vendor_id_) << " " << vendor_id_ << " vs "
                      << other.vendor_id_ << std::endl;
            std::cout << "DEVICE NAMES " << verdict(names_equal) << " " << trimmed_name_ << " vs "
                      << other.trimmed_name_ << " lens " << " " << trimmed_name_.size() << " vs "
                      << other.trimmed_name_.size() << std::endl;
        }
        return names_equal;
    }
    const bool bus_equal = pci_bus_ == other.pci_bus_;
    const bool device_equal = pci_device_ == other.pci_device_;
    if (vk_verbose) {
        std::cout << "Comparing PCI..." << std::endl;
        std::cout << "PCI IDS " << verdict(bus_equal) << " " << uint32_t(pci_bus_) << " vs " << uint32_t(other.pci_bus_)
                  << std::endl;
        std::cout << "DEVICE IDS " << verdict(device_equal) << " " << uint32_t(pci_device_) << " vs "
                  << uint32_t(other.pci_device_) << std::endl;
    }
    return bus_equal && device_equal;
}

}  // namespace tvk
