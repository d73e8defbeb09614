#pragma once

// Relative orientation of two calibrated cameras from point correspondences with outliers: essential matrices
// E with x2^T * E * x1 = 0 by five-point random sampling (RANSAC and least median), and the pose [R | t] of
// the second camera from E. Sampling uses a Park-Miller generator that every call starts from state 1, so
// results are reproducible and the same on every thread. Failures show as zero counts; nothing throws.
//
// Thresholds come in pairs: threshold1 bounds the error in the first image, threshold2 in the second. For
// bearing vectors they bound the sine of the angle between a bearing and the epipolar plane of its partner;
// for normalised image points, the distance of a point to its epipolar line. Masks hold one byte per
// correspondence, 1 for an inlier and 0 for an outlier. Counts must stay below 2147483647.

#include <cstdint>
#include <vector>

#include "geom/matrix.h"
#include "geom/vector.h"

// Product of a quadratic and a linear form in the variables (a, b, c, d). q holds the coefficients of
// a^2, ab, ac, ad, b^2, c^2, d^2, bc, bd, cd; l those of a, b, c, d. out receives the 20 cubic coefficients in
// the order b^3, c^3, b^2c, bc^2, b^2d, ab^2, c^2d, ac^2, bcd, abc, a^2b, abd, bd^2, a^2c, acd, cd^2, a^3, a^2d,
// ad^2, d^3, the order in which the five-point solvers eliminate their cubic constraints.
void multiplyQuadraticLinear(double* out, const double* q, const double* l);

// The iteration limit after an improvement to inlier ratio w at confidence p: log(1 - p) / log(1 - w^5),
// truncated and at least 10, when that is below the current limit; otherwise (and for p outside (0, 1)) the
// current limit.
int ransacIterationLimit(int limit, double inlierRatio, double confidence);

// Draws five distinct indices below n, at most 1000 draws per position; false when a position found none.
// state carries the generator between calls.
bool sampleFiveDistinct(int* out, int n, uint32_t& state);

// RANSAC on normalised image points with the point-to-epipolar-line test. Returns the inlier count of the best
// E (0 when count < 6 or nothing fitted; E then keeps the caller's value). The mask (optional) is written when
// the count is positive.
int estimateEssentialRansac(matrix3x3<double>& E, const vector2<double>* points1, const vector2<double>* points2,
                            int count, unsigned char* mask, double threshold1, double threshold2, double confidence);

// One sampling run scored at several threshold levels at once: per level the best E (models) and its inlier
// count (counts), both resized to the number of levels. candidates, when given, receives every matrix the
// solver returned.
void estimateEssentialMultiThreshold(std::vector<int>& counts, std::vector<matrix3x3<double>>& models,
                                     const vector3<double>* bearings1, const vector3<double>* bearings2, int count,
                                     const std::vector<double>& thresholds1, double confidence,
                                     const std::vector<double>& thresholds2,
                                     std::vector<matrix3x3<double>>* candidates = nullptr);

// RANSAC on bearing vectors at one threshold pair; E is the zero matrix when nothing fitted.
int estimateEssentialBearings(matrix3x3<double>& E, const vector3<double>* bearings1,
                              const vector3<double>* bearings2, int count, unsigned char* mask,
                              std::vector<matrix3x3<double>>* candidates, double threshold1, double threshold2,
                              double confidence);

// RANSAC on bearing vectors at ten levels threshold * 0.75^i: with at least 65 inliers at the loosest level,
// the tightest level of an unbroken run that keeps at least half of them is taken. Returns that level's count;
// the mask uses that level's thresholds.
int estimateEssentialAdaptive(matrix3x3<double>& E, const vector3<double>* bearings1,
                              const vector3<double>* bearings2, int count, unsigned char* mask, double threshold1,
                              double threshold2, double confidence);

// Least median of the normalised errors max(s2^2 / threshold2^2, s1^2 / threshold1^2). With a mask, returns the
// number of correspondences whose error is below the best median; without one, count / 2. Returns 0 (and a mask
// of zeros) when count <= 5 or no sample gave a candidate; E keeps the caller's value then.
int estimateEssentialLmeds(matrix3x3<double>& E, const vector3<double>* bearings1, const vector3<double>* bearings2,
                           int count, unsigned char* mask, double threshold1, double threshold2, double confidence);

// Writes the bearing-vector inlier test of E into the mask for every correspondence.
void bearingInlierMask(const matrix3x3<double>& E, const vector3<double>* bearings1, const vector3<double>* bearings2,
                       int count, unsigned char* mask, double threshold1, double threshold2);
// The four poses [R | +-t] of E; P1 = [I | 0] and P2 the pose that puts most selected correspondences (mask
// non-zero; all without a mask) in front of both cameras, the lower-numbered candidate on ties. The SVD of E
// failing (non-finite E) gives false with P2 = [I | 0].
bool poseFromEssential(const matrix3x3<double>& E, double* P1, double* P2, const vector3<double>* bearings1,
                       const vector3<double>* bearings2, int count, const unsigned char* mask);
