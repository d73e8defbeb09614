#pragma once

// Relations between a fundamental matrix F (x2^T F x1 = 0, points1 in the first image) and the 3x4 cameras of
// an image pair (12 doubles, row by row): epipoles, F of two cameras, the canonical and the calibrated camera
// pairs of F, focal lengths from F, and two refinements of F from correspondences (algebraic minimisation
// over the epipole, and the gold standard minimisation of the reprojection error). Selection masks are as
// for the fundamental matrix estimators.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>

struct lm_problem;

namespace geom {

struct SparseLmProblem;

// e1 with F e1 = 0 and e2 with e2^T F = 0, unit vectors with the signs of the decomposition.
void fundamentalEpipoles(const matrix3x3<double>& F, vector3<double>& e1, vector3<double>& e2);

// F of two projective cameras, each element a 4x4 determinant of two rows of each; not normalised. For
// P = [I | 0] and P' = [M | m] it is -[m]x M.
void fundamentalFromCameras(matrix3x3<double>& F, const double* P, const double* Pprime);

// P = [I | 0] and P' = [[e2]x F | e2].
void canonicalCameras(const matrix3x3<double>& F, double* P, double* Pprime);

// P1 = K1 [I | 0] and the one of the four rotation and translation candidates of E = K2^T F K1 in front of
// which most selected pairs triangulate (earlier candidates win ties). Always true.
bool camerasFromFundamental(const matrix3x3<double>& F, double* P1, double* P2, const matrix3x3<double>& K1,
                            const matrix3x3<double>& K2, const vector2<double>* points1,
                            const vector2<double>* points2, uint64_t n, const uint8_t* mask);

// Focal lengths of two cameras with square pixels, no skew and the principal point at the image origin.
// False, nothing written, when a squared focal length comes out negative or not finite, or an epipole lies
// at the origin or at infinity along an axis the construction divides by.
bool focalLengthsFromFundamental(const matrix3x3<double>& F, double& f1, double& f2);

// The F with F e = 0 that minimises the algebraic residuals of the k rows (9 doubles each, the seven-point
// rows); scratch holds k x 6 doubles. The result has unit Frobenius norm.
void fundamentalFromEpipole(const double* rows, double* scratch, uint64_t k, const vector3<double>& e,
                            matrix3x3<double>& F);

// Residual callback of the epipole refinement: the k algebraic residuals of fundamentalFromEpipole(e).
int fundamentalAlgebraicResiduals(const lm_problem* problem, const double* epipole, double* residuals);

// Refine F over its first epipole by dense Levenberg-Marquardt on the algebraic residuals. False, F
// untouched, when no pair is selected or the solver could not run.
bool refineFundamentalAlgebraic(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                                uint64_t n, const uint8_t* mask, int32_t maxIterations, double tolerance);

// Refine F by the gold standard: the second camera of the canonical pair and the triangulated points are
// adjusted by the sparse Levenberg-Marquardt driver to minimise the reprojection error in both images. The
// result has unit Frobenius norm. False, F untouched, when no pair is selected or the solver could not run.
bool refineFundamentalGoldStandard(matrix3x3<double>& F, const vector2<double>* points1,
                                   const vector2<double>* points2, uint64_t n, const uint8_t* mask,
                                   int32_t maxIterations, double tolerance);

// Model and Jacobian of the gold standard: P' as the 12 global parameters, (x, y, w) of the point (x, y, 1, w)
// per point, and (x1, y1, x2, y2) as the predictions.
int canonicalPairProjection(const SparseLmProblem* problem, const double* Pprime, const double* points,
                            double* predictions);
int canonicalPairJacobian(const SparseLmProblem* problem, const double* Pprime, const double* points, double* blocks);

}  // namespace geom
