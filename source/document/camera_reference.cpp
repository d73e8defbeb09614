/*
 * Fills a camera's reference record from photo metadata. Location comes first, then rotation and
 * accuracies if requested, and the last checks switch off values that should not take part.
 * Presence and enabled flags are set separately, so a value can be kept for display yet left out
 * of referencing.
 */
#include "document/camera_reference.h"

#include <initializer_list>

#include "image/metadata/photo_position.h"

namespace {

bool containsAny(const MetaData& meta, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (meta.contains(key)) return true;
    return false;
}

bool allPositive(const vector3<double>& v) {
    return v.x > 0 && v.y > 0 && v.z > 0;
}

}  // namespace

void cameraReferenceFromMeta(CameraBase::Reference& out, const MetaData& meta, bool loadRotation, bool loadAccuracy) {
    // Clears the whole record, so nothing from an earlier photo survives when a tag is absent.
    out = CameraBase::Reference();
    out.locationEnabled = true;
    out.rotationEnabled = false;

    vector3<double> value;
    if (photoLocation(meta, value)) {
        out.location = value;
        out.hasLocation = true;
    }
    // A scanner position is present but is no geographic reference.
    if (containsAny(meta, {"E57/pose/translation/x", "E57/pose/translation/y", "E57/pose/translation/z",
                           "PTX/position"}))
        out.locationEnabled = false;

    if (loadRotation) {
        if (photoOrientation(meta, value)) {
            out.rotation = value;
            out.hasRotation = true;
        }
        // Rotation stays disabled by default; any one of these tags enables it.
        if (containsAny(meta, {"Leica/Azimuth", "Leica/Pitch", "Leica/Roll"})) out.rotationEnabled = true;
    }

    if (loadAccuracy) {
        // An accuracy is read only for a value already found, and one zero or negative component
        // rejects all three.
        if (out.hasLocation && photoLocationAccuracy(meta, value) && allPositive(value)) {
            out.locationAccuracy = value;
            out.hasLocationAccuracy = true;
        }
        if (out.hasRotation && photoRotationAccuracy(meta, value) && allPositive(value)) {
            out.rotationAccuracy = value;
            out.hasRotationAccuracy = true;
        }
    }

    // A fix at (0, 0) is a receiver without a fix.
    if (out.hasLocation && out.location.x == 0 && out.location.y == 0) out.locationEnabled = false;
    // A comparison with NaN is false, so a NaN accuracy also fails this test.
    if (!allPositive(out.locationAccuracy)) out.hasLocationAccuracy = false;
    if (!allPositive(out.rotationAccuracy)) out.hasRotationAccuracy = false;
}
