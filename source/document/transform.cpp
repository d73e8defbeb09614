/*
 * Converts between separate translation, rotation and scale and one 4x4 matrix, and compares or
 * checks the stored numbers. matrix() reads through the getters, so absent parts act as neutral,
 * while isFinite and operator== look at the raw fields. setMatrix works out its parts before it
 * calls the first setter.
 */
#include "document/transform.h"

#include <cmath>
#include <stdexcept>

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

void Transform::setMatrix(const matrix4x4<double>& m) {
    const double w = m(3, 3);
    if (w == 0.0) throw std::runtime_error("Invalid transform matrix");
    vector3<double> t(m(0, 3) / w, m(1, 3) / w, m(2, 3) / w);
    matrix3x3<double> r;
    double sum = 0.0;
    for (int j = 0; j < 3; ++j) {
        double column = 0.0;
        for (int i = 0; i < 3; ++i) column += m(i, j) * m(i, j);
        sum += column;
        const double length = column > 0.0 ? std::sqrt(column) : 0.0;
        const double factor = length != 0.0 ? 1.0 / length : 0.0;
        for (int i = 0; i < 3; ++i) r(i, j) = m(i, j) * factor;
    }
    // Column lengths 1, 2 and 2 give a sum of 9, a mean of 3 and a scale of about 1.732.
    const double mean = sum / 3.0;
    setTranslation(t);
    setRotation(r);
    setScale(mean > 0.0 ? std::sqrt(mean) : 0.0);
}

bool Transform::isFinite() const {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(translationValue[i])) return false;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(rotationValue[i])) return false;
    return std::isfinite(scaleValue);
}

bool Transform::operator==(const Transform& o) const {
    // Comparison is exact, and a value behind a cleared flag still counts, so two transforms with
    // equal matrices can compare unequal.
    return translationValue == o.translationValue && rotationValue == o.rotationValue && scaleValue == o.scaleValue &&
           hasTranslation == o.hasTranslation && hasRotation == o.hasRotation && hasScale == o.hasScale &&
           translationLocked == o.translationLocked && rotationLocked == o.rotationLocked &&
           scaleLocked == o.scaleLocked;
}
