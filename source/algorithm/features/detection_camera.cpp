/*
 * Holds one process-wide resampler behind a mutex, so it can be replaced while other threads fetch
 * it.
 */
#include "algorithm/features/detection_camera.h"

#include <mutex>

namespace {

std::mutex& resamplerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const CameraResampler>& registered() {
    static std::shared_ptr<const CameraResampler> r;
    return r;
}

}  // namespace

std::shared_ptr<const CameraResampler> cameraResampler() {
    std::lock_guard<std::mutex> lock(resamplerMutex());
    // Returns a copy made under the lock, which keeps the resampler alive for its user after a
    // replacement.
    return registered();
}

void setCameraResampler(std::shared_ptr<const CameraResampler> resampler) {
    std::lock_guard<std::mutex> lock(resamplerMutex());
    registered() = std::move(resampler);
}
