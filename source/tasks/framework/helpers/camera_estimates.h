#pragma once

// Numbers a user compares with a camera's (or marker's) reference values: the estimated location and
// orientation in the reference systems of the chunk, their errors against the reference, and the standard
// deviations that follow from the adjusted covariances. The reference pane, the processing report and the
// reference export all read them from here, so every place shows the same values.

#include <memory>

#include "geom/vector.h"

class Camera;
class CameraBase;

// One value slot: a location (or three angles in degrees) with its accuracy and flags. Estimates write only
// the value and `valid`; callers read a value only when `valid` is set.
struct ReferenceVector {
    vector3<double> value{};
    vector3<double> accuracy{};
    bool enabled = true;
    bool valid = false;
    bool hasAccuracy = false;
};

struct CameraEstimates {
    // Antenna position in the camera reference system.
    ReferenceVector estimatedLocation;
    // Angles in the chunk's convention.
    ReferenceVector estimatedRotation{{}, {}, false};
    // Metres along the local grid axes of the camera reference system.
    ReferenceVector locationError;
    // Each angle difference wrapped into [-180, 180].
    ReferenceVector rotationError{{}, {}, false};
    ReferenceVector locationVariance;
    ReferenceVector rotationVariance{{}, {}, false};
};

// Fills what applies to the camera and leaves the rest as given. Throws null_chunk for a camera without a
// chunk, and "Unsupported euler angles" for a chunk convention outside 1..4 (after the location members).
void computeCameraEstimates(CameraEstimates& estimates, const std::shared_ptr<CameraBase>& camera);
void computeCameraEstimates(CameraEstimates& estimates, const std::shared_ptr<Camera>& camera);
