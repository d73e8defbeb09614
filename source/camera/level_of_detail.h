#pragma once

// The level-of-detail decision of octree walks: whether a node seen by a camera is drawn or processed at its
// own detail, and whether the walk goes on below it. The walk itself belongs to the tree index; this side
// only needs the node's box, its width, whether it has children, the camera and the model matrix.

#include <cstdint>

#include "camera/camera_transform.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"

// The distance of a point from the box grown to twice its size about its centre (the full edge length is
// taken as the reach along each axis); 0 inside it.
double orientedBoxDistance(const oriented_bbox3<double>& box, const vector3<double>& point);

struct DetailDecision {
    // Use this node's data.
    bool use = false;
    // Do not descend below this node.
    bool skip = false;
};

// `box` is the node's box in model coordinates, `nodeWidth` the x extent of the node's box as the walk
// carries it, `hasChildren` whether the node has any. M takes model coordinates to the camera's world.
// A box the camera cannot see is dropped with its subtree; one whose x extent projects to less than 1.5 x
// targetPixels pixels is used without refinement; any other is used and refined (leavesOnly false), or
// refined until the leaves, which alone are used (leavesOnly true).
DetailDecision checkDetail(const bbox3<double>& box, double nodeWidth, bool hasChildren, const CameraTransform& camera,
                           const matrix4x4<double>& M, int32_t targetPixels, bool leavesOnly);
