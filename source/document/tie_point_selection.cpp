// Selecting tie points in the views, filtering tracks, and the point counts under the filter.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/zip_reader.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/placement.h"
#include "document/tie_points.h"

namespace {

// Combines the chunk's transform with the view's matrix, transform first, so that a point held in
// the chunk's own coordinates reaches the window with one matrix product.
matrix4x4<double> windowMatrix(const matrix4x4<double>& worldToWindow, const Chunk& chunk) {
    return multiply(worldToWindow, chunk.transform().matrix());
}

// Holds a result of toWindow(), which fills it in when it returns true; after false the fields are
// not set.
struct WindowPoint {
    double x;
    double y;
};

// The window position of a point, or false when it lies outside the depth range.
bool toWindow(const matrix4x4<double>& m, const TiePoints::Point& p, WindowPoint& out) {
    const double x = p.coord[0], y = p.coord[1], z = p.coord[2];
    // The divisor for depth, x and y alike. The fourth column is added unscaled, which takes the
    // point's own w to be 1; forEachShownPoint() checks that before it calls here.
    const double h = m(3, 0) * x + m(3, 1) * y + m(3, 2) * z + m(3, 3);
    const double depth = (m(2, 0) * x + m(2, 1) * y + m(2, 2) * z + m(2, 3)) / h;
    // The test is written as a negation so that NaN fails too. A point with h = 0 gives an
    // infinite or NaN depth and is turned away here, before x and y are divided by h.
    if (!(depth >= -1.0 && depth <= 1.0)) return false;
    out.x = (m(0, 0) * x + m(0, 1) * y + m(0, 2) * z + m(0, 3)) / h;
    out.y = (m(1, 0) * x + m(1, 1) * y + m(1, 2) * z + m(1, 3)) / h;
    return true;
}

// Visits the points a view shows: valid, finite (w = 1), passed by the track filter and inside the depth
// range, with their window positions.
template <class Visit>
void forEachShownPoint(TiePoints::Points& points, const TiePoints::TrackFilterPtr& filter, const matrix4x4<double>& m,
                       Visit visit) {
    // One cursor serves the whole pass, so that the filter lookups can carry their position from
    // one record to the next.
    RangeSet<std::uint32_t>::Cursor cursor;
    for (TiePoints::Point& p : points.records) {
        // The comparison with 1 is exact, because toWindow() uses x, y and z without dividing them
        // by w.
        if (!p.valid() || p.coord[3] != 1.0f) continue;
        if (filter && !filter->contains(p.track_id, cursor)) continue;
        WindowPoint w;
        if (toWindow(m, p, w)) visit(p, w);
    }
}

// The filter of a list of tracks, built in ascending order so that every range is appended.
RangeSet<std::uint32_t> filterOf(std::vector<std::uint32_t> ids) {
    // Duplicates and any order are accepted: {7, 3, 4} is sorted to 3, 4, 7 and added as [3, 4),
    // [4, 5) and [7, 8). The removal mark is skipped, since it names no track.
    std::sort(ids.begin(), ids.end());
    RangeSet<std::uint32_t> filter;
    for (std::uint32_t id : ids)
        if (id != kRemovedTrack) filter.add(id, id + 1);
    return filter;
}

// Turns one flag per track into a filter, with the position in the list as the track id: {0, 1, 1,
// 0, 1} passes tracks 1, 2 and 4. Walking upwards keeps the ranges in ascending order, as in
// filterOf().
RangeSet<std::uint32_t> filterOfFlags(const std::vector<std::uint8_t>& chosen) {
    RangeSet<std::uint32_t> filter;
    for (std::size_t t = 0; t < chosen.size(); ++t)
        if (chosen[t]) filter.add(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t + 1));
    return filter;
}

// Reports index out of count as a percentage, so 3 of 12 gives 25. A count of zero reports
// nothing, which avoids the division by zero.
void report(const ProgressCallback& progress, std::size_t index, std::size_t count) {
    if (count > 0) progress.progress(static_cast<double>(index) * 100.0 / static_cast<double>(count));
}

}  // namespace

// Clears the selection of the active component's points. Without such points it returns before the
// cached counts are dropped and the signal is sent.
void TiePoints::resetSelection() {
    const PointsPtr points = this->points();
    if (!points) return;
    {
        std::lock_guard<std::recursive_mutex> editLock(editMutex_);
        points->clearSelection();
    }
    {
        std::lock_guard<std::mutex> lock(mutex());
        filteredSelectedCounts_.clear();
    }
    // The signal goes out after both locks are released. mutex() is not recursive, so a slot that
    // asked this asset for its filter or counts on the same thread would block if it were still
    // held.
    if (!flag()) selectionChanged.emit(this);
}

// Sets or clears the selection flag of the shown points inside a rectangle or circle. For a
// rectangle (px, py) is a corner and (sx, sy) the signed extent; for a circle (px, py) is the
// centre and the length of (sx, sy) the radius. The stored counts are left as they were and no
// signal is sent, so the caller has to follow with recountSelected(), as selectByShape() does.
void TiePoints::selectInView(const matrix4x4<double>& worldToWindow, bool circle, bool select, double px, double py,
                             double sx, double sy) {
    double radius2 = 0;
    if (circle) {
        radius2 = sx * sx + sy * sy;
    } else {
        // A drag to the left or upwards gives a negative extent. It is turned round so that the
        // test below can assume sx and sy are not negative: px = 100 with sx = -40 becomes px = 60
        // with sx = 40.
        if (sx < 0) {
            px += sx;
            sx = -sx;
        }
        if (sy < 0) {
            py += sy;
            sy = -sy;
        }
    }
    const std::shared_ptr<Chunk> owner = ownerChunk();
    if (!owner) return;
    const matrix4x4<double> m = windowMatrix(worldToWindow, *owner);
    const PointsPtr points = this->points();
    if (!points) return;
    std::lock_guard<std::recursive_mutex> editLock(editMutex_);
    forEachShownPoint(*points, trackFilter(), m, [&](Point& p, const WindowPoint& w) {
        const double dx = w.x - px, dy = w.y - py;
        // The near edges belong to the rectangle and the far edges do not, and a point exactly on
        // the circle is outside. A rectangle without width or height, or a circle of radius 0,
        // therefore catches nothing.
        const bool inside = circle ? radius2 > dx * dx + dy * dy : (dx >= 0 && dy >= 0 && dx < sx && dy < sy);
        if (inside) p.flags = select ? (p.flags | tie_point_flags::Selected) : (p.flags & ~tie_point_flags::Selected);
    });
}

// Selects the shown points that fall on a non-zero mask pixel. Mode 0 replaces the selection, -1
// takes the points out of it and other values add to it. The reset comes before the size check, so
// an empty mask in mode 0 still clears the selection.
void TiePoints::selectByMask(const matrix4x4<double>& worldToWindow, const any_image& mask, int mode) {
    if (mode == 0) resetSelection();
    if (mask.width == 0 || mask.height == 0) return;
    const std::shared_ptr<Chunk> owner = ownerChunk();
    const PointsPtr points = this->points();
    if (!owner || !points) return;
    const matrix4x4<double> m = windowMatrix(worldToWindow, *owner);
    {
        std::lock_guard<std::recursive_mutex> editLock(editMutex_);
        forEachShownPoint(*points, trackFilter(), m, [&](Point& p, const WindowPoint& w) {
            // This test has to come before the casts, because converting a negative double to an
            // unsigned integer is undefined.
            if (w.x < 0 || w.y < 0 || w.x > double(mask.width) || w.y > double(mask.height)) return;
            const auto column = static_cast<std::uint64_t>(w.x);
            const auto row = static_cast<std::uint64_t>(w.y);
            // A position exactly on the far edge passes the test above: with a width of 640, x =
            // 640.0 gives column 640, one past the last, and is stopped here, while 639.9 gives
            // column 639.
            if (column >= mask.width || row >= mask.height) return;
            // The row is read as bytes, which is why selectByShape() checks the mask type first.
            // With several channels the first one of the pixel decides.
            const auto* pixels = static_cast<const std::uint8_t*>(mask.rowAddress(row));
            if (pixels[column * mask.channels] == 0) return;
            p.flags = mode != -1 ? (p.flags | tie_point_flags::Selected) : (p.flags & ~tie_point_flags::Selected);
        });
    }
    recountSelected();
}

// Applies a shape with the same modes as selectByMask(). In mode 0 the old selection is cleared
// even when the mask type is refused and the exception is thrown.
void TiePoints::selectByShape(const matrix4x4<double>& worldToWindow, const SelectionShape& shape, int mode) {
    if (shape.kind == SelectionShape::FreeForm && shape.mask.type != DT_UINT8 && shape.mask.type != DT_UNDEFINED) {
        if (mode == 0) resetSelection();
        throw std::runtime_error("Invalid selection mask type");
    }
    // selectByMask() does its own reset and recount, so returning here keeps both from running
    // twice.
    if (shape.kind == SelectionShape::FreeForm) {
        selectByMask(worldToWindow, shape.mask, mode);
        return;
    }
    if (mode == 0) resetSelection();
    if (shape.kind == SelectionShape::Rectangle) {
        selectInView(worldToWindow, false, mode != -1, shape.first.x, shape.first.y, shape.second.x - shape.first.x,
                     shape.second.y - shape.first.y);
    } else if (shape.kind == SelectionShape::Circle) {
        // The first point is the centre and the second lies on the rim. The distance is passed as
        // sx with sy = 0, so an offset of (3, 4) gives a radius of 5 and selectInView() compares
        // against 25.
        const double dx = shape.second.x - shape.first.x, dy = shape.second.y - shape.first.y;
        selectInView(worldToWindow, true, mode != -1, shape.first.x, shape.first.y, std::sqrt(dx * dx + dy * dy), 0.0);
    }
    recountSelected();
}

// Flips the flag on the valid points of the active component and clears it on the invalid ones, so
// that a disabled point cannot become selected. The track filter is not consulted: points it hides
// are flipped as well.
void TiePoints::invertSelection() {
    if (const PointsPtr points = this->points()) {
        std::lock_guard<std::recursive_mutex> editLock(editMutex_);
        for (Point& p : points->records)
            p.flags = p.valid() ? (p.flags ^ tie_point_flags::Selected) : (p.flags & ~tie_point_flags::Selected);
    }
    recountSelected();
}

// The cheap counterpart of recountSelected() for small edits: it moves the stored count by delta
// without scanning the records. The delta must match the flags the caller has already changed,
// since nothing here checks it.
void TiePoints::addSelectedCount(std::int32_t delta) {
    // The caller changed one record of the active component's set, so only that set's count moves.
    if (const PointsPtr points = this->points()) points->addSelected(delta);
    {
        std::lock_guard<std::mutex> lock(mutex());
        filteredSelectedCounts_.clear();
    }
    if (!flag()) selectionChanged.emit(this);
}

// Narrows the filter to the tracks of the selected points that pass the current one. With nothing
// selected it installs an empty filter, which is not the same as no filter: hasTrackFilter() still
// returns true.
void TiePoints::filterBySelection() {
    std::vector<std::uint32_t> chosen;
    if (const PointsPtr points = this->points()) {
        const TrackFilterPtr current = trackFilter();
        for (const Point& p : points->records)
            if (p.valid() && p.selected() && (!current || current->contains(p.track_id))) chosen.push_back(p.track_id);
    }
    installFilter(filterOf(std::move(chosen)));
}

// Keeps the tracks observed by at least one of the given owners. A flag per track is enough, since
// repeated observations set the same flag again.
void TiePoints::filterByObjects(const ObjectKeySet& owners, const ProgressCallback& progress) {
    const TracksPtr tracks = this->tracks();
    const std::uint64_t count = tracks ? tracks->trackCount() : 0;
    std::vector<std::uint8_t> chosen(static_cast<std::size_t>(count), 0);
    ZipReader reader;
    const std::set<ProjectionKey> keys = projectionKeys();
    std::size_t t = 0;
    for (const ProjectionKey& key : keys) {
        report(progress, t++, keys.size());
        if (!owners.count(key.owner)) continue;
        // The sets are read without being kept in the asset, so each one is released before the
        // next is loaded. The shared reader is handed to every load.
        if (const ProjectionsPtr set = projections(key, false, &reader))
            for (const Projection& p : set->records)
                if (p.track_id < count) chosen[p.track_id] = 1;
    }
    installFilter(filterOfFlags(chosen));
}

// Counts the projection records of each track and keeps the tracks whose count lies between the
// limits, both included. With 3 and 5 a track of five records passes and one of six does not.
void TiePoints::filterByImageCount(std::int32_t minimum, std::int32_t maximum, const ProgressCallback& progress) {
    const TracksPtr tracks = this->tracks();
    const std::uint64_t count = tracks ? tracks->trackCount() : 0;
    std::vector<std::uint32_t> counters(static_cast<std::size_t>(count), 0);
    ZipReader reader;
    const std::set<ProjectionKey> keys = projectionKeys();
    std::size_t t = 0;
    for (const ProjectionKey& key : keys) {
        report(progress, t++, keys.size());
        if (const ProjectionsPtr set = projections(key, false, &reader))
            for (const Projection& p : set->records)
                if (p.track_id < count) ++counters[p.track_id];
    }
    std::vector<std::uint8_t> chosen(counters.size(), 0);
    // Both sides are widened to a signed type. Compared as unsigned 32-bit values, a minimum of -1
    // would turn into 4294967295 and reject nearly every track.
    for (std::size_t i = 0; i < counters.size(); ++i)
        chosen[i] = std::int64_t(counters[i]) >= minimum && std::int64_t(counters[i]) <= maximum;
    installFilter(filterOfFlags(chosen));
}

// Like filterByImageCount(), but a track counts once per group however many members of the group
// observe it. A track seen by three cameras of one group and by one ungrouped camera gets 2.
void TiePoints::filterByGroupCount(std::int32_t minimum, std::int32_t maximum, const ProgressCallback& progress) {
    const std::shared_ptr<Chunk> owner = ownerChunk();
    if (!owner) return;
    const TracksPtr tracks = this->tracks();
    const std::uint64_t count = tracks ? tracks->trackCount() : 0;
    std::vector<std::uint32_t> counters(static_cast<std::size_t>(count), 0);
    // An owner without a group counts as a group of its own.
    std::map<std::pair<int, key_t>, std::vector<ProjectionKey>> groups;
    const std::set<ProjectionKey> keys = projectionKeys();
    for (const ProjectionKey& key : keys) {
        // The offset keeps ungrouped owners apart from real groups with the same key, so camera 4
        // and camera group 4 remain two entries. This relies on object types staying below 1000.
        std::pair<int, key_t> group{1000 + key.owner.type, key.owner.key};
        if (key.owner.type == object_type::Camera) {
            const std::shared_ptr<CameraBase> camera = owner->camera(key.owner.key);
            if (const auto g = camera ? camera->group() : nullptr) group = {object_type::CameraGroup, g->key()};
        } else if (key.owner.type == object_type::PointCloud) {
            const std::shared_ptr<AssetBase> base = owner->pointCloudBase(key.owner.key);
            if (const auto g = base ? base->group() : nullptr) group = {object_type::AssetGroup, g->key()};
        }
        groups[group].push_back(key);
    }
    ZipReader reader;
    std::size_t done = 0;
    for (const auto& [group, members] : groups) {
        Projections gathered;
        for (const ProjectionKey& key : members) {
            const ProjectionsPtr set = projections(key, false, &reader);
            if (!set) continue;
            report(progress, ++done, keys.size());
            gathered.records.insert(gathered.records.end(), set->records.begin(), set->records.end());
        }
        // The sort brings the records of one track together, so that the loop below can find
        // repeats by looking at the previous record alone.
        gathered.sortByTrack();
        std::uint32_t previous = kRemovedTrack;
        for (const Projection& p : gathered.records) {
            if (p.track_id < count && p.track_id != previous) ++counters[p.track_id];
            previous = p.track_id;
        }
    }
    std::vector<std::uint8_t> chosen(counters.size(), 0);
    for (std::size_t i = 0; i < counters.size(); ++i)
        chosen[i] = std::int64_t(counters[i]) >= minimum && std::int64_t(counters[i]) <= maximum;
    installFilter(filterOfFlags(chosen));
}

// Keeps the tracks whose earliest and latest dated photos lie between minimum and maximum apart,
// limits included. Photos at 1000, 1030 and 1090 give a span of 90; a single dated photo gives 0.
void TiePoints::filterByDuration(double minimum, double maximum, const ProgressCallback& progress) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) return;
    const TracksPtr tracks = this->tracks();
    const std::uint64_t count = tracks ? tracks->trackCount() : 0;
    // The starting values are the wrong way round on purpose: a track without a dated photo keeps
    // latest below earliest and can be recognised by that.
    std::vector<std::uint32_t> earliest(static_cast<std::size_t>(count), 0xFFFFFFFFu);
    std::vector<std::uint32_t> latest(static_cast<std::size_t>(count), 0);
    ZipReader reader;
    const std::set<ProjectionKey> keys = projectionKeys();
    std::size_t t = 0;
    for (const ProjectionKey& key : keys) {
        report(progress, t++, keys.size());
        if (key.owner.type != object_type::Camera) continue;
        const std::shared_ptr<Camera> camera = owner->camera(key.owner.key);
        const std::shared_ptr<Photo> photo = camera ? camera->photo() : nullptr;
        if (!photo) continue;
        const MetaData meta = photo->meta();
        const std::string text =
            meta.contains("Exif/DateTimeOriginal") ? meta.value("Exif/DateTimeOriginal") : meta.value("Exif/DateTime");
        const std::int64_t seconds = parseDateTime(text);
        // Zero is treated as no usable time. Letting it through would pull the earliest time of
        // the camera's tracks down to 0.
        if (seconds == 0) continue;
        const auto time = static_cast<std::uint32_t>(seconds);
        if (const ProjectionsPtr set = projections(key, false, &reader))
            for (const Projection& p : set->records)
                if (p.track_id < count) {
                    earliest[p.track_id] = std::min(earliest[p.track_id], time);
                    latest[p.track_id] = std::max(latest[p.track_id], time);
                }
    }
    std::vector<std::uint8_t> chosen(static_cast<std::size_t>(count), 0);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        // Leaves out tracks without a dated photo; the unsigned subtraction below would also wrap
        // round for them.
        if (latest[i] < earliest[i]) continue;
        const double span = static_cast<double>(latest[i] - earliest[i]);
        chosen[i] = span >= minimum && span <= maximum;
    }
    installFilter(filterOfFlags(chosen));
}

// Returns the number of valid or selected points that pass the filter, from the cache where
// possible. The count runs without mutex(), so a long scan does not hold up other readers.
std::uint64_t TiePoints::filteredCount(key_t componentKey, bool selected) {
    const PointsPtr points = componentPoints(componentKey);
    if (!points) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        const auto& cache = selected ? filteredSelectedCounts_ : filteredValidCounts_;
        const auto it = cache.find(componentKey);
        if (it != cache.end()) return it->second;
    }
    const TrackFilterPtr filter = trackFilter();
    const std::uint64_t count = selected ? points->countSelected(filter.get()) : points->countValid(filter.get());
    std::lock_guard<std::mutex> lock(mutex());
    // The set or the filter may have been replaced during the count. The result is cached if both
    // are still the ones it was made from; otherwise it is returned without being stored.
    const auto it = pointSets_.find(componentKey);
    if (it != pointSets_.end() && it->second == points && trackFilter_ == filter)
        (selected ? filteredSelectedCounts_ : filteredValidCounts_)[componentKey] = count;
    return count;
}

// The unfiltered number comes from the count stored with the set, which validPointCount() works
// out first if it is not known yet.
std::uint64_t TiePoints::componentPointCount(key_t componentKey, bool filtered) {
    if (filtered) return filteredCount(componentKey, false);
    const PointsPtr points = componentPoints(componentKey);
    return points ? points->validPointCount() : 0;
}

std::uint64_t TiePoints::pointCount(bool filtered) {
    const std::shared_ptr<Chunk> owner = ownerChunk();
    if (!owner) return 0;
    return componentPointCount(owner->activeComponentKey(), filtered);
}

// Answers for the active component, and gives 0 without a chunk or a point set. The unfiltered
// value is the stored count, so it is right only after the flags have been followed by a recount
// or addSelectedCount().
std::uint64_t TiePoints::selectedPointCount(bool filtered) {
    const std::shared_ptr<Chunk> owner = ownerChunk();
    if (!owner) return 0;
    if (filtered) return filteredCount(owner->activeComponentKey(), true);
    const PointsPtr points = componentPoints(owner->activeComponentKey());
    return points ? points->selectedPointCount() : 0;
}
