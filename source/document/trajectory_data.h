#pragma once

// The timed positions of a moving sensor carrier: one record of seven doubles per position (time, location,
// rotation vector). A published set is never changed in place; changes copy it.

#include <vector>

#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"

class CrsTransformer;

struct TrajectoryPosition {
    double time = 0.0;
    vector3<double> location{};
    // Meaningful only when the set has rotation.
    vector3<double> rotation{};
};

static_assert(sizeof(TrajectoryPosition) == 56, "a trajectory position is seven packed doubles");

struct TrajectoryData {
    std::vector<TrajectoryPosition> positions;
    bool hasRotation = false;

    // Every time is not greater than the next.
    bool isSortedByTime() const;
    // Unstable: equal times end in any order.
    void sortByTime();
    // Appends the other's positions mapped through the matrix (row by row, points projectively); rotations
    // are turned by the matrix's rotation part with its column scales removed. An empty set takes the
    // other's rotation flag; a non-empty other without rotation clears it.
    void append(const TrajectoryData& other, const matrix4x4<double>& matrix);
    // The box of the mapped locations; with a region of non-zero size, locations outside it are skipped.
    bbox3<double> boundingBox(const CrsTransformer& transformer, const oriented_bbox3<double>& region) const;
};

// Whether a point lies in an oriented box: its offset from the centre, along each of the box's axes, within
// half the size on that axis.
bool insideRegion(const oriented_bbox3<double>& region, const vector3<double>& point);
// The region has a size along some axis.
bool hasRegion(const oriented_bbox3<double>& region);
