/*
 * Presents a document camera through the DetectionCamera interface, so that detection code can
 * work without including the document classes.
 */
#pragma once

// Keypoint detection's view of a camera of the document.

#include <memory>

#include "algorithm/features/detection_camera.h"

// A forward declaration is enough, since the class only holds a shared pointer to it.
class Camera;

class DocumentDetectionCamera : public DetectionCamera {
public:
    explicit DocumentDetectionCamera(std::shared_ptr<Camera> camera);

    int32_t key() const override;
    bool hasChunk() const override;
    bool hasSensor() const override;
    bool hasPhoto() const override;
    any_image loadPhoto() const override;
    uint64_t width() const override;
    uint64_t height() const override;
    any_image mask() const override;
    any_image depthImage() const override;
    int32_t primaryChannel() const override;
    int32_t sensorLayer() const override;
    int32_t sensorType() const override;
    Calibration sensorCalibration() const override;
    bool isFilmCamera() const override;
    bool sensorHasDepth() const override;
    bbox2<double> fiducialBounds() const override;
    bool hasFilmTransform() const override;
    matrix3x3<double> filmTransform() const override;

private:
    // Shared ownership keeps the camera alive for as long as this view exists, even if the
    // document drops it.
    std::shared_ptr<Camera> camera_;
};
