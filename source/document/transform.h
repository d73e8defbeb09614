#pragma once

// The similarity transform that places a chunk (or an aligned component) in the world: a translation, a
// rotation and one uniform scale, each optional, each with a locked flag.

#include "geom/matrix.h"
#include "geom/vector.h"

struct Transform {
    vector3<double> translationValue{};
    matrix3x3<double> rotationValue = matrix3x3<double>::identity();
    double scaleValue = 1.0;
    bool hasTranslation = false;
    bool hasRotation = false;
    bool hasScale = false;
    bool translationLocked = false;
    bool rotationLocked = false;
    bool scaleLocked = false;

    vector3<double> translation() const { return hasTranslation ? translationValue : vector3<double>(); }
    void setTranslation(const vector3<double>& t) {
        translationValue = t;
        hasTranslation = true;
    }
    void resetTranslation() {
        translationValue = vector3<double>();
        hasTranslation = false;
        translationLocked = false;
    }
    matrix3x3<double> rotation() const { return hasRotation ? rotationValue : matrix3x3<double>::identity(); }
    void setRotation(const matrix3x3<double>& r) {
        rotationValue = r;
        hasRotation = true;
    }
    void resetRotation() {
        rotationValue = matrix3x3<double>::identity();
        hasRotation = false;
        rotationLocked = false;
    }
    double scale() const { return hasScale ? scaleValue : 1.0; }
    void setScale(double s) {
        scaleValue = s;
        hasScale = true;
    }
    void resetScale() {
        scaleValue = 1.0;
        hasScale = false;
        scaleLocked = false;
    }
    void setLocked(bool locked) { translationLocked = rotationLocked = scaleLocked = locked; }
    // All three parts are set.
    bool isComplete() const { return hasTranslation && hasRotation && hasScale; }

    // T * R * S with neutral values for absent parts.
    matrix4x4<double> matrix() const;
    // Decomposes into the three parts and sets all three presence flags; the locked flags stay. Each column
    // of the upper 3x3 block is normalised into the rotation (shear is kept), the scale is the root mean
    // square of the column lengths. A matrix whose last element is 0 is no similarity: it is refused with
    // std::runtime_error "Invalid transform matrix" and the transform stays as it was.
    void setMatrix(const matrix4x4<double>& m);
    // The thirteen numbers are finite, whatever the flags say.
    bool isFinite() const;

    // The thirteen numbers and the six flags.
    bool operator==(const Transform& other) const;
    bool operator!=(const Transform& other) const { return !(*this == other); }
};
