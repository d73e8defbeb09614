#pragma once

// Cameras of a chunk split into groups of bounded size by cutting the set of camera centres, again and
// again, across its direction of largest spread, the group sizes kept proportional. Network stages and the
// depth map builder process cameras group by group.

#include <cstdint>
#include <memory>
#include <vector>

#include "document/object_key.h"
#include "geom/vector.h"

class Camera;

struct SpatialGroupingItem {
    Object::key_t key = 0;
    vector3<double> center{0, 0, 0};
};

// d = min(maxGroups, ceil(n / maxGroupSize)) groups for n cameras (maxGroupSize at least 1, else
// std::invalid_argument); every camera lands in exactly one group. The largest maxGroups means no limit.
void groupCamerasSpatially(const std::vector<std::shared_ptr<Camera>>& cameras, std::vector<KeySet>& groups,
                           std::uint64_t maxGroupSize, std::uint64_t maxGroups);

// Labels firstLabel .. firstLabel + groupCount - 1 for the count items from `items` on, written to `labels`
// in the items' final order (the items are reordered in place); returns the position behind the last label.
std::uint64_t bisectByPrincipalAxis(SpatialGroupingItem* items, std::uint64_t count, std::uint64_t groupCount,
                                    std::uint64_t firstLabel, std::uint64_t* labels);
