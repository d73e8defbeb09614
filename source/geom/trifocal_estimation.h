#pragma once

// Estimation of the trifocal tensor of three views from point correspondences (layout and cameras as in
// geom/trifocal.h): the normalised linear estimator with algebraic minimisation, the six-point minimal solver,
// RANSAC over it, the maximum-likelihood refinement over the second and third camera and the points, and the
// metric cameras of a tensor with known calibrations. Failures come back as results; nothing throws.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>

namespace geom {

struct SparseLmProblem;

// H (row-major) mapping the four points (x, y pairs) to (1,0,0), (0,1,0), (0,0,1), (1,1,1). Always true.
bool homographyToCanonicalBasis(const double* points, double* H);
// The camera (12 values) that maps the six homogeneous points onto the six image points (x, y pairs). True.
bool resectCameraSixPoints(double* P, const double* X, const double* x);

// Seven or more used correspondences (mask null: all); false with fewer or when the points of a view (nearly)
// coincide. The result is not normalised.
bool trifocalLinear(double* T, const vector2<double>* points1, const vector2<double>* points2,
                    const vector2<double>* points3, uint64_t n, const uint8_t* mask);
// Up to three tensors (27 doubles each) from six correspondences (six x, y pairs per view: the first two are
// the points a and b, the last four the basis). Returns their count 1..3, or 0 / -1 when the cubic has none.
int trifocalSixPoint(double* tensors, const double* view1, const double* view2, const double* view3);
// RANSAC over six-point samples drawn from a generator seeded with `seed` at every call (the same input gives
// the same result). A tensor is accepted only with more than seven inliers; inliers have an error strictly below
// threshold^2. Returns the inlier count of the best tensor (0: none, T untouched); the mask, when given and a
// tensor was accepted, marks its inliers.
uint64_t trifocalRansac(double* T, const vector2<double>* points1, const vector2<double>* points2,
                        const vector2<double>* points3, uint64_t n, uint8_t* mask, double threshold, double confidence,
                        uint32_t seed = 1);

// Minimises the reprojection error of the used correspondences over P', P'' and the points (P = [I | 0]) and
// replaces T by the tensor of the refined cameras. True when the solver finished; false, T untouched, when no
// correspondence is used or the solver failed.
bool refineTrifocal(double* T, const vector2<double>* points1, const vector2<double>* points2,
                    const vector2<double>* points3, uint64_t n, const uint8_t* mask, double tolerance,
                    int maxIterations);
// M = K [I | 0], M' from the first fundamental matrix with K and K', M'' = K'' [R'' | -R'' c''] from the
// constraints that make Q^T F13 M and Q^T F23 M' skew-symmetric. The third point array is not read. True.
bool metricCamerasFromTrifocal(const double* T, double* M, double* Mprime, double* Msecond, const matrix3x3<double>& K,
                               const matrix3x3<double>& Kprime, const matrix3x3<double>& Ksecond,
                               const vector2<double>* points1, const vector2<double>* points2,
                               const vector2<double>* points3, uint64_t n, const uint8_t* mask);

// Model and Jacobian of the refinement: 24 global parameters (P', P''), (x, y, w) per point of (x, y, 1, w), six
// predictions per point; Jacobian blocks of 6 x 27 stored column after column.
int trifocalResiduals(const SparseLmProblem* problem, const double* cameras, const double* points, double* predictions);
int trifocalJacobian(const SparseLmProblem* problem, const double* cameras, const double* points, double* blocks);

}  // namespace geom
