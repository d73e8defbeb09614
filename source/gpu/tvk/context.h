#pragma once

// The devices of the rendering engine, chosen once to match the GPUs enabled in the preferences.
// ContextBase is the process-wide set (instance, devices, optional RenderDoc capture); Context binds a thread
// to one of its devices. Every engine object keeps the Context it was made under, and through it the device
// set it was made on, so a later activation can never hand it another set's device.

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "gpu/tvk/device.h"
#include "gpu/tvk/device_identity.h"
#include "gpu/tvk/instance.h"

namespace tvk {

namespace exception {
// No device of this machine matches the enabled GPUs. It carries no message: the callers report it.
class NoSuitableDeviceException : public std::exception {};
}  // namespace exception

class ContextBase {
public:
    // Makes `devices` the active device set; an equal list (entry by entry, by DeviceIdentity::matches)
    // builds nothing. A failure leaves the active set and the stored list as they were.
    static void activate(const std::vector<DeviceIdentity>& devices);
    static void deactivate();
    static uint32_t deviceCount();
    static std::shared_ptr<ContextBase> global();
    static void startFrameCapture();
    static void endFrameCapture();

    // The candidates that match an enabled entry, in the candidates' order.
    static std::vector<std::unique_ptr<Device>> filterDevices(const std::vector<DeviceIdentity>& enabled,
                                                              std::vector<std::unique_ptr<Device>>& candidates);

    explicit ContextBase(const std::vector<DeviceIdentity>& enabled);
    ~ContextBase();
    ContextBase(const ContextBase&) = delete;
    ContextBase& operator=(const ContextBase&) = delete;

    Device& device(uint32_t index) const { return *devices_.at(index); }
    uint32_t usableDevices() const;
    const Instance& instance() const { return *instance_; }
    // Calls one capture entry of the RenderDoc table; nothing without RenderDoc.
    void startOrEndCapture(size_t slot) const;

private:
    std::unique_ptr<Instance> instance_;
    std::vector<std::unique_ptr<Device>> devices_;
    void* renderdoc_ = nullptr;
};

class Context {
public:
    // Binds the calling thread to device `device_index` of the active set; false (binding unchanged) when
    // there is no such device.
    static bool makeCurrent(uint32_t device_index);
    // The calling thread's binding; empty when unbound or when its device set is no longer the active one.
    static std::shared_ptr<Context> get();

    Context(uint32_t device_index, std::shared_ptr<ContextBase> base)
        : device_index_(device_index), base_(std::move(base)) {}
    // Throws std::runtime_error "querying uninitialized context" without a device set.
    Device& device() const;
    uint32_t deviceIndex() const { return device_index_; }
    const ContextBase* base() const { return base_.get(); }

private:
    uint32_t device_index_;
    std::shared_ptr<ContextBase> base_;
};

}  // namespace tvk
