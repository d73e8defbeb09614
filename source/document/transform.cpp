#include "document/transform.h"

#include <cmath>

matrix4x4<double> Transform::matrix() const {
    matrix4x4<double> m = matrix4x4<double>::identity();
    const matrix3x3<double> r = rotation();
    const double s = scale();
    const vector3<double> t = translation();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = s * r(i, j);
        m(i, 3) = t[i];
    }
    return m;
}

bool Transform::isFinite() const {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(translationValue[i])) return false;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(rotationValue[i])) return false;
    return std::isfinite(scaleValue);
}

bool Transform::operator==(const Transform& o) const {
    return translationValue == o.translationValue && rotationValue == o.rotationValue && scaleValue == o.scaleValue &&
           hasTranslation == o.hasTranslation && hasRotation == o.hasRotation && hasScale == o.hasScale &&
           translationLocked == o.translationLocked && rotationLocked == o.rotationLocked &&
           scaleLocked == o.scaleLocked;
}
