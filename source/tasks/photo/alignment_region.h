#pragma once

// The region of a chunk around its tie points, for the alignment runs that reset it.

#include <memory>

class Chunk;

// The 1st to 99th percentile of the valid tie points along each axis, with a margin of 5 % on each side;
// the region stays as it is when there is no valid point.
void resetRegionToTiePoints(const std::shared_ptr<Chunk>& chunk);
