/*
 * Keeps one process-wide pointer to the camera services behind a mutex. The setter swaps it and
 * the getter hands out a shared copy, so an implementation in use stays alive when another one is
 * installed.
 */
#include "image/metadata/camera_model_services.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex& servicesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const CameraModelServices>& installed() {
    static std::shared_ptr<const CameraModelServices> services;
    return services;
}

}  // namespace

void setCameraModelServices(std::shared_ptr<const CameraModelServices> services) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    installed() = std::move(services);
}

std::shared_ptr<const CameraModelServices> cameraModelServices() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    if (!installed())
        throw std::logic_error("Camera model services are not registered");
    return installed();
}
