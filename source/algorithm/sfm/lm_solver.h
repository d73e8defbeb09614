#pragma once

// Levenberg-Marquardt for SFM::Problem: damped Gauss-Newton iterations with the point blocks eliminated (Schur
// complement), the reduced camera system assembled on all cores and factorised by CHOLMOD, points
// back-substituted, an Armijo backtracking line search, and covariance recovery after convergence. One solver
// per optimisation: construct, set the options, solve, then read sigma0 and the covariance blocks.
//
// Log lines go to the standard output by verbosity: 1 one compact line ("adjusting: " with a mark per iteration),
// 2 one line per event ("LM start", "LM update", "LM skip", "LM singular S", "LM end"), 3 also timings.

#include "algorithm/sfm/block_matrix.h"
#include "algorithm/sfm/problem.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace SFM {

class Progress;

class LMSolver {
public:
    static constexpr uint64_t kNoPoint = ~uint64_t(0);

    explicit LMSolver(Problem* problem);

    void setVerbosity(int verbosity) { verbosity_ = verbosity; }
    void setMaxIterations(int iterations) { maxIterations_ = iterations; }
    void setConvergenceThreshold(double threshold) { convergenceThreshold_ = threshold; }
    void setConditionThreshold(double threshold) { conditionThreshold_ = threshold; }
    void setComputePointCovariance(bool compute) { computePointCovariance_ = compute; }
    // Camera-group pairs (i, j) whose covariance blocks are wanted; (j, i) is stored as (i, j).
    void setCovariancePairs(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) { covariancePairs_ = pairs; }
    int verbosity() const { return verbosity_; }

    // Finite-difference check of every residual's Jacobian; prints a "Jacobian error:" line per disagreeing
    // entry at verbosity 1 and more. Changes no parameter.
    bool checkJacobians();
    // point = kNoPoint checks camera-only residual id; false only for a problem without blocks.
    bool checkJacobian(uint64_t point, uint64_t id);

    // False for a problem without blocks and when the covariance stage finds the reduced matrix singular.
    bool solve(Progress* progress);

    double sigma0() const { return sigma0_; }
    // Covariance blocks after solve. A camera parameter that no residual constrains, and a direction of a point
    // that its observations leave undetermined, carry NaN: they are not estimates.
    MatrixRef cameraCovariance(uint64_t i, uint64_t j) const;
    MatrixRef pointCovariance(uint64_t p) const;

    // The steps of one iteration, public for the tests of the assembly.
    bool buildNormalEquations(bool upperOnly, double factor);
    void fixZeroJacobianParams();
    bool solveCameras();
    bool solvePoints(double factor);

    const BlockSparseMatrix& reducedMatrix() const { return S_; }
    const BlockVector& rightHandSide() const { return rhs_; }
    const BlockVector& gradient() const { return gradient_; }
    const BlockVector& step() const { return step_; }

private:
    void setup();
    bool covarianceStage();
    // The sorted distinct camera groups of point p's residuals; returns their summed residual size.
    uint64_t pointCamerasOf(uint64_t p, std::vector<uint64_t>& cameras, std::vector<uint64_t>& scratch) const;

    Problem* problem_;
    uint64_t totalGroups_ = 0;
    uint64_t n_ = 0;
    uint64_t points_ = 0;
    std::vector<uint64_t> groupSizes_;
    std::vector<uint64_t> cameraSizes_;
    BlockVector rhs_;
    BlockSparseMatrix S_;
    BlockSparseMatrix cameraCovariance_;
    BlockDiagonalMatrix pointCovariance_;
    BlockVector gradient_;
    BlockVector step_;
    std::vector<uint64_t> residualBlockIds_;
    bool computePointCovariance_ = false;
    int verbosity_ = 0;
    int maxIterations_ = 0;
    double convergenceThreshold_ = 0.0;
    double sigma0_ = 0.0;
    double conditionThreshold_ = 1e10;
    std::vector<std::pair<uint64_t, uint64_t>> covariancePairs_;

    std::vector<uint8_t> fixedParams_;  // camera parameters given a unit diagonal by fixZeroJacobianParams
    uint64_t cameraParams_ = 0;
    uint64_t pointParams_ = 0;
};

}  // namespace SFM
