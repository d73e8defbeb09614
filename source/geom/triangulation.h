#pragma once

// 3D points from their observations in views with known 3x4 projective cameras (12 doubles, row by row;
// camera i goes with point i in every array form). Image points are plain (x, y) or homogeneous (x, y, w);
// results are homogeneous points (X0, X1, X2, X3). Everything is re-entrant.

#include "geom/vector.h"

#include <cstddef>
#include <span>

struct lm_problem;

namespace geom {

struct Ray {
    vector3<double> origin;
    vector3<double> direction;  // need not be of unit length
};

// Linear triangulation: the unit right singular vector of the smallest singular value of the stacked rows
// x P2 - w P0 and y P2 - w P1 of every observation (the n-view forms decompose the 4x4 normal matrix). The
// vector is not scaled to X3 = 1; its sign follows the decomposition. Always true.
bool triangulateLinear2(double* X, const double* P1, const double* P2, const vector2<double>& x1,
                        const vector2<double>& x2);
bool triangulateLinear2Homogeneous(double* X, const double* P1, const double* P2, const vector3<double>& x1,
                                   const vector3<double>& x2);
bool triangulateLinear3(double* X, const double* P1, const double* P2, const double* P3, const vector2<double>& x1,
                        const vector2<double>& x2, const vector2<double>& x3);
bool triangulateLinearN(double* X, const double* cameras, const vector2<double>* points, std::size_t n);
bool triangulateLinearNHomogeneous(double* X, const double* cameras, const vector3<double>* points, std::size_t n);

// The same rows with X2 fixed to 1, solved by the 3x3 normal equations; the result is (X0, X1, 1, X3), and
// (0, 0, 1, 0) when the normal matrix is exactly singular. Always true.
bool triangulateLeastSquares2(double* X, const double* P1, const double* P2, const vector2<double>& x1,
                              const vector2<double>& x2);
bool triangulateLeastSquares3(double* X, const double* P1, const double* P2, const double* P3,
                              const vector2<double>& x1, const vector2<double>& x2, const vector2<double>& x3);

// Improves X in place by Levenberg-Marquardt on the reprojection error, tracing at the solver verbosity.
// True when the solver reports success. X is not renormalised.
bool refinePoint2(double* X, const double* P1, const double* P2, const vector2<double>& x1, const vector2<double>& x2,
                  int maxIterations, double tolerance);
bool refinePoint3(double* X, const double* P1, const double* P2, const double* P3, const vector2<double>& x1,
                  const vector2<double>& x2, const vector2<double>& x3, int maxIterations, double tolerance);
// observations holds x, y of each view in order (2n doubles).
bool refinePointN(double* X, const double* cameras, const double* observations, std::size_t n, int maxIterations,
                  double tolerance);

// The callbacks of the refinement; the problem's user data is the contiguous array of view cameras.
int pointProjectionResiduals(const lm_problem* problem, const double* X, double* predictions);
int pointProjectionJacobian(const lm_problem* problem, const double* X, double* J, int byResidual);

// How well the views constrain the Euclidean point of X: the smallest normalised singular value of the sum
// of the projection gradients' outer products, in [0, 1/sqrt(3)]; 0 with fewer than two views.
double triangulationConditioning(const double* X, const double* cameras, std::size_t n);

// The point closest, in the sum of squared distances, to the lines of the rays; (0, 0, 0) when that is not
// determined (no rays, or all parallel).
vector3<double> intersectRays(std::span<const Ray> rays);

}  // namespace geom
