/*
 * Orders timed positions, appends one set to another through a 4x4 matrix, and measures the box
 * they fill once mapped by a transformer. append leaves the combined list in arrival order, so a
 * caller that needs time order has to sort afterwards. boundingBox tests the stored locations
 * against the region before it maps them.
 */
#include "document/trajectory_data.h"

#include <algorithm>
#include <cmath>

#include "crs/crs_transformer.h"
#include "geom/rotation.h"

bool TrajectoryData::isSortedByTime() const {
    for (std::size_t i = 1; i < positions.size(); ++i)
        if (positions[i - 1].time > positions[i].time) return false;
    return true;
}

void TrajectoryData::sortByTime() {
    std::sort(positions.begin(), positions.end(),
              [](const TrajectoryPosition& a, const TrajectoryPosition& b) { return a.time < b.time; });
}

void TrajectoryData::append(const TrajectoryData& other, const matrix4x4<double>& m) {
    // The flag is settled before any position is added, because the rule depends on whether this
    // set was empty on entry.
    if (positions.empty())
        hasRotation = other.hasRotation;
    else if (!other.positions.empty() && !other.hasRotation)
        hasRotation = false;
    matrix3x3<double> turn;
    for (int j = 0; j < 3; ++j) {
        // A column (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8); a zero column stays zero
        // instead of being divided by zero.
        const double length = std::sqrt(m(0, j) * m(0, j) + m(1, j) * m(1, j) + m(2, j) * m(2, j));
        for (int i = 0; i < 3; ++i) turn(i, j) = length > 0 ? m(i, j) / length : 0.0;
    }
    positions.reserve(positions.size() + other.positions.size());
    for (const TrajectoryPosition& source : other.positions) {
        TrajectoryPosition p;
        p.time = source.time;
        const vector3<double>& l = source.location;
        const double w = m(3, 0) * l.x + m(3, 1) * l.y + m(3, 2) * l.z + m(3, 3);
        for (int i = 0; i < 3; ++i) p.location[i] = (m(i, 0) * l.x + m(i, 1) * l.y + m(i, 2) * l.z + m(i, 3)) / w;
        if (other.hasRotation) {
            matrix3x3<double> r;
            rotationVectorToMatrix(source.rotation, r);
            p.rotation = rotationMatrixToVector(turn * r);
        }
        positions.push_back(p);
    }
}

bool hasRegion(const oriented_bbox3<double>& region) {
    return region.size.x != 0 || region.size.y != 0 || region.size.z != 0;
}

bool insideRegion(const oriented_bbox3<double>& region, const vector3<double>& point) {
    const vector3<double> local = region.rotation.transposed() * (point - region.center);
    // The comparison is negated so that a NaN offset counts as outside. A size of 4 accepts
    // offsets from -2 to 2, both ends included.
    for (int k = 0; k < 3; ++k)
        if (!(std::abs(local[k]) <= region.size[k] / 2)) return false;
    return true;
}

bbox3<double> TrajectoryData::boundingBox(const CrsTransformer& transformer,
                                          const oriented_bbox3<double>& region) const {
    bbox3<double> box;
    const bool limited = hasRegion(region);
    for (const TrajectoryPosition& p : positions) {
        if (limited && !insideRegion(region, p.location)) continue;
        box.add(transformer.toCrs(p.location));
    }
    return box;
}
