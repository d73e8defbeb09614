/*
 * Adapts a document camera to the interface that keypoint detection reads from. Calls are
 * forwarded to the camera, its chunk or its sensor at the time of the call, with nothing cached.
 * Where the chunk or the sensor is absent, a neutral value is returned instead of failing.
 */
#include "algorithm/matching/document_detection_camera.h"

#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/sensor.h"

// The camera must not be null: the methods dereference it without a check.
DocumentDetectionCamera::DocumentDetectionCamera(std::shared_ptr<Camera> camera) : camera_(std::move(camera)) {}

int32_t DocumentDetectionCamera::key() const { return camera_->key(); }

bool DocumentDetectionCamera::hasChunk() const { return camera_->chunk() != nullptr; }

bool DocumentDetectionCamera::hasSensor() const { return camera_->cameraBase()->sensor() != nullptr; }

bool DocumentDetectionCamera::hasPhoto() const { return camera_->photo() != nullptr; }

any_image DocumentDetectionCamera::loadPhoto() const {
    // Loading takes a progress object; this local one keeps it apart from the progress of the
    // detection run.
    ProgressCallback quiet;
    return camera_->fullImage(0, quiet);
}

uint64_t DocumentDetectionCamera::width() const { return camera_->width(); }

uint64_t DocumentDetectionCamera::height() const { return camera_->height(); }

any_image DocumentDetectionCamera::mask() const { return camera_->mask(); }

any_image DocumentDetectionCamera::depthImage() const {
    // Without sensor depth the result is an empty float image, and the camera is not asked.
    if (!sensorHasDepth()) return typed_image<float>();
    ProgressCallback quiet;
    return camera_->fullDepthImage(quiet);
}

int32_t DocumentDetectionCamera::primaryChannel() const {
    const auto chunk = camera_->chunk();
    // -1 stands for no chunk.
    return chunk ? chunk->primaryChannel() : -1;
}

int32_t DocumentDetectionCamera::sensorLayer() const {
    const auto sensor = camera_->cameraBase()->sensor();
    return sensor ? sensor->layerIndex() : 0;
}

int32_t DocumentDetectionCamera::sensorType() const {
    const auto sensor = camera_->cameraBase()->sensor();
    // Without a sensor the type is 0, as the layer is above; hasSensor tells this fallback from a
    // real value.
    return sensor ? sensor->type() : 0;
}

Calibration DocumentDetectionCamera::sensorCalibration() const {
    const auto sensor = camera_->cameraBase()->sensor();
    return sensor ? sensor->calibration() : Calibration();
}

bool DocumentDetectionCamera::isFilmCamera() const {
    const auto sensor = camera_->cameraBase()->sensor();
    // A camera without a sensor counts as not being a film camera.
    return sensor && sensor->isFilmCamera();
}

bool DocumentDetectionCamera::sensorHasDepth() const { return false; }

bbox2<double> DocumentDetectionCamera::fiducialBounds() const {
    const auto sensor = camera_->cameraBase()->sensor();
    return sensor ? sensor->fiducialExtent() : bbox2<double>();
}

bool DocumentDetectionCamera::hasFilmTransform() const { return camera_->hasFilmTransform(); }

matrix3x3<double> DocumentDetectionCamera::filmTransform() const { return camera_->filmTransform(); }
