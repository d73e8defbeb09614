#pragma once

// The abstract sparse least-squares problem that SFM::LMSolver minimises. Parameter blocks 0 .. P-1 are
// camera-side blocks that stay in the reduced normal equations; blocks P .. P+Q-1 are point blocks (point p is
// block P+p), each eliminated on its own because every point residual involves one point only. Camera-only
// residuals are named by an id, point residuals by (point, id).
//
// Conventions every implementation follows: a residual component is -(weight * (model - observation)); the
// Jacobian output holds, row after row, the derivatives weight * d model / d increment of all components with
// respect to one parameter (rows: the parameters of the listed blocks in list order, a point's own block last;
// columns: the residual's components); the cost of a residual is half its squared norm. A step is a BlockVector
// over all blocks in block-number order; an empty one means "at the current values". Evaluations and cost never
// change the problem: only applyStep does.
//
// The solver calls blockSize, residualSize, pointResidualSize, the id and block lists, evaluateResidual,
// evaluatePointResidual and isPointDisabled from several threads at once for different items; the others
// from one thread.

#include "algorithm/sfm/block_matrix.h"

#include <cstdint>
#include <vector>

namespace SFM {

class Problem {
public:
    virtual ~Problem();

    virtual uint64_t reducedBlockCount() const = 0;
    virtual uint64_t pointBlockCount() const = 0;
    // Free parameters of block b (0 for a fixed block or a number out of range).
    virtual uint64_t blockSize(uint64_t b) const = 0;
    virtual uint64_t residualSize(uint64_t r) const = 0;
    virtual uint64_t pointResidualSize(uint64_t p, uint64_t r) const = 0;
    virtual void residualIds(std::vector<uint64_t>& ids) const = 0;
    virtual void pointResidualIds(uint64_t p, std::vector<uint64_t>& ids) const = 0;
    // Camera-side blocks of residual r in the order of its Jacobian rows; blocks of size 0 are not listed.
    virtual void residualBlocks(uint64_t r, std::vector<uint64_t>& blocks) const = 0;
    // As residualBlocks; the last entry is the point's own block P+p.
    virtual void pointResidualBlocks(uint64_t p, uint64_t r, std::vector<uint64_t>& blocks) const = 0;
    // cost may be null; a residual or Jacobian view without data is not wanted.
    virtual void evaluateResidual(uint64_t r, double* cost, const VectorRef& residual, const MatrixRef& jacobian,
                                  const BlockVector& step) const = 0;
    virtual void evaluatePointResidual(uint64_t p, uint64_t r, double* cost, const VectorRef& residual,
                                       const MatrixRef& jacobian, const BlockVector& step) const = 0;
    // Total cost of the camera-only residuals and of the residuals of all points that are not disabled.
    virtual double cost(const BlockVector& step) const = 0;
    virtual void applyStep(const BlockVector& step) = 0;
    virtual bool isPointDisabled(uint64_t p) const = 0;
    virtual bool disablePoint(uint64_t p) = 0;
};

}  // namespace SFM
