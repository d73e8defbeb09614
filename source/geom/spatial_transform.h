#pragma once

// Transforms between corresponding 3D point sets src[i] -> dst[i]: the weighted least-squares similarity
// (rotation, optional uniform scale, translation), its robust estimators (RANSAC with one threshold, RANSAC
// with one tolerance per pair and a reproducible generator, least median of squares) and the general 4x4
// projective transform. Results are row-major 4x4 matrices; a similarity is [[s R, t], [0, 0, 0, 1]] with R a
// proper rotation and s > 0 (1 without scale), and the residual of a pair is |T src - dst|^2 over the top
// three rows without a division. Masks are as for the planar transforms.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>

namespace geom {

// Closed-form least squares through the decomposition of the weighted cross-covariance. Pairs that are not
// selected or have a weight of exactly 0 take no part. False, T untouched, for n == 0, zero total weight or
// zero spread on either side.
bool estimateSimilarity3D(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                          const uint8_t* mask, bool withScale, const double* weights);

// As estimateSimilarity3D, but false when fewer than three pairs are selected.
bool findSimilarity3D(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                      const uint8_t* mask, bool withScale, const double* weights);

// Normalised direct linear transform (only the targets are normalised); needs five selected pairs. False, T
// untouched, with fewer pairs, no target spread along an axis, or no finite normalised form (h15 = 0).
bool findProjective3D(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst, uint64_t n,
                      const uint8_t* mask);

// Three-point samples from a generator started at seed (private to the call), at most 1000; inliers have a residual below t^2.
uint64_t findSimilarity3DRansac(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst,
                                uint64_t n, uint8_t* mask, bool withScale, double t, double p, uint32_t seed = 1);

// Three-point samples from a private generator started afresh at every call, so the same input always gives
// the same result; at most maxIterations samples (none below 1); pair i is an inlier below tolerances[i]^2.
uint64_t findSimilarity3DRansacTolerances(matrix4x4<double>& T, const vector3<double>* src,
                                          const vector3<double>* dst, uint64_t n, uint8_t* mask,
                                          const double* tolerances, double p, bool withScale, int32_t maxIterations);

// Rewrites mask from T with threshold t; returns how many entries changed between inlier and outlier.
uint64_t updateTransform3DInliers(const matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst,
                                  uint64_t n, uint8_t* mask, double t);

// Least median of squares over exactly 1000 three-point samples of a generator started at seed; afterwards the
// inliers are the pairs whose residual is below 3 times the best median.
uint64_t findSimilarity3DLMedS(matrix4x4<double>& T, const vector3<double>* src, const vector3<double>* dst,
                               uint64_t n, uint8_t* mask, bool withScale, uint32_t seed = 1);

}  // namespace geom
