/*
 * Keeps one process-wide set of Vulkan devices and lets each thread bind to one of them.
 * Activation builds a new set from the enabled identities and swaps it in; threads then bind by
 * index and engine code reaches its device through that binding. Sets are shared by reference
 * count, so a replaced set lives until its last holder lets go. Two mutexes split the work: one
 * serializes whole activations, the other covers only the brief copy or swap of the active
 * pointer.
 */
#include "gpu/tvk/context.h"

#include <dlfcn.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

// `stored` is the list from the last successful activation and is touched only under
// activation_mutex. Activation takes activation_mutex first and pointer_mutex inside it; taking
// them in the reverse order elsewhere could deadlock.
struct ActiveState {
    std::mutex activation_mutex;
    std::mutex pointer_mutex;  // guards `active` itself for the short copies of readers
    std::shared_ptr<ContextBase> active;
    std::vector<DeviceIdentity> stored;
};

ActiveState& state() {
    static ActiveState* s = new ActiveState;  // outlives static destructors that may still hold objects
    return *s;
}

// Returns a counted copy, so the set stays alive for the caller even if another thread replaces it
// right after the lock is released.
std::shared_ptr<ContextBase> activeContext() {
    std::lock_guard<std::mutex> lock(state().pointer_mutex);
    return state().active;
}

// Holds a share of its device set. A thread bound to a replaced set keeps that set alive until it
// calls get(), rebinds or exits.
thread_local std::shared_ptr<Context> thread_binding;

void say(const std::string& line) {
    if (vk_verbose) std::cout << line << std::endl;
}

void sayIdentity(const DeviceIdentity& id, bool with_vendor) {
    say("Device ID: " + std::to_string(id.pci_device_));
    if (with_vendor) say("Vendor ID: " + std::to_string(id.vendor_id_));
    say("PCI ID: " + std::to_string(id.pci_bus_));
    say("Device Name: " + id.name());
    say("Trimmed Name: " + id.trimmedName());
}

// The RenderDoc in-application API 1.1.2 as far as it is used: the capture calls in the table's slots.
using CaptureCall = void* (*)(void* device, void* window);
// These are indices into an array of function pointers, not byte offsets: with 8-byte pointers,
// slot 19 lies at byte 152 and slot 21 at byte 168.
constexpr size_t kStartFrameCaptureSlot = 19;
constexpr size_t kEndFrameCaptureSlot = 21;

void callCapture(size_t slot) {
    const auto base = activeContext();
    if (!base) throw std::runtime_error("querying uninitialized context");
    base->startOrEndCapture(slot);
}

}  // namespace

void ContextBase::startOrEndCapture(size_t slot) const {
    if (!renderdoc_) return;
    // RenderDoc names a Vulkan device by the dispatch table stored at the start of the instance object.
    void* device_pointer = *reinterpret_cast<void**>(instance_->handle());
    auto table = static_cast<void**>(renderdoc_);
    // The null window is RenderDoc's wildcard, so the capture is not tied to a particular window.
    reinterpret_cast<CaptureCall>(table[slot])(device_pointer, nullptr);
}

ContextBase::ContextBase(const std::vector<DeviceIdentity>& enabled) {
    say("Initializing renderdoc...");
    if (vk_rdoc_frames) {
        // RTLD_NOLOAD finds the library only when it is already in the process, as when the
        // program was started under RenderDoc; it is not loaded from here.
        void* library = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
        using GetApi = int (*)(int, void**);
        auto get_api = library ? reinterpret_cast<GetApi>(dlsym(library, "RENDERDOC_GetAPI")) : nullptr;
        if (!get_api || get_api(10102, &renderdoc_) != 1 || !renderdoc_) {
            // A failed setup only switches capturing off: the null table turns later capture calls
            // into no-ops, and construction goes on.
            renderdoc_ = nullptr;
            std::cout << "Renderdoc initialization failed" << std::endl;
        }
    }
    say("Creating Vulkan instance...");
    instance_ = std::make_unique<Instance>(vk_validation.load());
    say("Enumerating devices...");
    auto candidates = enumerateDevices(*instance_);
    say("Filtering devices...");
    devices_ = filterDevices(enabled, candidates);
    // Matched devices were moved out, leaving null entries; clearing destroys the devices that
    // were not chosen.
    candidates.clear();
    if (devices_.empty()) {
        instance_.reset();
        throw exception::NoSuitableDeviceException();
    }
    // Orders by device handle value, highest first: handles 0x10, 0x30, 0x20 become 0x30, 0x20,
    // 0x10. A device index therefore follows neither the enabled list nor the enumeration order,
    // and may mean another GPU after the next activation.
    std::stable_sort(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) {
        return uint64_t(reinterpret_cast<uintptr_t>(static_cast<VkDevice>(*a))) >
               uint64_t(reinterpret_cast<uintptr_t>(static_cast<VkDevice>(*b)));
    });
    say("Global context initialized...");
}

ContextBase::~ContextBase() {
    // Devices in list order, then the instance.
    for (auto& device : devices_) device.reset();
    // Vulkan requires the devices to be gone before their instance is destroyed.
    devices_.clear();
    instance_.reset();
}

uint32_t ContextBase::usableDevices() const {
    const uint32_t count = uint32_t(devices_.size());
    // With frame capture on, only the first device is offered: 3 devices count as 1, and 0 stays
    // 0.
    return vk_rdoc_frames && count > 1 ? 1 : count;
}

std::vector<std::unique_ptr<Device>> ContextBase::filterDevices(const std::vector<DeviceIdentity>& enabled,
                                                                std::vector<std::unique_ptr<Device>>& candidates) {
    say("Got " + std::to_string(enabled.size()) + " enabled devices");
    for (const auto& entry : enabled) sayIdentity(entry, false);
    say("Got " + std::to_string(candidates.size()) + " candidates");
    std::vector<std::unique_ptr<Device>> result;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const DeviceIdentity id = candidates[i]->identity();
        say("Candidate " + std::to_string(i) + ":");
        say("Name " + candidates[i]->name());
        say("Trimmed Name " + id.trimmedName());
        say("PCI " + std::to_string(id.pci_bus_) + ":" + std::to_string(id.pci_device_));
        say("Vendor ID: " + std::to_string(id.vendor_id_));
        for (const auto& entry : enabled) {
            const bool matched = id.matches(entry);
            say(matched ? "Device matched the following enabled device:"
                        : "Device did not match the following enabled device:");
            sayIdentity(entry, true);
            if (matched) {
                result.push_back(std::move(candidates[i]));
                // Leaving at the first match keeps a candidate from being moved twice when several
                // enabled entries fit it.
                break;
            }
        }
    }
    say("Found " + std::to_string(result.size()) + " enabled devices");
    return result;
}

void ContextBase::activate(const std::vector<DeviceIdentity>& devices) {
    std::lock_guard<std::mutex> lock(state().activation_mutex);
    auto& stored = state().stored;
    bool equal = devices.size() == stored.size();
    // Compares position by position, so the same GPUs in another order count as a change. The size
    // test comes first and keeps stored[i] in range.
    for (size_t i = 0; equal && i < devices.size(); ++i) equal = devices[i].matches(stored[i]);
    if (equal) {
        say("Reusing Vulkan context...");
        return;
    }
    say("List of devices changed: resetting context...");
    // Built before the swap, so a throwing constructor leaves the current set in place. Both sets
    // exist for a short time.
    auto fresh = std::make_shared<ContextBase>(devices);
    std::shared_ptr<ContextBase> previous;
    {
        std::lock_guard<std::mutex> pointer_lock(state().pointer_mutex);
        previous = std::move(state().active);
        state().active = std::move(fresh);
    }
    // Dropped after pointer_mutex is released: if this was the last reference, the devices are
    // torn down here without blocking threads that read the active pointer.
    previous.reset();
    say("Context reset done.");
    stored = devices;
    say("Stored new device list.");
    say("Context activated successfully...");
}

void ContextBase::deactivate() {
    std::shared_ptr<ContextBase> previous;
    {
        std::lock_guard<std::mutex> pointer_lock(state().pointer_mutex);
        previous = std::move(state().active);
    }
    // The calling thread's own binding is not a user of the set.
    if (thread_binding && thread_binding->base() == previous.get()) thread_binding.reset();
    // A count above one means that something else, such as another thread's binding or an engine
    // object, still holds the set. It is then destroyed by that holder and not below.
    if (previous && previous.use_count() > 1) std::cout << "Dangling context." << std::endl;
    previous.reset();
    say("Context deactivated.");
}

uint32_t ContextBase::deviceCount() {
    const auto base = activeContext();
    return base ? base->usableDevices() : 0;
}

std::shared_ptr<ContextBase> ContextBase::global() { return activeContext(); }

void ContextBase::startFrameCapture() { callCapture(kStartFrameCaptureSlot); }
void ContextBase::endFrameCapture() { callCapture(kEndFrameCaptureSlot); }

bool Context::makeCurrent(uint32_t device_index) {
    auto base = activeContext();
    // The limit is the usable count, so with frame capture on and two devices, index 1 is refused.
    if (!base || device_index >= base->usableDevices()) return false;
    // The binding takes the very set whose count was checked, so an activation on another thread
    // in between cannot invalidate the index.
    thread_binding = std::make_shared<Context>(device_index, std::move(base));
    return true;
}

std::shared_ptr<Context> Context::get() {
    // A stale binding is dropped, not moved to the new set; the thread must call makeCurrent
    // again. Dropping it also releases its share of the old set.
    if (thread_binding && thread_binding->base() != activeContext().get()) thread_binding.reset();
    return thread_binding;
}

// Uses the set held by this object, not the active one, so existing objects still reach their own
// device after a new activation. An index outside the set throws std::out_of_range from the
// checked lookup.
Device& Context::device() const {
    if (!base_) throw std::runtime_error("querying uninitialized context");
    return base_->device(device_index_);
}

}  // namespace tvk
