/*
 * Builds the 4x4 offset transform of an antenna and reads location and rotation back from such a
 * matrix. Both building methods share one helper that premultiplies rotation and location by the
 * frame; estimateFrom() undoes this with the transpose, so the frame must be orthonormal for the
 * round trip. The bias enters none of the matrices.
 */
#include "document/antenna.h"

#include <cmath>

#include "camera/euler_angles.h"

namespace {

vector3<double> inForce(const Antenna::Part& part) {
    // A fixed part yields its reference even when an estimate is stored.
    return !part.hasEstimate || part.fixed ? part.reference : part.estimate;
}

matrix4x4<double> offsetMatrix(const matrix3x3<double>& S, const vector3<double>& location,
                               const vector3<double>& rotation) {
    const matrix3x3<double> R = S * ypr2mat(rotation.x, rotation.y, rotation.z);
    const vector3<double> t = S * location;
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = R(r, c);
    m(0, 3) = t.x;
    m(1, 3) = t.y;
    m(2, 3) = t.z;
    return m;
}

}  // namespace

Antenna::Antenna() {
    location.accuracy = vector3<double>(0.05, 0.05, 0.05);
    rotation.accuracy = vector3<double>(2.0, 2.0, 2.0);
    bias.accuracy = vector3<double>(0.05, 0.05, 0.05);
}

matrix4x4<double> Antenna::matrix(const matrix3x3<double>& frame) const {
    return offsetMatrix(frame, inForce(location), inForce(rotation));
}

matrix4x4<double> Antenna::referenceMatrix(const matrix3x3<double>& frame) const {
    return offsetMatrix(frame, location.reference, rotation.reference);
}

matrix4x4<double> Antenna::inverseMatrix(const matrix3x3<double>& frame) const {
    const matrix4x4<double> m = matrix(frame);
    matrix4x4<double> inverse;
    // A singular offset has no inverse; the zero matrix stands for it.
    if (!invertMatrix4x4(m.m, inverse.m))
        inverse = matrix4x4<double>();
    return inverse;
}

void Antenna::estimateFrom(const matrix4x4<double>& m, const matrix3x3<double>& frame) {
    const matrix3x3<double> St = frame.transposed();
    const double w = m(3, 3);
    // Dividing by w accepts a homogeneous matrix: with w = 2, a last column of (2, 4, 6) means (1,
    // 2, 3).
    location.estimate = St * vector3<double>(m(0, 3), m(1, 3), m(2, 3)) / w;
    location.hasEstimate = true;

    matrix3x3<double> block;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            block(r, c) = m(r, c);
    matrix3x3<double> Q = St * block;
    for (int c = 0; c < 3; ++c) {
        // Scaling each column to unit length leaves only rotation for mat2ypr: (0, 3, 4) becomes
        // (0, 0.6, 0.8). A zero column stays zero instead of dividing by zero.
        const double length = std::sqrt(Q(0, c) * Q(0, c) + Q(1, c) * Q(1, c) + Q(2, c) * Q(2, c));
        const double scale = length == 0 ? 0.0 : 1.0 / length;
        for (int r = 0; r < 3; ++r)
            Q(r, c) *= scale;
    }
    rotation.estimate = mat2ypr(Q);
    // The fixed flags are untouched, so matrix() keeps using the reference of a part that is still
    // fixed.
    rotation.hasEstimate = true;
}
