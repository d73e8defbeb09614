#pragma once

// The offset between a positioning antenna and the device whose position it measures: a location offset, a
// rotation offset (yaw, pitch, roll in degrees) and a location bias, each with a reference, an accuracy, an
// estimate, a covariance and a fixed flag. Sensors and laser scan entries hold one.

#include "geom/matrix.h"
#include "geom/vector.h"

struct Antenna {
    struct Part {
        vector3<double> reference{};
        vector3<double> accuracy{};
        vector3<double> estimate{};
        matrix3x3<double> covariance{};
        bool hasReference = false;
        bool hasEstimate = false;
        bool fixed = true;
    };

    Antenna();

    Part location;
    Part rotation;
    Part bias;

    // The offset transform from the values in force, expressed in the frame S.
    matrix4x4<double> matrix(const matrix3x3<double>& frame) const;
    matrix4x4<double> referenceMatrix(const matrix3x3<double>& frame) const;
    matrix4x4<double> inverseMatrix(const matrix3x3<double>& frame) const;
    // Stores the estimated location and rotation derived from a 4x4 matrix.
    void estimateFrom(const matrix4x4<double>& matrix, const matrix3x3<double>& frame);
};
