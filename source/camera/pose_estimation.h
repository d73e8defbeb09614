#pragma once

// Where a camera is, from object points and the pixels at which the camera sees them through its Calibration.
// Two models: a full pose [R | t] (a point X is at R X + t in the camera frame) and a rotation alone (X is at
// R X, for points already given relative to the camera centre). Each has a robust search over random minimal
// samples, a Levenberg-Marquardt refinement and inlier masks.
//
// Correspondences are the first N = min(objectPoints.size(), measuredPoints.size()) pairs; the rest is
// ignored. A correspondence is within a threshold t (pixels) when Calibration::error of its camera-frame point
// against the measurement succeeds and the squared error is strictly below t^2. Masks hold one byte per
// correspondence, 1 for an inlier.
//
// Nothing here throws or keeps state between calls: every robust search starts its own generator from 1, so
// equal inputs give equal results, and calls on different data may run in parallel.

#include "camera/calibration.h"
#include "geom/matrix.h"
#include "geom/vector.h"

#include <array>
#include <cstdint>
#include <vector>

// A pose stored row by row: R row 1, t1, R row 2, t2, R row 3, t3.
using CameraPose = std::array<double, 12>;

// k distinct indices below n by the minimal-standard generator (state <- 16807 state mod 2^31 - 1, index =
// state mod n), redrawing repeats; false when one index repeated 1000 times in a row. The state is written
// back either way.
bool sampleDistinctIndices(std::uint64_t* indices, std::uint64_t n, int k, std::uint64_t& state);

// The iteration limit after an inlier ratio w was seen with samples of m: log(1 - p) / log(1 - w^m) when that
// is finite and below the limit (truncated, but at least 10), otherwise the limit as it was. Confidences
// outside (0, 1) keep the limit; it never grows.
int ransacIterations(int limit, int sampleSize, double inlierRatio, double confidence);

// Up to four poses that put the three object points on the three rays (camera frame, any length). None when
// two points are closer than 1e-4 or two rays are nearly parallel.
int solveP3P(CameraPose* poses, const vector3<double>* objectPoints, const vector3<double>* rays);

// The rotation that takes the frame of the pair (a1, a2) onto that of (b1, b2); the vectors need not be unit
// vectors.
matrix3x3<double> rotationFromTwoPairs(const vector3<double>& a1, const vector3<double>& a2,
                                       const vector3<double>& b1, const vector3<double>& b2);

// One best pose and its inlier count per threshold from one P3P search. The lists get one entry per threshold;
// counts start at 0, and the pose of a threshold that never improved stays as it was (zero when added).
void estimatePoseMultiThreshold(const Calibration& calibration, const std::vector<vector3<double>>& objectPoints,
                                const std::vector<vector2<double>>& measuredPoints,
                                const std::vector<double>& thresholds, double confidence,
                                std::vector<CameraPose>& poses, std::vector<std::uint64_t>& counts);

// The pose search at thresholds t 0.75^k (k = 0 .. 9); with more than 64 inliers at t it tightens while at least
// half of them stay. The pose is always written (all zero when no sample succeeded); the mask, when given and
// the count is not 0, is that of the pose at the threshold taken. Returns the inlier count.
std::uint64_t estimatePoseAdaptive(CameraPose& pose, const Calibration& calibration,
                                   const std::vector<vector3<double>>& objectPoints,
                                   const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>* mask,
                                   double threshold, double confidence);

// The rotation search over pairs of correspondences. With estimateFocalLength each sample also rescales f, b1
// and b2 of a copy of the entry calibration over five passes, and the best sample's copy replaces the
// caller's calibration. With no success R and the calibration stay as they were. Returns the inlier count.
std::uint64_t estimateRotationRansac(matrix3x3<double>& R, Calibration& calibration,
                                     const std::vector<vector3<double>>& objectPoints,
                                     const std::vector<vector2<double>>& measuredPoints,
                                     std::vector<std::uint8_t>* mask, bool estimateFocalLength, double threshold,
                                     double confidence);

// Least-squares refinement of the rotation vector and the camera centre over the active correspondences (mask
// byte nonzero; all without a mask; entries beyond the mask inactive). False, pose unchanged, with fewer than 3
// active correspondences or when the optimiser fails.
bool refinePose(CameraPose& pose, const Calibration& calibration, const std::vector<vector3<double>>& objectPoints,
                const std::vector<vector2<double>>& measuredPoints, const std::vector<std::uint8_t>* mask,
                int maxIterations, double tolerance);
// The same for the rotation alone; needs 2 active correspondences.
bool refineRotation(matrix3x3<double>& R, const Calibration& calibration,
                    const std::vector<vector3<double>>& objectPoints,
                    const std::vector<vector2<double>>& measuredPoints, const std::vector<std::uint8_t>* mask,
                    int maxIterations, double tolerance);

// mask (resized to N) entry i = correspondence i is within the threshold under the pose.
void poseInlierMask(const CameraPose& pose, const Calibration& calibration,
                    const std::vector<vector3<double>>& objectPoints,
                    const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>& mask,
                    double threshold);
// Entry i becomes 1 when i < forcedCount or the correspondence is within the threshold, else 0; returns how
// many entries changed (entries the resize to N adds count as 0 before).
std::uint64_t updatePoseInlierMask(const CameraPose& pose, const Calibration& calibration,
                                   const std::vector<vector3<double>>& objectPoints,
                                   const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>& mask,
                                   std::uint64_t forcedCount, double threshold);
std::uint64_t updateRotationInlierMask(const matrix3x3<double>& R, const Calibration& calibration,
                                       const std::vector<vector3<double>>& objectPoints,
                                       const std::vector<vector2<double>>& measuredPoints,
                                       std::vector<std::uint8_t>& mask, std::uint64_t forcedCount, double threshold);
