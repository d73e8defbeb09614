#pragma once

// The geometry of the lens calibrator's pattern views: a flat board's points (Z = 0 on the board) seen by a
// camera with pose (rotation vector w, translation T), Pc = R(w) P + T. Jacobians are row-major with two rows
// per point, u then v: the pose columns are d/dw1..3 then d/dT1..3, the intrinsic columns F then the free
// parameters in the order Cx, Cy, B1, B2, K1-K4, P1-P4.

#include "camera/calibration.h"

#include <array>
#include <cstddef>

using PatternFreeParameters = std::array<bool, 12>;

// The number of intrinsic Jacobian columns: F and the free parameters.
int patternIntrinsicColumns(const PatternFreeParameters& free);

// Pixels of the points (written even where the projection fails); a point that does not project gets zero
// Jacobian rows. Either Jacobian may be null.
void projectPatternView(const PatternFreeParameters& free, const vector3<double>* points, vector2<double>* pixels,
                        std::size_t n, const vector3<double>& omega, const vector3<double>& T,
                        const Calibration& calibration, double* poseJacobian, double* intrinsicJacobian);

// The pose of a view from its observed pixels: the board's plane frame, a homography to the normalised
// points, then Gauss-Newton on the reprojection error. False, outputs untouched, when a pixel does not
// unproject or the points give no homography.
bool estimatePatternPose(const PatternFreeParameters& free, const vector3<double>* points,
                         const vector2<double>* observed, std::size_t n, const Calibration& calibration,
                         vector3<double>& omega, vector3<double>& T);

// Starting focal lengths from all views (points and pixels of the views one after another) with the principal
// point at ((width - 1) / 2, (height - 1) / 2) and no skew: K = [fx 0 cx; 0 fy cy; 0 0 1], row-major.
// Views without a homography are passed over; when the views do not determine both focal lengths (none
// usable, or all facing the camera squarely) both are 0.
void initFocalLengths(const vector3<double>* points, const vector2<double>* observed, const std::size_t* counts,
                      std::size_t views, std::uint64_t width, std::uint64_t height, double* K);

// out = A^T B for row-major A (rows x colsA) and B (rows x colsB); out has rows of outStride values.
void multiplyTransposedLeft(const double* A, std::size_t rows, std::size_t colsA, const double* B, std::size_t colsB,
                            double* out, std::size_t outStride);
