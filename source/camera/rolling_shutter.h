#pragma once

// The motion of a camera while a rolling-shutter sensor reads its rows out, taken as linear in the row: at
// the row parameter s (-1 at the top edge, +1 at the bottom edge) the camera is displaced by s * T and turned
// by the rotation of the vector s * R. The rotation matrix of R is kept beside it so that readers need not
// rebuild it; every change of one updates the other.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>

class RollingShutter {
public:
    vector3<double> translation;
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    vector3<double> rotationVector;

    RollingShutter() = default;
    RollingShutter(const matrix3x3<double>& rotationMatrix, const vector3<double>& translation);
    RollingShutter(const vector3<double>& rotationVector, const vector3<double>& translation);

    void clearTranslation() { translation = vector3<double>(); }

    // s = 2 * row / height - 1; the row itself when the height is 0.
    static double rowParameter(std::uint64_t height, double row);

    vector3<double> translationAt(double s) const { return translation * s; }
    matrix3x3<double> rotationAt(double s) const;
    // The derivatives of rotationAt(s) by the three components of R.
    void rotationDerivativesAt(double s, matrix3x3<double> out[3]) const;

    // [Q | -Q s T; 0 0 0 1] with Q = rotationAt(s): from the nominal camera frame into the frame of the camera
    // at that row. 16 doubles, row-major.
    void forwardMatrix(double s, double* out) const;
    void forwardMatrix(std::uint64_t height, double row, double* out) const {
        forwardMatrix(rowParameter(height, row), out);
    }
    // [Q^T | s T; 0 0 0 1], the inverse motion.
    void inverseMatrix(double s, double* out) const;
    void inverseMatrix(std::uint64_t height, double row, double* out) const {
        inverseMatrix(rowParameter(height, row), out);
    }

    // Q * ((x, y, z) - s w T) for the homogeneous point (x, y, z, w).
    vector3<double> apply(const vector4<double>& point, std::uint64_t height, double row) const {
        return applyAt(point, rowParameter(height, row));
    }
    vector3<double> applyAt(const vector4<double>& point, double s) const;

    bool isZero() const;

    // R += dR, T += dT, then the matrix from the new R.
    void addIncrement(const vector3<double>& dR, const vector3<double>& dT);

    bool operator==(const RollingShutter& o) const {
        return translation == o.translation && rotation == o.rotation && rotationVector == o.rotationVector;
    }
    bool operator!=(const RollingShutter& o) const { return !(*this == o); }
};

// Rolling-shutter compensation as the sensor stores it: 0 none, 3 the regularized model (translation in x
// and y), 63 the full model (translation and rotation in all three axes).
int shutterFlags(bool enabled, int model);
void fromShutterFlags(int flags, bool& enabled, int& model);
