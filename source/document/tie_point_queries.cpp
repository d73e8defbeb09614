// Read-only questions asked of the tie points (picking, nearest points, extents), track order, and the
// combination of tie point assets at the level of whole tracks.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/exceptions.h"
#include "crs/crs_transformer.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "document/tie_points.h"
#include "document/trajectory_data.h"

namespace {

vector3<double> coordinates(const TiePoints::Point& p) {
    return {p.coord[0], p.coord[1], p.coord[2]};
}

// Points at infinity, with a zero fourth coordinate, are left out of picking, nearest point
// searches and extents, since their coordinates are a direction and not a place.
bool considered(const TiePoints::Point& p) {
    return p.valid() && p.coord[3] != 0.0f;
}

// Keeps the k best (lowest) scores; a score equal to a kept one goes after it.
class BestK {
public:
    explicit BestK(std::uint64_t k) : k_(k) {}
    void offer(double score, const vector3<double>& point) {
        // A NaN would break the sorted order that upper_bound needs, and infinity is no useful
        // score. Callers rely on this to discard points whose angular score divides by zero.
        if (!std::isfinite(score)) return;
        // The scores stay sorted and points_ runs parallel to them, so both get the same insertion
        // index. With k = 2 and scores 1 and 4, offering 1 inserts at index 1 and the 4 falls off
        // the end. With k = 0 every offer is turned away by the next check.
        const auto place = std::upper_bound(scores_.begin(), scores_.end(), score);
        const auto index = static_cast<std::uint64_t>(place - scores_.begin());
        if (index >= k_) return;
        points_.insert(points_.begin() + static_cast<std::ptrdiff_t>(index), point);
        scores_.insert(place, score);
        if (scores_.size() > k_) {
            scores_.resize(static_cast<std::size_t>(k_));
            points_.resize(static_cast<std::size_t>(k_));
        }
    }
    std::vector<vector3<double>> result() const { return points_; }

private:
    std::uint64_t k_;
    std::vector<double> scores_;
    std::vector<vector3<double>> points_;
};

}  // namespace

// Ranks points by squared distance to the line from origin to target, or with angular by the
// squared tangent of the angle seen from origin. For a line along x from 0 to 10 and the point (4,
// 3, 0), s is 4 and the score 9, or 9 / 16 when angular. Fewer than k points come back if fewer
// qualify.
std::vector<vector3<double>> TiePoints::pickPoints(const vector3<double>& origin, const vector3<double>& target,
                                                   std::uint64_t k, bool angular, int mode) {
    const vector3<double> span = target - origin;
    const double length2 = span.squaredNorm();
    const double length = std::sqrt(length2);
    // If origin and target coincide, the direction is zero, so s is 0 and the score becomes the
    // plain squared distance from origin. In angular mode every score is then infinite or NaN and
    // nothing is picked.
    const vector3<double> d = length < 1e-20 ? vector3<double>() : span / length;
    const PointsPtr points = this->points();
    if (!points) return {};
    const TrackFilterPtr filter = trackFilter();
    BestK best(k);
    RangeSet<std::uint32_t>::Cursor cursor;
    for (const Point& record : points->records) {
        if (!considered(record) || (filter && !filter->contains(record.track_id, cursor))) continue;
        const vector3<double> p = coordinates(record);
        const double s = d.dot(p - origin);
        // Mode 0 or less searches the whole line, 1 drops points behind origin, and 2 or more also
        // drops those beyond target. The squared test below is enough because negative s has
        // already been excluded.
        if (mode > 0 && s < 0) continue;
        if (mode > 1 && s * s > length2) continue;
        double score = (origin + d * s - p).squaredNorm();
        if (angular) score /= s * s;
        best.offer(score, p);
    }
    return best.result();
}

// The output point is written only on success; when nothing is found, the caller's value stays as
// it was.
bool TiePoints::pickPoint(const vector3<double>& origin, const vector3<double>& target, vector3<double>& point,
                          bool angular, int mode) {
    const std::vector<vector3<double>> found = pickPoints(origin, target, 1, angular, mode);
    if (found.empty()) return false;
    point = found.front();
    return true;
}

std::vector<vector3<double>> TiePoints::nearestPoints(const vector3<double>& position, std::uint64_t k) {
    const PointsPtr points = this->points();
    if (!points) return {};
    const TrackFilterPtr filter = trackFilter();
    BestK best(k);
    RangeSet<std::uint32_t>::Cursor cursor;
    for (const Point& record : points->records) {
        if (!considered(record) || (filter && !filter->contains(record.track_id, cursor))) continue;
        const vector3<double> p = coordinates(record);
        // Squared distances order the points just as true distances would, without a square root.
        best.offer((p - position).squaredNorm(), p);
    }
    return best.result();
}

// The box is in the transformer's output coordinates, while the region is tested against the
// untransformed points. A region takes precedence over robust: the trimmed box is computed only
// when no region is given. Without usable points the box is returned as constructed.
bbox3<double> TiePoints::extent(key_t componentKey, const CrsTransformer& transformer,
                                const oriented_bbox3<double>& region, bool robust) {
    bbox3<double> box;
    const PointsPtr points = componentPoints(componentKey);
    if (!points) return box;
    if (robust && !hasRegion(region)) {
        // The outer tenth on each side is left out, so that a few stray points do not blow up the box.
        std::vector<float> axis[3];
        for (const Point& record : points->records) {
            if (!considered(record)) continue;
            const vector3<double> mapped = transformer.toCrs(coordinates(record));
            for (int k = 0; k < 3; ++k) axis[k].push_back(static_cast<float>(mapped[k]));
        }
        // All three axes hold the same number of values. Fewer than two points give no trimmed box
        // at all.
        const std::size_t n = axis[0].size();
        if (n < 2) return box;
        for (int k = 0; k < 3; ++k) {
            std::vector<float>& values = axis[k];
            // Each axis is trimmed by itself, so the corners need not come from real points. With
            // 20 points the box runs from sorted index 2 to 18; with 5 it runs from 0 to 4, the
            // full range. nth_element finds these values without a full sort, and the minimum is
            // read before the second call reorders the list.
            std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 10), values.end());
            box.min[k] = values[n / 10];
            std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n * 9 / 10), values.end());
            box.max[k] = values[n * 9 / 10];
        }
        return box;
    }
    const bool limited = hasRegion(region);
    for (const Point& record : points->records) {
        if (!considered(record)) continue;
        const vector3<double> p = coordinates(record);
        if (limited && !insideRegion(region, p)) continue;
        box.add(transformer.toCrs(p));
    }
    return box;
}

bbox3<double> TiePoints::extent(key_t componentKey, const matrix4x4<double>& matrix,
                                const oriented_bbox3<double>& region, bool robust) {
    return extent(componentKey, CrsTransformer(matrix), region, robust);
}

// Without a component key the chunk's active component is measured, so tie points without an owner
// chunk cannot answer and throw.
bbox3<double> TiePoints::extent(const CrsTransformer& transformer, const oriented_bbox3<double>& region, bool robust) {
    const std::shared_ptr<Chunk> owner = ownerChunk();
    if (!owner) throw null_chunk();
    return extent(owner->activeComponentKey(), transformer, region, robust);
}

bbox3<double> TiePoints::extent(const matrix4x4<double>& matrix, const oriented_bbox3<double>& region, bool robust) {
    return extent(CrsTransformer(matrix), region, robust);
}

bool TiePoints::hasCovariances() {
    const PointsPtr points = this->points();
    return points && !points->covariances.empty();
}

// Sets already in order are left untouched. For the others a copy is sorted and then put in place
// through the setter, so the records of the set just read are not reordered.
void TiePoints::sortByTrack() {
    for (key_t key : componentKeys()) {
        const PointsPtr points = componentPoints(key);
        if (!points || points->isSortedByTrack()) continue;
        const PointsPtr sorted = points->copy();
        sorted->sortByTrack();
        setComponentPoints(key, sorted);
    }
    for (const ProjectionKey& key : projectionKeys()) {
        const ProjectionsPtr set = projections(key, false, nullptr);
        if (!set || set->isSortedByTrack()) continue;
        const ProjectionsPtr sorted = set->copy();
        sorted->sortByTrack();
        setProjections(key, sorted);
    }
}

// ---- Merging and extraction.

std::shared_ptr<TiePoints> TiePoints::extractTracks(const std::shared_ptr<TiePoints>& source,
                                                    const std::vector<std::uint32_t>& list) {
    auto result = std::make_shared<TiePoints>();
    result->copyMetaFrom(*source);
    result->setBands(source->bands());
    result->setDataType(source->dataType());
    // Maps old track ids to new ones, with -1 for tracks not extracted. The new id is the position
    // in the list: {5, 2} turns track 5 into 0 and track 2 into 1.
    std::vector<std::int64_t> remap;
    if (const TracksPtr tracks = source->tracks()) {
        const std::uint64_t count = tracks->trackCount();
        remap.assign(static_cast<std::size_t>(count), -1);
        auto extracted = std::make_shared<Tracks>();
        extracted->colors.assignHeader(tracks->colors);
        extracted->colors.bytes.resize(static_cast<std::size_t>(list.size() * tracks->colors.elementByteSize()));
        for (std::size_t i = 0; i < list.size(); ++i) {
            // An id beyond the source's tracks is skipped but keeps its slot, so the positions
            // after it still equal their new ids.
            if (list[i] >= count) continue;
            extracted->colors.set(i, tracks->colors.at(list[i]));
            // If the list repeats a track, its last position wins here: the earlier slot has the
            // colour, but projections and points go to the later one.
            remap[list[i]] = static_cast<std::int64_t>(i);
        }
        result->setTracks(extracted);
    }
    auto mapped = [&remap](std::uint32_t id, std::uint32_t& out) {
        // If the source has no tracks, remap is empty and every record is rejected; the sets are
        // still created, but empty. out is written only on success.
        if (id >= remap.size() || remap[id] < 0) return false;
        out = static_cast<std::uint32_t>(remap[id]);
        return true;
    };
    for (const ProjectionKey& key : source->projectionKeys()) {
        const ProjectionsPtr set = source->projections(key, false, nullptr);
        if (!set) continue;
        auto extracted = std::make_shared<Projections>();
        for (const Projection& p : set->records) {
            // The record is copied first, so renumbering does not touch the source. Records keep
            // the source's order, which need not be sorted by the new ids.
            Projection copy = p;
            if (mapped(p.track_id, copy.track_id)) extracted->records.push_back(copy);
        }
        result->setProjections(key, extracted);
    }
    for (key_t key : source->componentKeys()) {
        const PointsPtr points = source->componentPoints(key);
        if (!points) continue;
        auto extracted = std::make_shared<Points>();
        for (const Point& p : points->records) {
            Point copy = p;
            if (mapped(p.track_id, copy.track_id)) extracted->records.push_back(copy);
        }
        result->setComponentPoints(key, extracted);
    }
    return result;
}

// Appends the other's tracks, projections and points behind the own ones, and transforms only the
// appended points. Tracks are not matched against each other here; mergeAndFuseTracks does that
// afterwards.
void TiePoints::merge(const std::shared_ptr<TiePoints>& other, const matrix4x4<double>& matrix) {
    if (!other) return;
    std::lock_guard<std::recursive_mutex> editLock(editMutex_);
    if (!tracksUnloaded()) setTracks(std::make_shared<Tracks>());
    const TracksPtr tracks = this->tracks();
    // The offset must be read before the colours are appended, because that raises the track
    // count. With 100 own tracks, the other's track 7 becomes 107.
    const std::uint32_t offset = static_cast<std::uint32_t>(tracks->trackCount());
    if (const TracksPtr others = other->tracks())
        if (others->trackCount() > 0) tracks->colors.append(others->colors);
    for (const ProjectionKey& key : other->projectionKeys()) {
        const ProjectionsPtr own = projections(key, false, nullptr);
        auto merged = std::make_shared<Projections>();
        if (own) merged->records = own->records;
        // Records before this index are own and keep their ids; those from it on came from the
        // other and get the offset. Sets under the same key are joined, so both assets must mean
        // the same owner by it.
        const std::size_t first = merged->records.size();
        if (const ProjectionsPtr appended = other->projections(key, false, nullptr))
            merged->records.insert(merged->records.end(), appended->records.begin(), appended->records.end());
        for (std::size_t i = first; i < merged->records.size(); ++i) merged->records[i].track_id += offset;
        setProjections(key, merged);
    }
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(matrix[i]);
    for (key_t key : other->componentKeys()) {
        const PointsPtr own = componentPoints(key);
        const PointsPtr merged = own ? own->copy() : std::make_shared<Points>();
        const std::size_t first = merged->records.size();
        if (const PointsPtr appended = other->componentPoints(key))
            merged->records.insert(merged->records.end(), appended->records.begin(), appended->records.end());
        for (std::size_t i = first; i < merged->records.size(); ++i) {
            Point& p = merged->records[i];
            const float x = p.coord[0], y = p.coord[1], z = p.coord[2], w = p.coord[3];
            const float xr = m[0] * x + m[1] * y + m[2] * z;
            const float yr = m[4] * x + m[5] * y + m[6] * z;
            const float zr = m[8] * x + m[9] * y + m[10] * z;
            // The same rule as in applyTransform: positions get translation and projective
            // division, while directions are only rotated or scaled and brought back to unit
            // length, or to zero if they collapse.
            if (w != 0.0f) {
                const float h = m[12] * x + m[13] * y + m[14] * z + m[15];
                p.coord[0] = (xr + m[3]) / h;
                p.coord[1] = (yr + m[7]) / h;
                p.coord[2] = (zr + m[11]) / h;
            } else {
                const double length = std::sqrt(double(xr) * xr + double(yr) * yr + double(zr) * zr);
                const bool degenerate = length < 1e-20;
                p.coord[0] = degenerate ? 0.0f : static_cast<float>(xr / length);
                p.coord[1] = degenerate ? 0.0f : static_cast<float>(yr / length);
                p.coord[2] = degenerate ? 0.0f : static_cast<float>(zr / length);
            }
            p.track_id += offset;
        }
        setComponentPoints(key, merged);
    }
    markAndNotify();
}

namespace {

// Follows the links up to a track that is its own parent. This ends because links run from a
// higher to a lower index.
std::uint32_t findRoot(const std::vector<std::uint32_t>& parent, std::uint32_t t) {
    while (parent[t] != t) t = parent[t];
    return t;
}

struct KeypointTriple {
    std::uint32_t keypoint;
    std::uint32_t type;
    std::uint32_t track;
    // Sorting by keypoint and type puts the tracks that share a keypoint next to each other, with
    // the lowest track first in each run.
    bool operator<(const KeypointTriple& o) const {
        if (keypoint != o.keypoint) return keypoint < o.keypoint;
        if (type != o.type) return type < o.type;
        return track < o.track;
    }
};

// A null frame, a missing owner and any owner type other than camera or point cloud count as not
// aligned.
bool ownerAligned(const std::shared_ptr<Frame>& frame, const ObjectKey& owner) {
    if (!frame) return false;
    if (owner.type == object_type::Camera) {
        const auto camera = frame->camera(owner.key);
        const auto base = camera ? camera->cameraBase() : nullptr;
        return base && base->isAligned(false);
    }
    if (owner.type == object_type::PointCloud) {
        const auto cloud = frame->pointCloudByKey(owner.key);
        const auto base = cloud ? cloud->assetBase() : nullptr;
        return base && base->isAligned(false);
    }
    return false;
}

}  // namespace

// Joins tracks that share a keypoint in the same projection set, using a disjoint-set forest, then
// renumbers tracks, projections and points without gaps. The edit lock is recursive, so merge can
// take it again. With a null other nothing is merged, but the own tracks are still fused.
void TiePoints::mergeAndFuseTracks(const std::shared_ptr<TiePoints>& other) {
    std::lock_guard<std::recursive_mutex> editLock(editMutex_);
    merge(other, matrix4x4<double>::identity());
    const TracksPtr tracks = this->tracks();
    const std::uint64_t n = tracks ? tracks->trackCount() : 0;
    std::vector<std::uint32_t> parent(static_cast<std::size_t>(n));
    for (std::size_t t = 0; t < parent.size(); ++t) parent[t] = static_cast<std::uint32_t>(t);
    // Per track: 1 means it has a valid point in the active component, 2 means an aligned owner
    // saw it although it has none. The points must be read first, since the loop below sets 2 only
    // where the state is still 0.
    std::vector<std::uint8_t> state(static_cast<std::size_t>(n), 0);
    const std::shared_ptr<Chunk> owner = ownerChunk();
    const key_t active = owner ? owner->activeComponentKey() : kNoKey;
    if (const PointsPtr points = owner ? componentPoints(active) : nullptr)
        for (const Point& p : points->records)
            if (p.valid() && p.track_id < n) state[p.track_id] = 1;

    const std::shared_ptr<Frame> frame = this->frame();
    for (const ProjectionKey& key : projectionKeys()) {
        const ProjectionsPtr set = projections(key, false, nullptr);
        if (!set) continue;
        if (ownerAligned(frame, key.owner))
            for (const Projection& p : set->records)
                if (p.track_id < n && state[p.track_id] == 0) state[p.track_id] = 2;
        std::vector<KeypointTriple> triples;
        triples.reserve(set->records.size());
        for (const Projection& p : set->records)
            triples.push_back({static_cast<std::uint32_t>(p.keypoint), key.keypointType, p.track_id});
        std::sort(triples.begin(), triples.end());
        for (std::size_t i = 0; i < triples.size();) {
            std::size_t j = i + 1;
            while (j < triples.size() && triples[j].keypoint == triples[i].keypoint &&
                   triples[j].type == triples[i].type)
                ++j;
            // Keypoint 0xFFFFFFFF does not link tracks, however many records carry it. Since the
            // first track of a run is its lowest, a first track outside the range means the whole
            // run is outside.
            if (triples[i].keypoint != 0xFFFFFFFFu && triples[i].track < n) {
                for (std::size_t k = i + 1; k < j; ++k) {
                    if (triples[k].track >= n) continue;
                    const std::uint32_t a = findRoot(parent, triples[i].track);
                    const std::uint32_t b = findRoot(parent, triples[k].track);
                    // The higher root is always attached to the lower one, so a parent never
                    // exceeds its child. The numbering below depends on this.
                    if (a != b) parent[std::max(a, b)] = std::min(a, b);
                }
            }
            i = j;
        }
    }
    std::vector<std::uint32_t> group(static_cast<std::size_t>(n), 0);
    std::uint32_t groups = 0;
    // Roots take the next free number and other tracks copy their parent's, which is already known
    // because it comes earlier. With five tracks and 3 linked to 1, the groups are 0, 1, 2, 1, 3
    // and the count is 4.
    for (std::size_t t = 0; t < group.size(); ++t) group[t] = parent[t] == t ? groups++ : group[parent[t]];
    std::vector<std::uint8_t> groupState(groups, 0);
    // The states are combined as bits, so 3 describes a group that joins a track having a point
    // with one that was seen without a point.
    for (std::size_t t = 0; t < group.size(); ++t) groupState[group[t]] |= state[t];

    for (const ProjectionKey& key : projectionKeys()) {
        const ProjectionsPtr set = projections(key, false, nullptr);
        if (!set) continue;
        const ProjectionsPtr copy = set->copy();
        // After fusing, one set can hold several projections of the same new track: if 1 and 3
        // were joined, both records now say 1. The marking and compacting below therefore follow
        // the renumbering, and their counts are not used.
        for (Projection& p : copy->records) p.track_id = p.track_id < n ? group[p.track_id] : kRemovedTrack;
        std::uint64_t outOfRange = 0, duplicates = 0;
        copy->markInvalidTracks(groups, outOfRange, duplicates);
        copy->compact();
        setProjections(key, copy);
    }
    if (tracks) {
        auto fused = std::make_shared<Tracks>();
        fused->colors.assignHeader(tracks->colors);
        fused->colors.bytes.resize(static_cast<std::size_t>(groups * tracks->colors.elementByteSize()));
        // Tracks are visited in ascending order, so each group takes the colour of its lowest track.
        std::vector<std::uint8_t> coloured(groups, 0);
        for (std::size_t t = 0; t < group.size(); ++t)
            if (!coloured[group[t]]) {
                fused->colors.set(group[t], tracks->colors.at(t));
                coloured[group[t]] = 1;
            }
        setTracks(fused);
    }
    // Every component follows the renumbering, so that no point names a track beyond the count; the active
    // component also loses points whose fused track an aligned observer saw through a track without a point.
    for (key_t key : componentKeys()) {
        const PointsPtr points = componentPoints(key);
        if (!points) continue;
        const PointsPtr copy = points->copy();
        // Points that are already invalid are marked for removal as well, not only those with a
        // track outside the range.
        for (Point& p : copy->records) p.track_id = p.valid() && p.track_id < n ? group[p.track_id] : kRemovedTrack;
        std::uint64_t outOfRange = 0, duplicates = 0;
        copy->markInvalidTracks(groups, outOfRange, duplicates);
        copy->compact();
        // This must follow compact, because groupState has one entry per group and kRemovedTrack
        // is no group number. If track 1 with a point was joined to track 3 seen without one, the
        // group's state is 3 and the point loses its Valid flag, though its record stays in the
        // set.
        if (owner && key == active)
            for (Point& p : copy->records)
                if (groupState[p.track_id] & 2) p.flags &= ~tie_point_flags::Valid;
        setComponentPoints(key, copy);
    }
}
