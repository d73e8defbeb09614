#pragma once

// Writing an SFM::Block back into the chunk it was loaded from: sensor calibrations and offsets, antenna and
// trajectory offsets, camera and scan poses with covariances, per-camera calibrations and rolling-shutter
// values, component membership and transforms, marker covariances and "OptimizeCameras/sigma0"; and, in a
// separate call, the tie point coordinates. The chunk objects are found again only through the block's ids;
// objects that no longer exist are skipped. Every value to be written is checked for finiteness before the
// first change, so an inconsistent block never touches the chunk (the error names the object).

#include "algorithm/sfm/block.h"

class Chunk;
class ProgressCallback;

namespace SFM {

// Components that had to be created in the chunk get their new keys in the block.
void saveChunk(Block& block, Chunk& chunk);
// The component transforms alone.
void saveComponentTransforms(const Block& block, Chunk& chunk);
// Writes the coordinates (and covariances, when the block has them) of the block's points into the chunk's
// tie points; prints "coordinates applied in <seconds> sec".
void saveTiePoints(const Block& block, Chunk& chunk);

// The optimisation entries of the processing tasks: SFM::Block::optimize (rolling shutter estimated, verbosity 2
// when verbose else 1) and SFM::Block::refine, reporting into the callback; cancellation passes through.
void optimizeWithCallback(Block& block, int iterations, int costFunction, bool adaptiveFitting, bool checkJacobians,
                          bool verbose, double tolerance, double costSigma, const ProgressCallback& callback);
void refineWithCallback(Block& block, const Params& params, const ProgressCallback& callback);

}  // namespace SFM
