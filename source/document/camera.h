#pragma once

// The camera of one frame: the photo taken at that time step, under the key of its chunk-level CameraBase,
// through which engines reach the pixels and the projection model.

#include <memory>

#include "document/frame_object.h"

class CameraBase;
class Photo;

class Camera : public FrameObject {
public:
    Camera(const std::shared_ptr<Frame>& frame, const std::shared_ptr<CameraBase>& base);
    ~Camera() override;

    std::shared_ptr<CameraBase> cameraBase() const;
    std::shared_ptr<Photo> photo() const;
    void setPhoto(const std::shared_ptr<Photo>& photo);

    // Takes over the source camera's metadata, photo and per-camera data.
    void assign(const Camera& source);

private:
    std::shared_ptr<Photo> photo_;
};
