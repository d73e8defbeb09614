#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace gpu {

// The process-wide holder of one installed interface provider, with a stand-in used while none is
// installed. Callers take a shared copy, so a provider replaced meanwhile stays alive until they are done.
template <class Interface>
class InterfaceSlot {
public:
    explicit InterfaceSlot(std::shared_ptr<Interface> standIn) : standIn_(std::move(standIn)) {}

    std::shared_ptr<Interface> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return installed_ ? installed_ : standIn_;
    }

    void set(std::shared_ptr<Interface> provider) {
        std::lock_guard<std::mutex> lock(mutex_);
        installed_ = std::move(provider);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Interface> standIn_;
    std::shared_ptr<Interface> installed_;
};

}  // namespace gpu
