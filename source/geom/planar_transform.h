#pragma once

// Plane-to-plane transforms fitted to point correspondences src[i] -> dst[i]: the projective homography
// (normalised direct linear transform and its RANSAC estimator), the four-parameter similarity (least squares
// and RANSAC) and the six-parameter affine transform. Results are row-major 3x3 matrices mapping a source
// point to (T0 x + T1 y + T2, T3 x + T4 y + T5) / (T6 x + T7 y + T8).
//
// Selection masks hold one byte per pair (nonzero selects, null selects all); inlier masks receive 1 for an
// inlier of the best model and 0 otherwise. The RANSAC estimators draw from a generator private to the call,
// started from the caller's seed (1 by default): the same seed gives the same model on any thread.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>
#include <random>

namespace geom {

// Needs four selected pairs; only the targets are normalised. False, H untouched, with fewer pairs, with all
// selected targets on one vertical or horizontal line (no spread to normalise by), or when the solution has
// no finite normalised form (h8 = 0).
bool findHomography(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                    const uint8_t* mask);

// Four-point samples, at most 1000 of them, fewer as the confidence p (in (0, 1)) allows. Inliers have a
// squared transfer distance below t^2. Returns the inlier count of the best H, 0 when n < 4 or nothing fit.
uint64_t findHomographyRansac(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst,
                              uint64_t n, uint8_t* mask, double t, double p, uint32_t seed = 1);
// The same drawing its samples from the caller's generator, so that a seeded generator gives the same model
// on every run whatever other threads draw meanwhile.
uint64_t findHomographyRansac(matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst,
                              uint64_t n, uint8_t* mask, double t, double p, std::minstd_rand& random);

// Rewrites mask from H with threshold t; returns how many entries changed between inlier and outlier.
uint64_t updateHomographyInliers(const matrix3x3<double>& H, const vector2<double>* src, const vector2<double>* dst,
                                 uint64_t n, uint8_t* mask, double t);

// x' = a x - b y + tx, y' = b x + a y + ty in the least-squares sense; needs two distinct selected sources.
bool findSimilarity2D(matrix3x3<double>& S, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                      const uint8_t* mask);

// Two-point samples, otherwise as findHomographyRansac.
uint64_t findSimilarity2DRansac(matrix3x3<double>& S, const vector2<double>* src, const vector2<double>* dst,
                                uint64_t n, uint8_t* mask, double t, double p, uint32_t seed = 1);

// The affine transform through centred normal equations; false for no selected pair or collinear sources.
bool findAffine2D(matrix3x3<double>& A, const vector2<double>* src, const vector2<double>* dst, uint64_t n,
                  const uint8_t* mask);

}  // namespace geom
