#pragma once

// The fundamental matrix F of an image pair, x2^T F x1 = 0 for a correct pair (x1 = (x, y, 1) in the first
// image, x2 in the second): minimal seven-point and normalised eight-point solvers, RANSAC and least median
// of squares estimators, residuals and inlier masks on the point-to-epipolar-line distance, and the affine
// fundamental matrix. A point is within t of a line l when (lx^2 + ly^2) t^2 > r^2 with r the algebraic
// residual: no division, so a line with a zero normal never accepts. Masks are as for the planar transforms;
// the random estimators draw from a generator private to the call, started from the caller's seed.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>

namespace geom {

// Up to three matrices from seven pairs, each scaled so that F8 = 1 where that is possible. Returns 1 to 3,
// or the cubic's own 0 or -1 with nothing written.
int fundamentalSevenPoint(matrix3x3<double>* out, const vector2<double>* points1, const vector2<double>* points2);
// As fundamentalSevenPoint; 0 when any pointer is null.
int findFundamentalSevenPoint(matrix3x3<double>* out, const vector2<double>* points1, const vector2<double>* points2);

// Normalised eight-point fit of the selected pairs with rank 2 enforced and unit Frobenius norm. Returns the
// number of pairs used, 0 (F untouched) for fewer than eight or for points without spread in an image.
uint64_t fundamentalEightPoint(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                               uint64_t n, const uint8_t* mask);
// As fundamentalEightPoint; 0 when a point array is null.
uint64_t findFundamentalEightPoint(matrix3x3<double>& F, const vector2<double>* points1,
                                   const vector2<double>* points2, uint64_t n, const uint8_t* mask);

// Seven-point samples, at most 500; inliers within t of their epipolar line in both images.
uint64_t findFundamentalRansac(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                               uint64_t n, uint8_t* mask, double t, double p, uint32_t seed = 1);

// Least median of the summed squared line distances, then refits on the inliers until they stop growing.
// Returns the inlier count of the returned F.
uint64_t findFundamentalLMedS(matrix3x3<double>& F, const vector2<double>* points1, const vector2<double>* points2,
                              uint64_t n, uint8_t* mask, double t, double p, uint32_t seed = 1);

// In-place ascending sort.
void sortFloatsAscending(float* values, uint64_t n);

// Sum of (x2^T F x1)^2 over the selected pairs.
double fundamentalAlgebraicError(const matrix3x3<double>& F, const vector2<double>* points1,
                                 const vector2<double>* points2, int32_t n, const uint8_t* mask);

// Rewrites mask: 1 when x2 is within t2 of F x1 and x1 within t1 of F^T x2. Returns the number of entries
// that changed between inlier and outlier.
uint64_t updateFundamentalInliers(const matrix3x3<double>& F, const vector2<double>* points1,
                                  const vector2<double>* points2, uint64_t n, uint8_t* mask, double t1, double t2);

// The epipolar line F (x, y, 1) in the second image, and F^T (x, y, 1) in the first; not normalised.
void epipolarLine(const matrix3x3<double>& F, vector3<double>& line, double x, double y);
void epipolarLineTransposed(const matrix3x3<double>& F, vector3<double>& line, double x, double y);

// Least squares for a x2 + b y2 + c x1 + d y1 + e = 0 over the selected pairs (more than three), giving
// [[0, 0, a], [0, 0, b], [c, d, e]] with (a, b, c, d) of unit length.
bool findAffineFundamental(matrix3x3<double>& FA, const vector2<double>* points1, const vector2<double>* points2,
                           uint64_t n, const uint8_t* mask);

// Directions of the parallel epipolar lines of an affine fundamental matrix in each image; not normalised.
void affineEpipolarDirections(const matrix3x3<double>& FA, vector3<double>& direction1, vector3<double>& direction2);

}  // namespace geom
