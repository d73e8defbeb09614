/*
 * Decides for one octree node whether its data is used and whether the walk goes deeper.
 * checkDetail carries the node's box into world space, drops it when the camera cannot see it,
 * then turns its width into pixels with the distance from orientedBoxDistance. No state is kept
 * between calls, so nodes can be tested in any order.
 */
#include "camera/level_of_detail.h"

#include <cmath>

double orientedBoxDistance(const oriented_bbox3<double>& box, const vector3<double>& point) {
    const vector3<double> d(point.x - box.center.x, point.y - box.center.y, point.z - box.center.z);
    const double size[3] = {box.size.x, box.size.y, box.size.z};
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
        // The columns of the rotation are the box axes, so this is the offset along axis k.
        // Excesses of 3 and 4 on two axes give a distance of 5.
        const double along = std::fabs(box.rotation(0, k) * d.x + box.rotation(1, k) * d.y + box.rotation(2, k) * d.z);
        const double beyond = along - size[k];
        if (beyond > 0)
            sum += beyond * beyond;
    }
    return std::sqrt(sum);
}

DetailDecision checkDetail(const bbox3<double>& box, double nodeWidth, bool hasChildren, const CameraTransform& camera,
                           const matrix4x4<double>& M, int32_t targetPixels, bool leavesOnly) {
    DetailDecision decision;
    vector3<double> centre(0, 0, 0), extent(0, 0, 0);
    if (!box.isEmpty()) {
        centre = {(box.min.x + box.max.x) * 0.5, (box.min.y + box.max.y) * 0.5, (box.min.z + box.max.z) * 0.5};
        extent = {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
    }
    oriented_bbox3<double> oriented;
    const double w = M(3, 0) * centre.x + M(3, 1) * centre.y + M(3, 2) * centre.z + M(3, 3);
    oriented.center = {(M(0, 0) * centre.x + M(0, 1) * centre.y + M(0, 2) * centre.z + M(0, 3)) / w,
                       (M(1, 0) * centre.x + M(1, 1) * centre.y + M(1, 2) * centre.z + M(1, 3)) / w,
                       (M(2, 0) * centre.x + M(2, 1) * centre.y + M(2, 2) * centre.z + M(2, 3)) / w};
    const double sizes[3] = {extent.x, extent.y, extent.z};
    double scaled[3];
    double squares = 0;
    for (int k = 0; k < 3; ++k) {
        const double length = std::sqrt(M(0, k) * M(0, k) + M(1, k) * M(1, k) + M(2, k) * M(2, k));
        scaled[k] = sizes[k] * length;
        for (int r = 0; r < 3; ++r) {
            // A column of length 0 has no direction; a zero axis avoids dividing by zero.
            oriented.rotation(r, k) = length > 0 ? M(r, k) / length : 0;
            squares += M(r, k) * M(r, k);
        }
    }
    oriented.size = {scaled[0], scaled[1], scaled[2]};
    if (!camera.isVisible(oriented)) {
        decision.skip = true;
        return decision;
    }
    const double d = orientedBoxDistance(oriented, camera.centerOfProjection());
    // Inside the grown box d is 0 and cannot be divided by, so the node skips the size test and
    // counts as near.
    if (d > 0) {
        // Root mean square of the column lengths: a uniform scale of 2 gives squares = 12, mean =
        // 4, s = 2.
        const double mean = squares / 3;
        const double s = mean > 0 ? std::sqrt(mean) : 0;
        const double focalScale = camera.calibration().focalScale();
        // Width 10, s = 1, 100 target pixels, d = 50 and a focal scale of 0.001 give e = 2, so the
        // node is refined; at d = 100 e is 1 and the walk stops.
        const double e = nodeWidth * s / double(targetPixels) / d / focalScale;
        if (e < 1.5) {
            decision.use = true;
            decision.skip = true;
            return decision;
        }
    }
    decision.use = !leavesOnly || !hasChildren;
    return decision;
}
