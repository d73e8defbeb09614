#pragma once

// Which coordinate systems a project uses, and which grid shifts it needs to bring them to their geocentric
// world systems: the cloud submission check refuses projects that need grids the service lacks, and the
// geoid manager lists the grids the open project depends on.

#include <memory>
#include <set>

#include "crs/coordinate_system.h"

class Chunk;
class Frame;
class Workspace;

struct CoordinateSystemLess {
    bool operator()(const CoordinateSystem& a, const CoordinateSystem& b) const {
        return CoordinateSystem::compare(a, b) < 0;
    }
};
// Valid systems only.
using CoordinateSystemSet = std::set<CoordinateSystem, CoordinateSystemLess>;

struct GridShiftPair {
    CrsDefinition source;
    CrsDefinition target;
    friend bool operator<(const GridShiftPair& a, const GridShiftPair& b) {
        const int bySource = CrsDefinition::compare(a.source, b.source);
        if (bySource != 0) return bySource < 0;
        return CrsDefinition::compare(a.target, b.target) < 0;
    }
};

// Point clouds, tiled models, orthomosaics, elevation models and shapes of the frame (loading them).
CoordinateSystemSet frameCoordinateSystems(const std::shared_ptr<Frame>& frame);
// The chunk's own three systems, those of every asset entry and its reference pose, and every frame's.
CoordinateSystemSet chunkCoordinateSystems(const std::shared_ptr<Chunk>& chunk);
CoordinateSystemSet documentCoordinateSystems(const std::shared_ptr<Workspace>& document);
// Grid steps of the chains from each system's geocentric world system to it, under the document's geoid
// context (the process-wide one when the document has none).
std::set<GridShiftPair> documentGridShifts(const std::shared_ptr<Workspace>& document);
