/*
 * Turns photo metadata into a camera reference in three steps: location, then orientation, then
 * accuracies. Accuracies come last because each is read only if its location or rotation was
 * found. A value can be present yet disabled, so it is kept in the record without being in force.
 */
#include "tasks/photo/photo_reference.h"

#include <exception>
#include <stdexcept>

#include "image/metadata/photo_position.h"

namespace {

// Comparisons with NaN are false, so an accuracy holding one is refused like a zero or negative
// one.
bool allPositive(const vector3<double>& v) {
    return v[0] > 0 && v[1] > 0 && v[2] > 0;
}

}  // namespace

CameraBase::Reference referenceFromMeta(const MetaData& meta, bool loadOrientation, bool loadAccuracy) {
    CameraBase::Reference reference;
    vector3<double> location{};
    if (photoLocation(meta, location)) {
        reference.location = location;
        reference.hasLocation = true;
        reference.locationEnabled = true;
        for (const char* key : {"E57/pose/translation/x", "E57/pose/translation/y", "E57/pose/translation/z",
                                "PTX/position"})
            if (meta.contains(key)) reference.locationEnabled = false;
        // Height is not considered: (0, 0, 120) is kept as a location but disabled.
        if (location[0] == 0 && location[1] == 0) reference.locationEnabled = false;
    }
    if (loadOrientation) {
        vector3<double> rotation{};
        // The angle conventions come from the camera library; without them a photo simply has no rotation.
        bool found = false;
        try {
            found = photoOrientation(meta, rotation);
        } catch (const std::logic_error&) {
            found = false;
        }
        if (found) {
            reference.rotation = rotation;
            reference.hasRotation = true;
            // A rotation is enabled if at least one of these Leica keys is present; from other
            // sources it is stored disabled.
            reference.rotationEnabled =
                meta.contains("Leica/Azimuth") || meta.contains("Leica/Pitch") || meta.contains("Leica/Roll");
        }
    }
    if (loadAccuracy) {
        vector3<double> accuracy{};
        if (reference.hasLocation && photoLocationAccuracy(meta, accuracy) && allPositive(accuracy)) {
            reference.locationAccuracy = accuracy;
            reference.hasLocationAccuracy = true;
        }
        if (reference.hasRotation && photoRotationAccuracy(meta, accuracy) && allPositive(accuracy)) {
            reference.rotationAccuracy = accuracy;
            reference.hasRotationAccuracy = true;
        }
    }
    return reference;
}
