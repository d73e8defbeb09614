// The chunk's box in world coordinates and in any coordinate system, which the views use to frame it.

#include <stdexcept>

#include "crs/coordinate_system.h"
#include "crs/matrix_ops.h"
#include "document/camera_base.h"
#include "document/box_growth.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/transform.h"

namespace {

// One non-zero side is enough, so a flat region of 10 by 5 by 0 still counts.
bool hasSize(const oriented_bbox3<double>& region) {
    return region.size.x != 0.0 || region.size.y != 0.0 || region.size.z != 0.0;
}

}  // namespace

using box_growth::grow;

// Works through fallbacks: the region and aligned cameras first, then the enabled reference
// locations of unaligned master cameras, and last the frames' extents. The box stays empty if none
// of them yields a point.
bbox3<double> Chunk::worldBoundingBox() {
    bbox3<double> box, references;
    const Transform t = transform();
    const matrix4x4<double> m = t.matrix();
    const oriented_bbox3<double> area = region();
    if (hasSize(area))
        for (const auto& corner : area.corners()) grow(box, crsmath::apply(m, corner));
    const CoordinateSystem cameraSystem = cameraCrs(), world = worldCrs();
    for (const auto& camera : cameras(camera_filter::Regular)) {
        // The try block sits inside the loop, so a camera whose conversion throws is skipped and
        // the others still count.
        try {
            if (camera->isAligned(false)) {
                grow(box, crsmath::apply(m, camera->center()));
            } else if (camera->isMaster()) {
                const auto reference = camera->reference();
                if (reference.hasLocation && reference.locationEnabled)
                    grow(references, CoordinateSystem::transform(reference.location, cameraSystem, world));
            }
        } catch (const std::exception&) {
        }
    }
    // References are already in world coordinates. They are merged with the transformed points
    // only when the transform is complete; otherwise they serve only if the box is empty.
    if (t.isComplete()) grow(box, references);
    if (!box_growth::isEmpty(box)) return box;
    if (!box_growth::isEmpty(references)) return references;
    bbox3<double> frames;
    for (const auto& frame : this->frames()) grow(frames, frame->worldExtent());
    return frames;
}

// Unlike worldBoundingBox, this uses the region and aligned camera centres only under a complete
// transform, and has no fallback to the frames. Without a complete transform, aligned master
// cameras contribute their reference locations too.
bbox3<double> Chunk::boundingBoxIn(const CoordinateSystem& target) {
    bbox3<double> box;
    const Transform t = transform();
    const matrix4x4<double> m = t.matrix();
    const bool complete = t.isComplete();
    const CoordinateSystem cameraSystem = cameraCrs(), world = worldCrs();
    const oriented_bbox3<double> area = region();
    if (complete && hasSize(area)) {
        try {
            // Corners gather in a box of their own, so a conversion that throws halfway does not
            // leave part of the region in the result.
            bbox3<double> corners;
            for (const auto& corner : area.corners())
                grow(corners, CoordinateSystem::transform(crsmath::apply(m, corner), world, target));
            grow(box, corners);
        } catch (const std::exception&) {
        }
    }
    for (const auto& camera : cameras(camera_filter::Regular)) {
        try {
            if (complete && camera->isAligned(false)) {
                grow(box, CoordinateSystem::transform(crsmath::apply(m, camera->center()), world, target));
            } else if (camera->isMaster()) {
                const auto reference = camera->reference();
                if (reference.hasLocation && reference.locationEnabled)
                    grow(box, CoordinateSystem::transform(reference.location, cameraSystem, target));
            }
        } catch (const std::exception&) {
        }
    }
    return box;
}
