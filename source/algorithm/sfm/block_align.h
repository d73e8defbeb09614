#pragma once

// The working records and steps of the incremental alignment of an SFM::Block: resection entities and their
// results, the pose estimators of resection, the relative orientation of an image pair with its position
// estimators, the initial pair alignments and their search, evaluation and stabilisation. Block::align and
// the other public entry points are declared in block.h; what is here serves them and their tests.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/initial_pair.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace SFM {

// ---- Resection ----

struct ResectionEntity {
    int32_t kind = 0;  // 0 camera entity, 1 sensor entity
    int64_t imageIndex = -1;
    uint64_t sensorIndex = 0;
    std::vector<vector3<double>> points;
    std::vector<Projection> observations;
    uint64_t trustedCount = 0;
    uint8_t positionKnown = 0;
    uint8_t fromReference = 0;
};

struct ResectionResults {
    std::vector<matrix3x3<double>> rotations;
    std::vector<vector3<double>> centres;
    std::vector<Calibration> calibrations;
    std::vector<double> scales;
    std::vector<std::pair<uint64_t, uint64_t>> ranking;  // (support, entity index)
};

// The minimum support of a resection step from the best support c.
uint64_t minimumSupport(uint64_t best);

// Rotation of a camera at a known position: directions from the centre against pixels; the first K are
// trusted. Returns the inlier count with a valid projection, 0 on failure.
uint64_t estimateRotation(const Sensor& sensor, const std::vector<vector3<double>>& directions,
                          const std::vector<vector2<double>>& pixels, uint64_t K, matrix3x3<double>& rotation,
                          Calibration& calibration);
// Full pose: rotation (world to camera) and centre.
uint64_t estimatePose(const Sensor& sensor, const std::vector<vector3<double>>& points,
                      const std::vector<vector2<double>>& pixels, uint64_t K, matrix3x3<double>& rotation,
                      vector3<double>& centre);
uint64_t resectCamera(const Block& block, const Sensor& sensor, const std::vector<vector3<double>>& points,
                      const std::vector<Projection>& observations, uint64_t K, const Params& params,
                      matrix3x3<double>& rotation, vector3<double>& centre, double& scale, bool estimateScale);

void buildResectionEntities(const Block& block, std::vector<ResectionEntity>& entities, std::vector<int32_t>& imageMap,
                            const Params& params, const std::vector<int32_t>& attempts);
void addControlPointObservations(const Block& block, std::vector<ResectionEntity>& entities,
                                 const std::vector<int32_t>& imageMap);
void addTiePointObservations(const Block& block, std::vector<ResectionEntity>& entities,
                             const std::vector<int32_t>& imageMap);
void resectEntities(const Block& block, ResectionResults& results, const std::vector<ResectionEntity>& entities,
                    const Params& params);
bool addResected(Block& block, const ResectionResults& results, const std::vector<ResectionEntity>& entities,
                 const Params& params, std::vector<int32_t>& attempts, uint64_t minimum, int32_t maxCameras);

// ---- Relative orientation and initial pairs ----

// (R out, t out, inlier mask, bearings of image 1, bearings of image 2, sensor 1, sensor 2) -> inliers. R is
// camera 2's world-to-camera rotation and t its centre, camera 1 being the identity at the origin.
using PositionEstimator =
    std::function<uint64_t(matrix3x3<double>&, vector3<double>&, std::vector<uint8_t>&,
                           const std::vector<vector3<double>>&, const std::vector<vector3<double>>&, const Sensor&,
                           const Sensor&)>;

struct InitialPairAlignment {
    int32_t count = -1;
    InitialPair pair{-1, 0, 0};
    std::function<void(Block&, const Params&, std::vector<int32_t>&)> apply;
};

bool makeInitialPairAlignmentStereo(InitialPairAlignment& out, int32_t count, const InitialPair& pair,
                                    const matrix3x3<double>& R, const vector3<double>& t);
bool makeInitialPairAlignmentMono(InitialPairAlignment& out, int32_t count, const InitialPair& pair,
                                  const matrix3x3<double>& R);
bool makeInitialPairAlignmentDepth(InitialPairAlignment& out, int32_t count, const InitialPair& pair);
bool makeInitialPairAlignmentFixed(InitialPairAlignment& out, int32_t count, const InitialPair& pair,
                                   const Calibration& calibration1, const Calibration& calibration2);

PositionEstimator makeDefaultPositionEstimator(const Params& params);
PositionEstimator makeBruteforcePositionEstimator(const Params& params, const InitialPairParams& pairParams,
                                                  const InitialPair& pair, const Block* block);

void getPairCorrespondences(const Block& block, uint64_t a, uint64_t b, std::vector<vector2<double>>& A,
                            std::vector<vector2<double>>& B);
int32_t estimateRelativePose(const std::vector<vector2<double>>& A, const std::vector<vector2<double>>& B,
                             const Sensor& sensorA, const Sensor& sensorB, matrix3x3<double>& R, vector3<double>& t,
                             const Params& params, const PositionEstimator& estimator);
int32_t estimateRelativeRotation(const std::vector<vector2<double>>& A, const std::vector<vector2<double>>& B,
                                 const Sensor& sensorA, const Sensor& sensorB, matrix3x3<double>& R,
                                 const Params& params);
int32_t estimatePairPose(const Block& block, uint64_t a, uint64_t b, matrix3x3<double>& R, vector3<double>& t,
                         const Params& params, const PositionEstimator& estimator);
int32_t estimatePairRotation(const Block& block, uint64_t a, uint64_t b, matrix3x3<double>& R, const Params& params);
bool estimateInitialPairAlignment(const Block& block, InitialPairAlignment& out, const InitialPair& pair,
                                  const Params& params, const PositionEstimator& estimator);
bool estimateInitialPairAlignmentMono(const Block& block, InitialPairAlignment& out, const InitialPair& pair,
                                      const Params& params);
std::string describePairAlignment(const Block& block, const InitialPairAlignment& alignment);

bool searchInitialPair(Block& block, const Params& params, std::vector<int32_t>& attempts,
                       std::vector<InitialPair>& candidates, Progress* progress);
bool evaluateInitialPair(const Block& block, InitialPairScore& score, const Params& params,
                         const InitialPairParams& pairParams, const InitialPairAlignment& alignment, Progress* progress,
                         bool verbose);
void stabilizeInitialPair(const Block& block, const Params& params, const std::vector<InitialPair>& candidates,
                          std::vector<InitialPairAlignment>& slots, InitialPairAlignment& best, Progress* progress);
void optimizeInitialPair(const Block& block, const Params& params, const InitialPairParams& pairParams,
                         const std::vector<InitialPairAlignment>& slots, const InitialPairScore& defaultScore,
                         InitialPairAlignment& best, Progress* progress);
void bruteforceInitialPair(const Block& block, const Params& params, const InitialPairParams& pairParams,
                           const std::vector<std::pair<InitialPairScore, InitialPairAlignment>>& results,
                           const InitialPairScore& baseline, InitialPairAlignment& best, Progress* progress);
bool alignFixedPairs(Block& block, const Params& params, std::vector<int32_t>& attempts,
                     std::vector<InitialPair>& candidates);
bool alignSameStationPairs(Block& block, const Params& params, std::vector<int32_t>& attempts,
                           std::vector<InitialPair>& candidates);

// ---- Shared geometry ----

// The camera-to-block transform of one projection (projection frame, sensor offset, rolling shutter): a
// position q in image coordinates is P + R^T q in the block.
void cameraToBlock(const Block& block, const Projection& projection, const Image& image, matrix3x3<double>& R,
                   vector3<double>& P);
// The least-squares point of the lines of the rays; false when the system is singular (parallel rays).
bool closestPointToRays(const std::vector<geom::Ray>& rays, vector3<double>& X);

matrix4x4<double> multiply(const matrix4x4<double>& A, const matrix4x4<double>& B);
vector3<double> applySimilarity(const matrix4x4<double>& M, const vector3<double>& X);
// The 3x3 part with each column scaled to unit length.
matrix3x3<double> normalisedRotation(const matrix4x4<double>& M);
// Root mean square of the column norms of the 3x3 part.
double similarityScale(const matrix4x4<double>& M);
matrix4x4<double> invert(const matrix4x4<double>& M);
// The rotation nearest to M (polar decomposition by repeated averaging with the inverse transpose).
matrix3x3<double> nearestRotation(const matrix3x3<double>& M);

// The medians of the x and of the y values, each the element n / 2 after partial ordering; (0, 0) when empty.
std::pair<double, double> medianResidual(const std::vector<vector2<double>>& residuals);

// A number as a default-formatted output stream writes it (six significant digits).
std::string numberText(double value);

}  // namespace SFM
