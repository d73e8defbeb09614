#pragma once

// Joint refinement of two or three cameras with the points they observe, by sparse Levenberg-Marquardt on the
// reprojection error, in the frame of the first camera; and re-marking of correspondences against known
// cameras. Cameras are 3 x 4 projection matrices (row-major); image points are in the cameras' image
// coordinates; a mask (optional) selects correspondences with non-zero bytes.
//
// The minimisation keeps camera 1 fixed at K1 * [I | 0] and varies, per further camera, a rotation vector and
// the camera centre (6 values each), and per point (a, b, rho), the homogeneous point (a, b, 1, rho) in camera
// 1's frame: its coordinates divided by the depth and the inverse depth.

#include "geom/sparse_lm.h"
#include "geom/vector.h"

// Replaces P1 and P2 by the refined pair in camera 1's frame (not moved back to the input frame). With no
// selected correspondence the result is the pair re-expressed in camera 1's frame. Always true.
bool refineTwoViews(double* P1, double* P2, const vector2<double>* points1, const vector2<double>* points2, int count,
                    const unsigned char* mask, double tolerance, int maxIterations);

// The same for three cameras (camera 2's parameters, then camera 3's).
bool refineThreeViews(double* P1, double* P2, double* P3, const vector2<double>* points1,
                      const vector2<double>* points2, const vector2<double>* points3, int count,
                      const unsigned char* mask, double tolerance, int maxIterations);

// Marks a correspondence when point 2 lies closer than threshold2 to the epipolar line of point 1 and point 1
// closer than threshold1 to that of point 2 (image units), unmarks it otherwise; returns the number of mask
// entries that changed.
int epipolarMaskFromCameras(const double* P1, const double* P2, const vector2<double>* points1,
                            const vector2<double>* points2, int count, unsigned char* mask, double threshold1,
                            double threshold2);

// Marks each triple whose error under the cameras' trifocal tensor is below threshold (image units), unmarks
// the others; returns the number of mask entries that changed.
int trifocalMaskFromCameras(const double* P1, const double* P2, const double* P3, const vector2<double>* points1,
                            const vector2<double>* points2, const vector2<double>* points3, int count,
                            unsigned char* mask, double threshold);

// The model and Jacobian callbacks of the refinements. userData holds the calibration matrices K1, K2 (and K3),
// nine values each. The residuals of a point are its dehomogenised projections in every view, in view order;
// its derivative block holds, for each camera parameter and then for a, b and rho, the derivatives of all its
// residuals (camera 1's are always zero for camera parameters). Each returns 0.
int twoViewResiduals(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                     double* out);
int twoViewDerivatives(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                       double* out);
int threeViewResiduals(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                       double* out);
int threeViewDerivatives(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                         double* out);
