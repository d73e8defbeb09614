/*
 * Gives the camera's motion at the moment a given image row is read. A row becomes the parameter
 * s, s scales the rotation vector and the translation, and the scaled pair yields a matrix, a
 * moved point or derivatives. The vector is what gets scaled and incremented, and the matrix is
 * rebuilt from it after each increment.
 */
#include "camera/rolling_shutter.h"

#include "geom/rotation.h"

RollingShutter::RollingShutter(const matrix3x3<double>& rotationMatrix, const vector3<double>& t)
    : translation(t), rotation(rotationMatrix), rotationVector(rotationMatrixToVector(rotationMatrix)) {}

RollingShutter::RollingShutter(const vector3<double>& r, const vector3<double>& t)
    : translation(t), rotationVector(r) {
    rotationVectorToMatrix(rotationVector, rotation);
}

// With a height of 1000, row 250 gives 2 * 250 / 1000 - 1 = -0.5 and row 500 gives 0, where the
// motion vanishes.
double RollingShutter::rowParameter(std::uint64_t height, double row) {
    if (height == 0) return row;
    return 2.0 * row / static_cast<double>(height) - 1.0;
}

matrix3x3<double> RollingShutter::rotationAt(double s) const {
    matrix3x3<double> Q;
    rotationVectorToMatrix(rotationVector * s, Q);
    return Q;
}

// The matrix depends on s * R, so by the chain rule each derivative is s times the one by the
// scaled vector, and all three are zero at s = 0. J holds three 3x3 blocks, block k starting at 9
// * k.
void RollingShutter::rotationDerivativesAt(double s, matrix3x3<double> out[3]) const {
    matrix3x3<double> Q;
    double J[27];
    rotationVectorToMatrix(rotationVector * s, Q, J);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 9; ++i) out[k].m[i] = s * J[9 * k + i];
}

void RollingShutter::forwardMatrix(double s, double* out) const {
    const matrix3x3<double> Q = rotationAt(s);
    const vector3<double> t = Q * (translation * s);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[4 * r + c] = Q(r, c);
        out[4 * r + 3] = -t[r];
    }
    out[12] = out[13] = out[14] = 0.0;
    out[15] = 1.0;
}

void RollingShutter::inverseMatrix(double s, double* out) const {
    const matrix3x3<double> Q = rotationAt(s);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[4 * r + c] = Q(c, r);
        out[4 * r + 3] = s * translation[r];
    }
    out[12] = out[13] = out[14] = 0.0;
    out[15] = 1.0;
}

vector3<double> RollingShutter::applyAt(const vector4<double>& p, double s) const {
    const matrix3x3<double> Q = rotationAt(s);
    // With w = 0 the point is a direction: the translation drops out and only the rotation acts.
    const vector3<double> shifted(p.x - s * p.w * translation.x, p.y - s * p.w * translation.y,
                                  p.z - s * p.w * translation.z);
    return Q * shifted;
}

bool RollingShutter::isZero() const {
    return translation.x == 0.0 && translation.y == 0.0 && translation.z == 0.0 && rotationVector.x == 0.0 &&
           rotationVector.y == 0.0 && rotationVector.z == 0.0;
}

void RollingShutter::addIncrement(const vector3<double>& dR, const vector3<double>& dT) {
    // The increment is added to the vector by component, not composed as a rotation, so the matrix
    // has to be rebuilt afterwards.
    rotationVector += dR;
    translation += dT;
    rotationVectorToMatrix(rotationVector, rotation);
}

int shutterFlags(bool enabled, int model) {
    if (!enabled) return 0;
    // An enabled model other than 3 is stored as 63 and therefore reads back as 63.
    return model == 3 ? 3 : 63;
}

void fromShutterFlags(int flags, bool& enabled, int& model) {
    if (flags == 3 || flags == 63) {
        enabled = true;
        model = flags;
    } else {
        enabled = false;
        model = 0;
    }
}
