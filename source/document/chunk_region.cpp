// Region estimation: the oriented box inside which dense products are built, from the points the active
// frame holds (tie points of the component, else point clouds, the tiled model, the model or the centres of
// aligned depth cameras), along the points' principal axes with the normal turned up (georeferenced) or
// towards the cameras, outliers rejected, grown by what cameras see outside it, and margins added.

#include "document/chunk_region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>

#include "core/parallel_exception_holder.h"
#include "document/box_growth.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/asset_base.h"
#include "document/frame.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/tie_points.h"
#include "document/camera.h"
#include "document/point_cloud.h"
#include "document/tiled_model.h"
#include "document/transform.h"
#include "crs/coordinate_system.h"
#include "crs/matrix_ops.h"
#include "geom/principal_axes.h"
#include "core/zip_reader.h"

namespace {

using Point3f = std::array<float, 3>;

// A k-d tree over float points: at most 16 points per leaf, at most 64 levels.
class PointIndex {
public:
    // Only the indices in order_ are rearranged, the caller's points stay as they are. An empty
    // set builds no node, so kthDistance needs at least one point: its search starts at node 0.
    explicit PointIndex(const std::vector<Point3f>& points) : points_(points), order_(points.size()) {
        std::iota(order_.begin(), order_.end(), 0u);
        if (!points_.empty()) build(0, order_.size(), 0);
    }

    // The largest squared distance among the k nearest points (the query point itself included when it is one).
    float kthDistance(const Point3f& query, std::size_t k) const {
        std::vector<float> best;
        best.reserve(k + 1);
        search(0, query, k, best);
        // The heap's front is its largest entry, hence the k-th nearest; with fewer than k points
        // in the index it is the farthest of them all.
        return best.empty() ? 0.0f : best.front();
    }

private:
    struct Node {
        // Half-open range in order_; the search reads it in leaves only.
        std::size_t begin, end;
        int axis = -1;  // -1: leaf
        float split = 0;
        std::size_t left = 0, right = 0;
    };

    // Splits at the median of the widest axis and returns the index of the new node. 40 points
    // become 20 and 20, and each half 10 and 10, which are small enough to be leaves.
    std::size_t build(std::size_t begin, std::size_t end, int depth) {
        const std::size_t index = nodes_.size();
        nodes_.push_back({begin, end});
        if (end - begin <= 16 || depth >= 64) return index;
        float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::max()};
        float hi[3] = {-lo[0], -lo[1], -lo[2]};
        for (std::size_t i = begin; i < end; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], points_[order_[i]][a]);
                hi[a] = std::max(hi[a], points_[order_[i]][a]);
            }
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        // No extent on the widest axis means that all points coincide and no split can part them;
        // such a leaf may hold more than 16.
        if (!(hi[axis] > lo[axis])) return index;
        const std::size_t middle = begin + (end - begin) / 2;
        // A partial sort is enough: nothing before the middle is larger and nothing after it is
        // smaller. Points equal to the split value may lie on both sides.
        std::nth_element(order_.begin() + std::ptrdiff_t(begin), order_.begin() + std::ptrdiff_t(middle),
                         order_.begin() + std::ptrdiff_t(end),
                         [&](std::uint32_t a, std::uint32_t b) { return points_[a][axis] < points_[b][axis]; });
        const float split = points_[order_[middle]][axis];
        const std::size_t left = build(begin, middle, depth + 1);
        const std::size_t right = build(middle, end, depth + 1);
        // The node is reached by index again, because the recursive calls append to nodes_ and may
        // move its elements.
        nodes_[index].axis = axis;
        nodes_[index].split = split;
        nodes_[index].left = left;
        nodes_[index].right = right;
        return index;
    }

    // `best` is a max-heap of squared distances.
    void search(std::size_t index, const Point3f& q, std::size_t k, std::vector<float>& best) const {
        const Node& node = nodes_[index];
        if (node.axis < 0) {
            for (std::size_t i = node.begin; i < node.end; ++i) {
                const Point3f& p = points_[order_[i]];
                const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                const float d = dx * dx + dy * dy + dz * dz;
                // The first k distances all enter; after that a nearer point replaces the farthest
                // one, so the heap stays at k entries.
                if (best.size() < k) {
                    best.push_back(d);
                    std::push_heap(best.begin(), best.end());
                } else if (d < best.front()) {
                    std::pop_heap(best.begin(), best.end());
                    best.back() = d;
                    std::push_heap(best.begin(), best.end());
                }
            }
            return;
        }
        const float delta = q[node.axis] - node.split;
        const std::size_t nearSide = delta < 0 ? node.left : node.right;
        const std::size_t farSide = delta < 0 ? node.right : node.left;
        search(nearSide, q, k, best);
        // The squared delta is the least squared distance to anything beyond the split plane. With
        // the split at 5, the query at 3 and a worst kept value of 2, 4 < 2 fails and the far side
        // is skipped. While the heap is not full the far side must be visited.
        if (best.size() < k || delta * delta < best.front()) search(farSide, q, k, best);
    }

    // Held by reference: the vector must outlive the index and stay unchanged, as order_ and the
    // splits describe its contents.
    const std::vector<Point3f>& points_;
    std::vector<std::uint32_t> order_;
    std::vector<Node> nodes_;
};

// Axis 1 of largest spread, axis 2, and their cross product; false for fewer than three points. With an up
// direction the centred points are first flattened onto the plane orthogonal to it, so axis 1 and axis 2
// are horizontal and the normal is vertical.
bool regionAxes(const std::vector<vector3<double>>& points, const vector3<double>* up, vector3<double>& axis1,
                vector3<double>& axis2, vector3<double>& normal) {
    if (points.size() < 3) return false;
    std::vector<vector3<double>> used = points;
    if (up) {
        vector3<double> mean{0, 0, 0};
        for (const auto& p : points) mean = mean + p;
        mean = mean * (1.0 / double(points.size()));
        for (auto& p : used) {
            // Removes the part along up, which must have unit length for this to be a projection.
            const vector3<double> d = p - mean;
            p = d - *up * up->dot(d);
        }
    }
    vector3<double> centroid;
    std::array<vector3<double>, 3> axes;
    std::array<double, 3> values;
    if (!geom::principalAxes(used, centroid, axes, values)) return false;
    axis1 = axes[0];
    axis2 = axes[1];
    // The cross product makes the three axes right-handed, but which way the normal points is
    // still open; estimateRegion settles that.
    normal = axis1.cross(axis2);
    // Unit axes at right angles give a length of 1, so 0.5 sorts out degenerate axes with a wide
    // tolerance.
    return std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z) && normal.norm() > 0.5;
}

bool isValid(const bbox3<double>& box) {
    return !box_growth::isEmpty(box);
}

void include(bbox3<double>& box, const vector3<double>& p) {
    box_growth::grow(box, p);
}

}  // namespace

bbox3<double> pointBounds(const std::vector<vector3<double>>& points, const matrix4x4<double>& matrix, bool robust) {
    bbox3<double> box;
    if (!robust) {
        for (const auto& p : points) include(box, crsmath::apply(matrix, p));
        return box;
    }
    const std::size_t n = points.size();
    if (n < 2) return box;
    std::array<std::vector<float>, 3> axes;
    for (auto& axis : axes) axis.reserve(n);
    for (const auto& p : points) {
        const vector3<double> q = crsmath::apply(matrix, p);
        for (std::size_t a = 0; a < 3; ++a) axes[a].push_back(static_cast<float>(q[a]));
    }
    // Each axis is ranked on its own, so a corner of the box need not be near any point. With 50
    // points the bounds are the values of rank 5 and 45, counted from 0.
    for (std::size_t a = 0; a < 3; ++a) {
        std::vector<float>& values = axes[a];
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(n / 10), values.end());
        box.min[a] = values[n / 10];
        // The first selection has reordered the values, which does not matter, since a rank does
        // not depend on the order they are stored in.
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(9 * n / 10), values.end());
        box.max[a] = values[9 * n / 10];
    }
    return box;
}

bbox3<double> robustBounds(const std::vector<vector3<double>>& points, const matrix4x4<double>& matrix) {
    bbox3<double> box;
    const std::size_t n = points.size();
    if (n == 0) return box;
    // Keeps the neighbour search affordable: 5 million points use every 2nd and give 2.5 million
    // samples. From 22 million on the stride stays 10, so the sample count grows with the input
    // again.
    const std::size_t stride = n < 2000000 ? 1 : n < 22000000 ? n / 2000000 : 10;
    std::vector<Point3f> samples;
    samples.reserve((n + stride - 1) / stride);
    for (std::size_t i = 0; i < n; i += stride) {
        const vector3<double> q = crsmath::apply(matrix, points[i]);
        samples.push_back({float(q.x), float(q.y), float(q.z)});
    }
    if (samples.size() == 1) return box;
    const PointIndex index(samples);
    // The largest float stands for "no usable distance" and sorts such samples to the end.
    std::vector<float> distance(samples.size(), std::numeric_limits<float>::max());
    ParallelExceptionHolder failure;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < std::int64_t(samples.size()); ++i) {
        // An exception must not leave an OpenMP loop, so it is kept and rethrown after the loop.
        try {
            const float d = index.kthDistance(samples[std::size_t(i)], 10);
            // Zero means that at least ten samples share this place, or all samples when there are
            // fewer. Entered as 0, many such duplicates would pull the threshold below to 0 and no
            // point would pass.
            if (d != 0.0f) distance[std::size_t(i)] = std::sqrt(d);
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();
    std::vector<std::size_t> order(samples.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
    // With 100 samples this is the value of rank 10, counted from 0; if it is 0.5, samples with a
    // distance under 1.0 enter the box. If it is the largest float, doubling gives infinity and
    // every sample enters.
    const float q = distance[order[static_cast<std::size_t>(std::floor(0.1 * double(samples.size())))]];
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (distance[i] < 2.0f * q) include(box, {double(samples[i][0]), double(samples[i][1]), double(samples[i][2])});
    return box;
}

namespace {

bool insideBox(const bbox3<double>& box, const vector3<double>& p) {
    return p.x >= box.min.x && p.x <= box.max.x && p.y >= box.min.y && p.y <= box.max.y && p.z >= box.min.z &&
           p.z <= box.max.z;
}

oriented_bbox3<double> regionOf(const matrix4x4<double>& toRegion, const bbox3<double>& box) {
    oriented_bbox3<double> region;
    // The rows of toRegion are the region's axes, so its transpose is the inverse rotation and has
    // the axes as columns.
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) region.rotation(r, c) = toRegion(c, r);
    // The middle of the box is turned back into the coordinates of the points; toRegion has no
    // translation to undo.
    region.center = region.rotation * ((box.min + box.max) * 0.5);
    region.size = box.max - box.min;
    return region;
}

// Tie points that aligned cameras see while none of them lies in the box widen it: such cameras look at
// parts of the scene the robust box cut off. Stops after 10 rounds or when a round adds nothing.
void growByUnseenTracks(Frame& frame, TiePoints& tiePoints, const TiePoints::Points& points,
                        const matrix4x4<double>& toRegion, bbox3<double>& box) {
    const auto cameras = frame.cameras(camera_filter::Regular | camera_filter::Aligned);
    const auto tracks = tiePoints.tracks();
    if (!tracks) return;
    const std::uint64_t trackCount = tracks->trackCount();
    if (trackCount == 0) return;
    // Maps a track id to the index of its point, -1 when it has no usable one. The projections
    // below know tracks only by id.
    std::vector<std::int64_t> pointOfTrack(static_cast<std::size_t>(trackCount), -1);
    for (std::size_t i = 0; i < points.records.size(); ++i) {
        const auto& point = points.records[i];
        if (point.valid() && point.coord[3] != 0.0f && point.track_id < trackCount)
            pointOfTrack[point.track_id] = std::int64_t(i);
    }
    for (int iteration = 0; iteration < 10; ++iteration) {
        // Computed anew each round, since the box has grown, and before the parallel part, where
        // the threads only read it.
        std::vector<std::uint8_t> inside(pointOfTrack.size(), 0);
        for (std::size_t t = 0; t < pointOfTrack.size(); ++t)
            if (pointOfTrack[t] >= 0) {
                const auto& c = points.records[std::size_t(pointOfTrack[t])].coord;
                inside[t] = insideBox(box, crsmath::apply(toRegion, {c[0], c[1], c[2]})) ? 1 : 0;
            }
        const oriented_bbox3<double> region = regionOf(toRegion, box);
        // A set, so a track seen by several cameras counts once; repeated points would have zero
        // distances in robustBounds. It also makes the order independent of the threads.
        std::set<std::uint32_t> contributed;
        ParallelExceptionHolder failure;
#pragma omp parallel
        {
            // One reader per thread, reused for all cameras that the thread handles.
            ZipReader reader;
            std::set<std::uint32_t> own;
#pragma omp for schedule(dynamic, 1)
            // Cameras differ greatly in cost, as many are skipped before their projections are
            // read, so they are handed out one by one.
            for (std::int64_t i = 0; i < std::int64_t(cameras.size()); ++i) {
                // An OpenMP loop cannot be left early; after a failure the remaining rounds just
                // pass by.
                if (failure.failed()) continue;
                try {
                    const auto base = cameras[std::size_t(i)]->cameraBase();
                    // Cameras that already see the current region need no growth.
                    if (!base || base->isVisible(region)) continue;
                    const auto projections = tiePoints.projectionsOfCamera(base->key(), false, &reader);
                    if (!projections) continue;
                    std::vector<std::uint32_t> seen;
                    bool seesInside = false;
                    for (const auto& projection : projections->records) {
                        const std::uint32_t track = projection.track_id;
                        if (track >= pointOfTrack.size() || pointOfTrack[track] < 0) continue;
                        // A single track inside the box disqualifies the camera, and the tracks
                        // gathered in seen so far are discarded with it.
                        if (inside[track]) {
                            seesInside = true;
                            break;
                        }
                        seen.push_back(track);
                    }
                    if (!seesInside) own.insert(seen.begin(), seen.end());
                } catch (...) {
                    failure.capture(std::current_exception());
                }
            }
#pragma omp critical(region_growth_tracks)
            // Each thread merges its own set once at the end, so no lock is needed per camera.
            contributed.insert(own.begin(), own.end());
        }
        failure.rethrowIfFailed();
        if (contributed.empty()) return;
        std::vector<vector3<double>> extra;
        extra.reserve(contributed.size());
        for (const std::uint32_t track : contributed) {
            const auto& c = points.records[std::size_t(pointOfTrack[track])].coord;
            extra.push_back({c[0], c[1], c[2]});
        }
        const bbox3<double> before = box;
        // The new tracks go through the same outlier rejection as the first box, so a few stray
        // ones do not stretch it.
        box_growth::grow(box, robustBounds(extra, toRegion));
        if (box.min == before.min && box.max == before.max) return;
    }
}

// The local vertical at the box centre in chunk coordinates, when the chunk is georeferenced.
bool upDirection(Chunk& chunk, const bbox3<double>& box, vector3<double>& up) {
    // An incomplete transform gives no way to the world, and the caller then orients the normal by
    // the cameras.
    const Transform t = chunk.transform();
    if (!t.isComplete()) return false;
    // The vertical differs from place to place on the earth, so it is taken at the middle of the
    // box.
    const vector3<double> world = crsmath::apply(t.matrix(), (box.min + box.max) * 0.5);
    const matrix4x4<double> local = CoordinateSystem::localFrame(world, chunk.worldCrs(), chunk.crs(), false);
    vector3<double> vertical;
    for (std::size_t c = 0; c < 3; ++c) {
        const double length = std::sqrt(local(0, c) * local(0, c) + local(1, c) * local(1, c) + local(2, c) * local(2, c));
        // The third row of the local frame holds the vertical; dividing by the column's length
        // takes out a scale in the frame.
        vertical[c] = length > 0 ? local(2, c) / length : 0.0;
    }
    // A world direction d lies along R^T d in the chunk.
    up = t.rotation().transposed() * vertical;
    const double length = up.norm();
    // Written as a negation so that NaN is refused along with zero.
    if (!(length > 0) || !std::isfinite(length)) return false;
    up = up * (1.0 / length);
    return true;
}

}  // namespace

// Works in two passes: a generous box from rough bounds gives the points that define the axes,
// then the final box is measured along those axes from all points. Returns the empty region when
// there is no active frame, no source yields points or the bounds come out empty.
oriented_bbox3<double> Chunk::estimateRegion(const std::shared_ptr<Component>& component) {
    const oriented_bbox3<double> empty;
    const auto active = frame();
    if (!active) return empty;
    // Without a component the tie points are asked for with kNoKey.
    const key_t componentKey = component ? component->key() : kNoKey;
    std::vector<vector3<double>> points;
    const auto tiePoints = active->tiePoints();
    TiePoints::PointsPtr tieSet;
    if (tiePoints) tieSet = tiePoints->componentPoints(componentKey);
    if (tieSet)
        for (const auto& point : tieSet->records)
            if (point.valid() && point.coord[3] != 0.0f) points.push_back({point.coord[0], point.coord[1], point.coord[2]});
    // Remembered for later, because tie points contain outliers and get the robust bounds, while
    // the other sources are measured exactly. Each source below is tried only when all before it
    // gave nothing.
    const bool fromTiePoints = !points.empty();
    if (points.empty())
        for (const auto& cloud : active->pointClouds())
            if (cloud && cloud->usableInChunk()) cloud->samplePoints(points, cloud->toChunk(), ProgressCallback());
    if (points.empty())
        if (const auto tiled = active->tiledModel())
            tiled->samplePoints(points, tiled->transform(), matrix4x4<double>::identity());
    if (points.empty())
        if (const auto model = active->model())
            if (const auto mesh = model->data()) {
                const matrix4x4<double> pose = AssetBase::poseMatrix(*model);
                for (const auto& vertex : mesh->vertices)
                    points.push_back(crsmath::apply(pose, {double(vertex.coord.x), double(vertex.coord.y), double(vertex.coord.z)}));
            }
    if (points.empty())
        for (const auto& camera : cameras(camera_filter::Regular)) {
            if (!camera->isAligned(true) || !camera->hasDepth()) continue;
            const auto own = camera->component();
            // A camera that belongs to no component is accepted for any component.
            if (own && own != component) continue;
            points.push_back(camera->center());
        }
    const matrix4x4<double> identity = matrix4x4<double>::identity();
    bbox3<double> first = pointBounds(points, identity, fromTiePoints);
    if (!isValid(first)) return empty;
    const vector3<double> side = first.max - first.min;
    // Half the mean side. A box of 10 by 4 by 1 has m = 2.5 and grows by 7.5, 4.5 and 3 at each
    // end to 25 by 13 by 7. This takes back in ordinary points beyond the percentiles but leaves
    // far outliers outside.
    const double m = (side.x + side.y + side.z) / 6.0;
    for (std::size_t a = 0; a < 3; ++a) {
        first.min[a] -= side[a] / 2 + m;
        first.max[a] += side[a] / 2 + m;
    }
    vector3<double> up;
    // The growth above was symmetric, so the centre used here is still that of the rough bounds.
    const bool hasUp = upDirection(*this, first, up);
    std::vector<vector3<double>> inside;
    for (const auto& p : points)
        if (insideBox(first, p)) inside.push_back(p);
    vector3<double> axis1{1, 0, 0}, axis2{0, 1, 0}, normal{0, 0, 1};
    if (!regionAxes(inside, hasUp ? &up : nullptr, axis1, axis2, normal)) {
        // Set again, because regionAxes may have written its outputs before it failed.
        axis1 = {1, 0, 0};
        axis2 = {0, 1, 0};
        normal = {0, 0, 1};
    }
    bool flip = false;
    if (hasUp) {
        flip = normal.dot(up) < 0;
    } else {
        // Cameras look down at the surface: the normal points back at them.
        double facing = 0.0;
        for (const auto& camera : cameras(0)) {
            if (!camera->isAligned(false)) continue;
            const matrix4x4<double> t = camera->transform();
            // The third column of the camera's transform is its viewing direction.
            vector3<double> view{t(0, 2), t(1, 2), t(2, 2)};
            const double length = view.norm();
            // Adds up cosines, so each camera has the same weight whatever the scale of its
            // transform. A positive sum means that the normal points the way the cameras look,
            // away from them; without aligned cameras it stays 0 and nothing is flipped.
            if (length > 0) facing += normal.dot(view * (1.0 / length));
        }
        flip = facing > 0;
    }
    if (flip) {
        // Both axes change sign, since turning the normal alone would make the system left-handed.
        axis2 = axis2 * -1.0;
        normal = normal * -1.0;
    }
    matrix4x4<double> toRegion = matrix4x4<double>::identity();
    for (std::size_t c = 0; c < 3; ++c) {
        toRegion(0, c) = axis1[c];
        toRegion(1, c) = axis2[c];
        toRegion(2, c) = normal[c];
    }
    bbox3<double> box;
    if (fromTiePoints) {
        box = robustBounds(points, toRegion);
        // tieSet is not null here: fromTiePoints is true only when points came from it.
        if (isValid(box)) growByUnseenTracks(*active, *tiePoints, *tieSet, toRegion, box);
    } else {
        box = pointBounds(points, toRegion, false);
    }
    if (!isValid(box)) return empty;
    const vector3<double> size = box.max - box.min;
    // A fifth of the mean side is added on every axis, so a flat box also gains height. For 10 by
    // 4 by 1 it is 1 and the margins are 2, 1.4 and 1.1 at each end, giving 14 by 6.8 by 3.2.
    const double mean = 0.2 * (size.x + size.y + size.z) / 3.0;
    for (std::size_t a = 0; a < 3; ++a) {
        double margin = 0.1 * size[a] + mean;
        // In a frame without tie points the margins shrink to a tenth, 0.2, 0.14 and 0.11 in the
        // same example.
        if (!tiePoints) margin *= 0.1;
        box.min[a] -= margin;
        box.max[a] += margin;
    }
    return regionOf(toRegion, box);
}

void Chunk::resetRegionOf(const std::shared_ptr<Component>& component) {
    // The result is stored even when it is the empty region, so a failed estimate replaces the
    // former region.
    const oriented_bbox3<double> region = estimateRegion(component);
    if (component)
        component->setRegion(region);
    else
        setRegion(region);
}

void Chunk::resetRegions() {
    const auto active = component();
    // Comes first and also covers a chunk without an active component, where the null pointer
    // makes the chunk's own region the target.
    resetRegionOf(active);
    // The active component is left out here, as its region has just been set.
    for (const auto& other : components(0))
        if (other != active) resetRegionOf(other);
}
