#pragma once

// What keypoint detection needs of a camera of the document: its photo, size, mask and depth image, and of
// its sensor the type, calibration, film flag, fiducial frame and depth flag. The document's camera objects
// implement it; tests use small fakes. Accessors that load data may throw (image reading errors pass through
// detection unchanged).

#include <cstdint>
#include <memory>

#include "camera/calibration.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "image/any_image.h"

class DetectionCamera {
public:
    virtual ~DetectionCamera() = default;

    // Printed in the detection log line.
    virtual int32_t key() const = 0;
    // The frame that owns the camera belongs to a chunk / the camera has a sensor / a photo.
    virtual bool hasChunk() const = 0;
    virtual bool hasSensor() const = 0;
    virtual bool hasPhoto() const = 0;

    // The whole photo, loaded without progress reporting.
    virtual any_image loadPhoto() const = 0;
    // The image size (the sensor's, or the photo's for a film camera or without sensor).
    virtual uint64_t width() const = 0;
    virtual uint64_t height() const = 0;
    // 8-bit single channel of the photo's size, 0 = excluded; an empty 8-bit image without a mask.
    virtual any_image mask() const = 0;
    // 32-bit float single channel, 0 = no depth.
    virtual any_image depthImage() const = 0;

    // The chunk's primary channel (-1: none) and the layer of the camera's sensor (0: first layer).
    virtual int32_t primaryChannel() const = 0;
    virtual int32_t sensorLayer() const = 0;

    // Sensor type id: 4 spherical, 6 cylindrical, the others as Calibration numbers them.
    virtual int32_t sensorType() const = 0;
    virtual Calibration sensorCalibration() const = 0;
    virtual bool isFilmCamera() const = 0;
    virtual bool sensorHasDepth() const = 0;
    // Box of the film coordinates of the sensor's fiducial marks; empty when none has film coordinates.
    virtual bbox2<double> fiducialBounds() const = 0;

    virtual bool hasFilmTransform() const = 0;
    // Film coordinates to photo pixels.
    virtual matrix3x3<double> filmTransform() const = 0;
};

// Renders a photo (or an 8-bit mask) seen from the sensor's calibration as a camera of another calibration,
// turned by `rotation` about the common centre, would see it; the resampled size is the target calibration's.
// The spherical passes of detection use it; the camera warps of the image library provide it.
class CameraResampler {
public:
    virtual ~CameraResampler() = default;
    virtual any_image resample(const any_image& photo, const Calibration& source, const matrix3x3<double>& rotation,
                               const Calibration& target) const = 0;
    // The empty image for an empty mask.
    virtual any_image resampleMask(const any_image& mask, const Calibration& source, const matrix3x3<double>& rotation,
                                   const Calibration& target) const = 0;
};

// The registered resampler, or null while none is (spherical photos then fail with "Spherical photos are not
// supported yet").
std::shared_ptr<const CameraResampler> cameraResampler();
void setCameraResampler(std::shared_ptr<const CameraResampler> resampler);
