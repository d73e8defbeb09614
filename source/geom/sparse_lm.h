#pragma once

// Levenberg-Marquardt for models whose parameters split into one global block (shared by all observations)
// and one block per point, where a point's residuals depend only on the global block and its own block: the
// structure of multi-view refinement. The normal equations are built block by block, the point blocks are
// eliminated (Schur complement), the small reduced system is solved for the global block and the points are
// back-substituted. Damping multiplies the diagonal by (1 + lambda).

#include <cstdint>

namespace geom {

struct SparseLmProblem;

// Writes the residualsPerPoint * pointCount predicted values, point by point. Nonzero is a failure status.
using SparseLmModel = int (*)(const SparseLmProblem* problem, const double* globalParams, const double* pointParams,
                              double* predictions);
// Writes one block per point: residualsPerPoint rows by (globalCount + pointParamCount) columns, column-major
// (column c holds residualsPerPoint consecutive derivatives); global columns first. Nonzero is a failure.
using SparseLmJacobian = int (*)(const SparseLmProblem* problem, const double* globalParams,
                                 const double* pointParams, double* blocks);
// Writes the candidate parameters from the current ones and the increments (pointParamCount per point). Its
// result is ignored.
using SparseLmUpdate = int (*)(const SparseLmProblem* problem, double* newGlobalParams, double* newPointParams,
                               const double* globalParams, const double* pointParams, const double* globalStep,
                               const double* pointSteps);

struct SparseLmProblem {
    uint64_t globalCount = 0;        // nA, at least 1 in practice
    uint64_t pointParamCount = 0;    // nB, free parameters per point
    uint64_t pointStride = 0;        // stored values per point, at least nB; extra values are carried along
    uint64_t residualsPerPoint = 0;  // nE
    uint64_t pointCount = 0;         // m
    double* globalParams = nullptr;  // nA values, start in, solution out
    double* pointParams = nullptr;   // m groups of pointStride values, start in, solution out
    const double* observations = nullptr;  // m groups of nE values; null for zeros
    double* globalCovariance = nullptr;    // nA x nA row-major output, or null
    void* reservedOutput1 = nullptr;       // when set, also triggers the covariance step; never written
    void* reservedOutput2 = nullptr;       // likewise
    SparseLmModel model = nullptr;
    SparseLmJacobian jacobian = nullptr;  // null: forward differences
    SparseLmUpdate update = nullptr;      // null: plain addition
    void* userData = nullptr;             // for the callbacks only
    double* workspace = nullptr;  // at least sparseLmWorkspaceBytes bytes, or null to allocate per call
    int32_t verbosity = 0;        // 0 silent, 1 one mark per trial, 2 or more one line per event
    double tolerance = 0.0;       // stop when the relative parameter change is not above it
    int32_t maxIterations = 0;    // trials, accepted or not; 0 or less behaves as 1
};

// Minimises the sum of squared differences between the observations and the model. Status: 0 finished; 1
// working storage unavailable (also for a point stride below the parameter count or sizes that overflow);
// 2 the last trial met a singular point block; any other nonzero value is a callback's status. Rejected and
// singular trials leave the parameters as the last accepted step left them, also when a callback fails.
int sparseLevenbergMarquardt(SparseLmProblem& problem);

// Bytes of working storage the driver needs for this problem (the five counts and whether jacobian is set);
// the largest 64-bit value when the size does not fit.
uint64_t sparseLmWorkspaceBytes(const SparseLmProblem& problem);

}  // namespace geom
