#include "document/camera.h"

#include <mutex>

#include "document/camera_base.h"
#include "document/photo.h"

Camera::Camera(const std::shared_ptr<Frame>& frame, const std::shared_ptr<CameraBase>& base)
    : FrameObject(object_type::Camera, frame, base) {}

Camera::~Camera() = default;

std::shared_ptr<CameraBase> Camera::cameraBase() const {
    return std::static_pointer_cast<CameraBase>(base());
}

std::shared_ptr<Photo> Camera::photo() const {
    std::lock_guard<std::mutex> lock(mutex());
    return photo_;
}

void Camera::setPhoto(const std::shared_ptr<Photo>& photo) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        photo_ = photo;
    }
    markModified();
}

void Camera::assign(const Camera& source) {
    copyMetaFrom(source);
    const std::shared_ptr<Photo> sourcePhoto = source.photo();
    std::lock_guard<std::mutex> lock(mutex());
    photo_ = sourcePhoto ? sourcePhoto->copy() : nullptr;
}
