#pragma once

// A detached chunk with one frame, one sensor and one camera on it, for the camera tests.

#include <memory>
#include <string>

#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"

struct CameraScene {
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<Sensor> sensor = chunk->addSensor();
    std::shared_ptr<CameraBase> base = chunk->addCamera();
    std::shared_ptr<Camera> camera = frame->camera(base->key());
    ProgressCallback progress;

    CameraScene() { base->setSensor(sensor); }

    // Gives the camera a photo without a file whose metadata holds these exposure values.
    void setExif(const std::string& time, const std::string& fnumber, const std::string& iso) {
        auto photo = std::make_shared<Photo>("/nowhere/IMG_0001.tif");
        MetaData meta;
        meta.setValue("Exif/ExposureTime", time);
        meta.setValue("Exif/FNumber", fnumber);
        meta.setValue("Exif/ISOSpeedRatings", iso);
        photo->setMeta(meta);
        camera->setPhoto(photo);
    }
};
