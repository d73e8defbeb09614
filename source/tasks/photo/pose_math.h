#pragma once

// Small 4x4 pose helpers shared by the import and the alignment by reference.

#include <stdexcept>

#include "document/sensor.h"
#include "geom/matrix.h"
#include "geom/vector.h"

namespace pose_math {

inline matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.data(), b.data(), out.data());
    return out;
}

inline matrix4x4<double> inverse(const matrix4x4<double>& m) {
    matrix4x4<double> out = matrix4x4<double>::identity();
    if (!invertMatrix4x4(m.data(), out.data())) throw std::runtime_error("Singular transform");
    return out;
}

inline matrix3x3<double> rotationPart(const matrix4x4<double>& m) {
    matrix3x3<double> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
    return r;
}

inline matrix4x4<double> pose(const matrix3x3<double>& rotation, const vector3<double>& centre) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = rotation(i, j);
        m(i, 3) = centre[i];
    }
    return m;
}

// The offset of the camera from the positioning antenna; none when the sensor's antenna has no offset in force.
inline matrix4x4<double> antennaTransform(const Sensor& sensor) {
    const Antenna antenna = sensor.antenna();
    const bool offset = antenna.location.hasReference || antenna.location.hasEstimate ||
                        antenna.rotation.hasReference || antenna.rotation.hasEstimate;
    return offset ? antenna.matrix(sensor.axesMatrix()) : matrix4x4<double>::identity();
}

}  // namespace pose_math
