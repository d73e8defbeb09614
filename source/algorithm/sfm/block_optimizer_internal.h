#pragma once

// Helpers shared by the files of the block optimizer: the parameterisations of points, directions and
// calibrations that the updates and the Jacobians must agree on.

#include "camera/calibration.h"
#include "geom/vector.h"

#include <cstdint>

namespace SFM::sfm_internal {

// v / |v|, or zero below 1e-20.
vector3<double> normalised(const vector3<double>& v);
// The coordinate axis of the smallest |n_k|.
vector3<double> smallestAxis(const vector3<double>& n);
// x / atan(x) with x = |X| / 1000 (1 at the origin): how far a unit increment moves a point.
double pointFactor(const vector3<double>& X);
// The tangents of a direction: t1 = normalise(e x n), t2 = normalise(n x t1).
void directionTangents(const vector3<double>& X, vector3<double>& t1, vector3<double>& t2);
void updatePoint(vector3<double>& X, const double* d);
void updateDirection(vector3<double>& X, const double* d);
void updateCalibration(Calibration& c, uint32_t mask, const double*& d);
// The parameters of the mask from `from` into `to`.
void copyCalibrationParams(Calibration& to, const Calibration& from, uint32_t mask);

}  // namespace SFM::sfm_internal
