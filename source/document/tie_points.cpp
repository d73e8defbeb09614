/*
 * Keeps the tie point data as three kinds of payload that refer to one track numbering: track
 * colours, a point set per component and a projection set per owner and keypoint type. A payload
 * may begin as a stub that knows its place in the container; the plain accessors load it when
 * asked, while counts and sizes are answered from the stub. mutex() guards the maps and the
 * filter, and loading, change marks and signals come after it is released. Replacing a payload
 * marks the asset modified, whereas removing projection sets in bulk leaves that to the caller.
 * Point edits run as commands on an undo and a redo stack.
 */
#include "document/tie_points.h"

#include <algorithm>
#include <numeric>

#include "core/exceptions.h"
#include "core/mutex_pool.h"
#include "core/zip_reader.h"
#include "document/asset_container.h"
#include "document/asset_ply.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/keypoint_block.h"
#include "document/tie_points_cmd.h"

// Both signals are shared by all tie point assets, so a slot has to look at the pointer it
// receives to know which one changed.
sigslot::signal<TiePoints*> TiePoints::selectionChanged;
sigslot::signal<TiePoints*> TiePoints::filterChanged;

// The type under which setObjectProjections() files a set. objectProjections() looks up types 1
// and 2, so a set filed under 0 is not found by it.
std::uint32_t defaultKeypointType(int ownerType) {
    if (ownerType == object_type::Camera) return 1;
    if (ownerType == object_type::PointCloud) return 2;
    return 0;
}

namespace {

// Equal neighbours are accepted, so this says whether a sort is needed, not whether the tracks are
// unique. Lists with no record or one record are sorted.
template <class Record>
bool sortedByTrack(const std::vector<Record>& records) {
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i - 1].track_id > records[i].track_id) return false;
    return true;
}

// Checks order, uniqueness and range in one pass. With a track count of 9, {2, 5, 8} passes, {2,
// 5, 5} fails for the repeat and {2, 5, 9} for the range.
template <class Record>
bool strictlyAscendingBelow(const std::vector<Record>& records, std::uint64_t trackCount) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].track_id >= trackCount) return false;
        if (i > 0 && records[i].track_id <= records[i - 1].track_id) return false;
    }
    return true;
}

// The marking pass over records in track order: records beyond the track count, and every record of a
// track that occurs more than once, get the removal mark.
template <class Record>
void markSorted(std::vector<Record>& records, std::uint64_t trackCount, std::uint64_t& outOfRange,
                std::uint64_t& duplicates) {
    // With a track count of 8, the ids {1, 4, 4, 4, 9} keep just the 1: the three 4s are marked
    // and add 3 to duplicates, and the 9 is marked and adds 1 to outOfRange.
    const std::size_t n = records.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t id = records[i].track_id;
        // Records marked earlier are passed over, so they are not counted a second time.
        if (id == kRemovedTrack) {
            ++i;
            continue;
        }
        if (id >= trackCount) {
            records[i].track_id = kRemovedTrack;
            ++outOfRange;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && records[j].track_id == id) ++j;
        if (j - i > 1) {
            for (std::size_t k = i; k < j; ++k) records[k].track_id = kRemovedTrack;
            duplicates += j - i;
        }
        i = j;
    }
}

// The sort is not stable: records of the same track may change places.
template <class Record>
void sortRecords(std::vector<Record>& records) {
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.track_id < b.track_id; });
}

}  // namespace

// ---- Payloads.

std::uint64_t TiePoints::Tracks::trackCount() const {
    // A set that is still on disk answers with the stored number, so asking for the count does not
    // cause a load.
    return state() == OnDisk ? storedCount : colors.count();
}

// Callers test the state without a lock, so two threads may arrive together. The second waits on
// the mutex for this object, finds the state changed and returns.
void TiePoints::Tracks::load(const std::string& containerPath, const ProgressCallback& progress) {
    std::lock_guard<std::mutex> lock(globalMutexPool().mutexFor(this));
    if (state() != OnDisk) return;
    ZipReader reader;
    reader.open(containerPath, false);
    std::istream& in = reader.openMemberAt(memberOffset.load());
    if (!tracks_import_ply(this, progress, in)) throw file_io_error("Can't load tracks: " + containerPath);
    // The state changes last. A thread that sees Loaded finds the colours complete, and after a
    // failed import the set stays OnDisk, so a later call tries again.
    dataState.store(Loaded);
}

// Copies what is in memory and does not load first. The place in the container is not carried
// over.
std::shared_ptr<TiePoints::Tracks> TiePoints::Tracks::copy() const {
    auto result = std::make_shared<Tracks>();
    result->colors = colors;
    result->storedCount = trackCount();
    return result;
}

std::uint64_t TiePoints::Points::recordCount() const {
    return state() == OnDisk ? storedCount : records.size();
}

// Follows the same steps as Tracks::load(), with the mutex tied to this set, and throws if the
// import fails.
void TiePoints::Points::load(const std::string& containerPath, const ProgressCallback& progress) {
    std::lock_guard<std::mutex> lock(globalMutexPool().mutexFor(this));
    if (state() != OnDisk) return;
    ZipReader reader;
    reader.open(containerPath, false);
    std::istream& in = reader.openMemberAt(memberOffset.load());
    if (!points_import_ply(this, progress, in)) throw file_io_error("Can't load points: " + containerPath);
    // Both counts are set before the state becomes Loaded, so a reader that sees the new state
    // also finds them filled in. After 500 records they stand at 500 valid and none selected.
    validCount = static_cast<std::int64_t>(records.size());
    selectedCount = 0;
    dataState.store(Loaded);
}

// Does not load, so it should be called on a set obtained through componentPoints() or points().
// The covariances go along with the records because they are matched by position.
std::shared_ptr<TiePoints::Points> TiePoints::Points::copy() const {
    auto result = std::make_shared<Points>();
    result->records = records;
    result->covariances = covariances;
    result->storedCount = recordCount();
    result->validCount = validCount;
    result->selectedCount = selectedCount;
    return result;
}

// Without a filter this is the number of valid points. The records are scanned on each call;
// validPointCount() keeps the unfiltered result.
std::uint64_t TiePoints::Points::countValid(const RangeSet<std::uint32_t>* filter) const {
    std::uint64_t count = 0;
    RangeSet<std::uint32_t>::Cursor cursor;
    for (const Point& p : records)
        if (p.valid() && (!filter || filter->contains(p.track_id, cursor))) ++count;
    return count;
}

// A point must be valid as well as selected, so a selection flag left on a disabled point does not
// count.
std::uint64_t TiePoints::Points::countSelected(const RangeSet<std::uint32_t>* filter) const {
    std::uint64_t count = 0;
    RangeSet<std::uint32_t>::Cursor cursor;
    for (const Point& p : records)
        if (p.valid() && p.selected() && (!filter || filter->contains(p.track_id, cursor))) ++count;
    return count;
}

std::uint64_t TiePoints::Points::validPointCount() {
    // A negative value means not counted yet. The scan then runs once and its result is kept.
    if (validCount < 0) validCount = static_cast<std::int64_t>(countValid());
    return static_cast<std::uint64_t>(validCount);
}

// The sum is made in signed arithmetic so that a negative delta works: 5 and -2 give 3. The caller
// must not go below zero, since the result is stored unsigned.
void TiePoints::Points::addSelected(std::int32_t delta) {
    selectedCount = static_cast<std::uint64_t>(static_cast<std::int64_t>(selectedCount) + delta);
}

// Clears the flag on invalid records too. It takes no lock itself; resetSelection() calls it under
// the edit lock.
void TiePoints::Points::clearSelection() {
    for (Point& p : records) p.flags &= ~tie_point_flags::Selected;
    selectedCount = 0;
}

bool TiePoints::Points::isSortedByTrack() const {
    return sortedByTrack(records);
}

void TiePoints::Points::sortByTrack() {
    // Without covariances the records can be sorted where they are.
    if (covariances.empty()) {
        sortRecords(records);
        return;
    }
    // The covariance of a point must stay with it: sort an order and apply it to both lists.
    covariances.resize(std::max(covariances.size(), records.size()));
    // order[i] is the old position of the record that belongs at i: track ids {9, 3, 5} give {1,
    // 2, 0}. The resize above makes sure that each of these positions also exists among the
    // covariances.
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [this](std::size_t a, std::size_t b) { return records[a].track_id < records[b].track_id; });
    std::vector<Point> sortedRecords(records.size());
    std::vector<matrix3x3<float>> sortedCovariances(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        sortedRecords[i] = records[order[i]];
        sortedCovariances[i] = covariances[order[i]];
    }
    records.swap(sortedRecords);
    covariances.swap(sortedCovariances);
}

bool TiePoints::Points::isStrictlyAscendingBelow(std::uint64_t trackCount) const {
    return strictlyAscendingBelow(records, trackCount);
}

// Marks the records that isStrictlyAscendingBelow() objects to. The two counters are added to and
// not reset, so update() can sum them over many sets. The marked records stay in place until
// compact() removes them.
void TiePoints::Points::markInvalidTracks(std::uint64_t trackCount, std::uint64_t& outOfRange,
                                          std::uint64_t& duplicates) {
    if (records.empty()) return;
    // markSorted() finds repeats by comparing neighbours, so the order has to be right first. A
    // sorted list skips the work.
    if (records.size() > 1 && !isSortedByTrack()) sortByTrack();
    markSorted(records, trackCount, outOfRange, duplicates);
}

// Removes the marked records and keeps the order of the rest. It has to follow markInvalidTracks()
// or a renumbering before the list is searched or checked again, because the marks break the
// ascending order.
void TiePoints::Points::compact() {
    // The covariances move along when there is at least one for each record; a shorter list cannot
    // be matched by position.
    const bool withCovariances = !covariances.empty() && covariances.size() >= records.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].track_id == kRemovedTrack) continue;
        // kept is at most i, so writing here cannot overwrite a record that has yet to be read.
        records[kept] = records[i];
        if (withCovariances) covariances[kept] = covariances[i];
        ++kept;
    }
    records.resize(kept);
    if (withCovariances) covariances.resize(kept);
    if (records.empty()) covariances.clear();
}

// Looks for a track from the cursor onwards. The records must be sorted by track and the ids asked
// for in ascending order, since the search does not go back; for a smaller id the caller has to
// start again with cursor 0.
bool TiePoints::Points::findTrack(std::uint32_t trackId, std::uint64_t& cursor) const {
    const std::uint64_t n = records.size();
    std::uint64_t i = cursor;
    // Long strides first, then shorter ones, then single steps. With 25 records whose ids equal
    // their positions, a search for 23 from 0 jumps by 11 to 11 and to 22, then steps to 23.
    for (const std::uint64_t stride : {10000u, 1000u, 100u, 10u}) {
        bool moved = false;
        while (i + stride < n && records[i + stride].track_id < trackId) {
            // The record at i + stride is known to be too small, and so are those before it, so
            // the search can go on one past it.
            i += stride + 1;
            moved = true;
        }
        if (moved) cursor = i;
    }
    if (i >= n) return false;
    for (; i < n; ++i) {
        if (records[i].track_id >= trackId) {
            // On a miss the cursor rests on the first larger id, where the search for the next
            // track can begin.
            cursor = i;
            return records[i].track_id == trackId;
        }
    }
    // The remaining ids are all smaller, so later searches for larger ids end at once.
    cursor = n;
    return false;
}

std::uint64_t TiePoints::Projections::recordCount() const {
    return state() == OnDisk ? storedCount : records.size();
}

// A caller that goes through many sets passes its own reader; without one, a local reader serves
// this one load. Locking and failure work as in Tracks::load().
void TiePoints::Projections::load(const std::string& containerPath, ZipReader* reader) {
    std::lock_guard<std::mutex> lock(globalMutexPool().mutexFor(this));
    if (state() != OnDisk) return;
    ZipReader own;
    ZipReader& archive = reader ? *reader : own;
    archive.open(containerPath, false);
    std::istream& in = archive.openMemberAt(memberOffset.load());
    if (!projections_import_ply(this, in)) throw file_io_error("Can't load projections: " + containerPath);
    dataState.store(Loaded);
}

// The copy holds its own records, so it can be renumbered and compacted while others still read
// the original. The set should be loaded first.
std::shared_ptr<TiePoints::Projections> TiePoints::Projections::copy() const {
    auto result = std::make_shared<Projections>();
    result->records = records;
    result->storedCount = recordCount();
    return result;
}

bool TiePoints::Projections::isSortedByTrack() const {
    return sortedByTrack(records);
}

void TiePoints::Projections::sortByTrack() {
    sortRecords(records);
}

bool TiePoints::Projections::isStrictlyAscendingBelow(std::uint64_t trackCount) const {
    return strictlyAscendingBelow(records, trackCount);
}

// The same contract as for points: the counters add up over calls, and compact() has to follow.
void TiePoints::Projections::markInvalidTracks(std::uint64_t trackCount, std::uint64_t& outOfRange,
                                               std::uint64_t& duplicates) {
    if (records.empty()) return;
    if (records.size() > 1 && !isSortedByTrack()) sortByTrack();
    markSorted(records, trackCount, outOfRange, duplicates);
}

// The remaining records keep their order, so a sorted list is still sorted afterwards.
void TiePoints::Projections::compact() {
    records.erase(
        std::remove_if(records.begin(), records.end(), [](const Projection& p) { return p.track_id == kRemovedTrack; }),
        records.end());
}

// ---- The asset.

TiePoints::TiePoints() : Asset(object_type::TiePoints) {
    // A new asset begins with an empty track set instead of a null one, and counts as loaded and
    // modified because it has nothing on disk yet.
    trackSet_ = std::make_shared<Tracks>();
    bands_ = bandNamesOfLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    setLoaded(true);
    // Goes to the base class directly, so setting up the asset does not raise generation_.
    Asset::setModified(true, 0);
}

// For an asset that exists in a container. The default constructor runs first and leaves it loaded
// and modified, so both states are turned round here.
TiePoints::TiePoints(const std::string& path) : TiePoints() {
    setPath(path);
    setLoaded(false);
    Asset::setModified(false, 0);
}

TiePoints::~TiePoints() = default;

void TiePoints::setModified(bool modified, int flags) {
    // Marking raises the generation each time, even if the asset was modified already; clearing
    // the mark leaves it alone. A changed number therefore shows that something was marked in
    // between.
    if (modified) generation_.fetch_add(1);
    Asset::setModified(modified, flags);
}

// The usual last step of a change. The methods here call it after their block with mutex() has
// ended.
void TiePoints::markAndNotify() {
    setModified(true, 0);
    notifyChanged(0);
}

std::shared_ptr<Chunk> TiePoints::ownerChunk() const {
    return chunk();
}

// Returns the track set as it stands, perhaps still on disk. The shared pointer keeps it alive if
// another thread replaces it.
TiePoints::TracksPtr TiePoints::tracksUnloaded() const {
    std::lock_guard<std::mutex> lock(mutex());
    return trackSet_;
}

// Loads on first use. The file is read without mutex(), so other queries on the asset are not held
// up meanwhile.
TiePoints::TracksPtr TiePoints::tracks() {
    TracksPtr result = tracksUnloaded();
    if (result && result->state() == OnDisk) result->load(path(), quietProgress());
    return result;
}

void TiePoints::loadTracks(const ProgressCallback& progress) {
    const TracksPtr result = tracksUnloaded();
    if (result && result->state() == OnDisk) result->load(path(), progress);
}

void TiePoints::setTracks(const TracksPtr& tracks) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Setting the same pointer again is not a change. After editing the current set in place,
        // a caller therefore has to use markAndNotify() itself.
        if (trackSet_ == tracks) return;
        trackSet_ = tracks;
    }
    markAndNotify();
}

std::uint64_t TiePoints::trackCount() const {
    const TracksPtr current = tracksUnloaded();
    return current ? current->trackCount() : 0;
}

TiePoints::PointsPtr TiePoints::componentPointsUnloaded(key_t componentKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto it = pointSets_.find(componentKey);
    return it == pointSets_.end() ? nullptr : it->second;
}

// Null if the component has no set; otherwise the set is loaded before it is returned.
TiePoints::PointsPtr TiePoints::componentPoints(key_t componentKey) {
    PointsPtr result = componentPointsUnloaded(componentKey);
    if (result && result->state() == OnDisk) result->load(path(), quietProgress());
    return result;
}

// The points of the chunk's active component, so the result can be another set once the active
// component changes.
TiePoints::PointsPtr TiePoints::points() {
    const std::shared_ptr<Chunk> owner = ownerChunk();
    if (!owner) return nullptr;
    return componentPoints(owner->activeComponentKey());
}

// Puts the set in place and then counts it, so that the stored numbers match its flags. A set
// still on disk is not counted, as that would need its records.
void TiePoints::setComponentPoints(key_t componentKey, const PointsPtr& points) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        pointSets_[componentKey] = points;
    }
    if (points && points->state() != OnDisk) {
        points->validCount = static_cast<std::int64_t>(points->countValid());
        points->selectedCount = points->countSelected();
    }
    markAndNotify();
}

void TiePoints::setPoints(const PointsPtr& points) {
    const std::shared_ptr<Chunk> owner = ownerChunk();
    // Storing without a chunk is an error, while points() just returns null in that case.
    if (!owner) throw null_chunk();
    setComponentPoints(owner->activeComponentKey(), points);
}

// Returns a copy of the keys, so callers can replace or remove sets while walking through it.
KeySet TiePoints::componentKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    KeySet keys;
    for (const auto& entry : pointSets_) keys.insert(entry.first);
    return keys;
}

std::uint64_t TiePoints::removeComponents(const KeySet& componentKeys) {
    std::uint64_t removed = 0;
    // Takes over the removed sets so that their memory is released after the lock, not under it.
    std::vector<PointsPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (key_t key : componentKeys) {
            const auto it = pointSets_.find(key);
            if (it == pointSets_.end()) continue;
            dropped.push_back(it->second);
            pointSets_.erase(it);
            ++removed;
        }
    }
    if (removed > 0) markAndNotify();
    return removed;
}

// Loads the sets still on disk, with progress shared out by size in bytes. Two stored sets of 300
// and 100 bytes cover 0 to 75 and 75 to 100 percent; a set in memory takes up its share without
// work.
void TiePoints::loadAllPoints(const ProgressCallback& progress) {
    const KeySet keys = componentKeys();
    std::vector<std::pair<PointsPtr, double>> sets;
    double total = 0;
    for (key_t key : keys) {
        const PointsPtr set = componentPointsUnloaded(key);
        double weight = 0;
        if (set)
            weight =
                set->state() != OnDisk ? double(set->records.size() * sizeof(Point)) : double(set->memberSize.load());
        // An empty or missing set still weighs 1, which keeps total above zero for the divisions
        // below.
        if (weight == 0) weight = 1;
        sets.emplace_back(set, weight);
        total += weight;
    }
    double before = 0;
    for (const auto& [set, weight] : sets) {
        if (set && set->state() == OnDisk) {
            ProgressAdaptor part(progress, 100.0 * before / total, 100.0 * (before + weight) / total);
            set->load(path(), part);
        }
        before += weight;
    }
}

TiePoints::ProjectionsPtr TiePoints::projectionsUnloaded(const ProjectionKey& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto it = projectionSets_.find(key);
    return it == projectionSets_.end() ? nullptr : it->second;
}

// With inPlace the asset's own entry is loaded and stays in memory; without it, a walk over many
// sets does not fill the memory. A set already loaded is returned itself in both cases, so a
// caller that wants to change the records should work on a copy().
TiePoints::ProjectionsPtr TiePoints::projections(const ProjectionKey& key, bool inPlace, ZipReader* reader) {
    ProjectionsPtr result = projectionsUnloaded(key);
    if (!result || result->state() != OnDisk) return result;
    if (!inPlace) {
        // The asset keeps its entry on disk; the records read go away with the caller's pointer.
        auto loose = std::make_shared<Projections>();
        loose->memberSize.store(result->memberSize.load());
        loose->memberOffset.store(result->memberOffset.load());
        loose->dataState.store(OnDisk);
        loose->storedCount = result->storedCount;
        result = loose;
    }
    result->load(path(), reader);
    return result;
}

// Collects the sets of both keypoint types of one owner. A single set is returned as it is, and
// two are merged into a new one, so the result may or may not be the asset's own object.
TiePoints::ProjectionsPtr TiePoints::objectProjections(const ObjectKey& owner, bool inPlace, ZipReader* reader) {
    std::vector<ProjectionsPtr> found;
    for (std::uint32_t type : {1u, 2u})
        if (ProjectionsPtr set = projections(ProjectionKey{owner, type}, inPlace, reader)) found.push_back(set);
    if (found.empty()) return nullptr;
    if (found.size() == 1) return found.front();
    auto merged = std::make_shared<Projections>();
    merged->storedCount = found[0]->records.size();
    merged->records = found[0]->records;
    merged->records.insert(merged->records.end(), found[1]->records.begin(), found[1]->records.end());
    // The two lists were joined end to end, so the track order has to be restored. A track present
    // in both occurs twice in the result.
    merged->sortByTrack();
    return merged;
}

TiePoints::ProjectionsPtr TiePoints::projectionsOfCamera(key_t cameraKey, bool inPlace, ZipReader* reader) {
    return objectProjections(ObjectKey{object_type::Camera, cameraKey}, inPlace, reader);
}

// The short form for reading: the loaded records are not kept in the asset, and the load uses its
// own reader.
TiePoints::ProjectionsPtr TiePoints::projectionsOfCamera(const Camera& camera) {
    return projectionsOfCamera(camera.key(), false, nullptr);
}

// Looks for the entry alone and loads nothing, so it is cheap for sets on disk.
bool TiePoints::hasProjections(const ProjectionKey& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return projectionSets_.count(key) != 0;
}

bool TiePoints::hasObjectProjections(const ObjectKey& owner) const {
    return hasProjections(ProjectionKey{owner, 1}) || hasProjections(ProjectionKey{owner, 2});
}

bool TiePoints::hasCameraProjections(key_t cameraKey) const {
    return hasObjectProjections(ObjectKey{object_type::Camera, cameraKey});
}

// Unlike setTracks(), it does not compare with the old entry: each call marks the asset modified
// and notifies.
void TiePoints::setProjections(const ProjectionKey& key, const ProjectionsPtr& projections) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        projectionSets_[key] = projections;
    }
    markAndNotify();
}

// Files the set under the usual keypoint type of the owner, so one stored earlier under that type
// is replaced.
void TiePoints::setObjectProjections(const ObjectKey& owner, const ProjectionsPtr& projections) {
    setProjections(ProjectionKey{owner, defaultKeypointType(owner.type)}, projections);
}

void TiePoints::setCameraProjections(key_t cameraKey, const ProjectionsPtr& projections) {
    setProjections(ProjectionKey{ObjectKey{object_type::Camera, cameraKey}, 1}, projections);
}

// Marks and notifies when the entry was there; an unknown key changes nothing.
void TiePoints::removeProjections(const ProjectionKey& key) {
    // Declared outside the block so that the last reference may go after the lock is released.
    ProjectionsPtr dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        const auto it = projectionSets_.find(key);
        if (it == projectionSets_.end()) return;
        dropped = it->second;
        projectionSets_.erase(it);
    }
    markAndNotify();
}

// A copy of the keys in their set order, taken under the lock. The callers can then load or
// replace sets while they go through it.
std::set<ProjectionKey> TiePoints::projectionKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::set<ProjectionKey> keys;
    for (const auto& entry : projectionSets_) keys.insert(entry.first);
    return keys;
}

// An owner with sets of both keypoint types appears once, since the result is a set.
ObjectKeySet TiePoints::projectedObjects() const {
    ObjectKeySet owners;
    for (const ProjectionKey& key : projectionKeys()) owners.insert(key.owner);
    return owners;
}

KeySet TiePoints::projectedCameras() const {
    KeySet cameras;
    for (const ProjectionKey& key : projectionKeys())
        if (key.owner.type == object_type::Camera) cameras.insert(key.owner.key);
    return cameras;
}

ObjectKeySet TiePoints::projectedObjectsOfType(std::uint32_t keypointType) const {
    ObjectKeySet owners;
    for (const ProjectionKey& key : projectionKeys())
        if (key.keypointType == keypointType) owners.insert(key.owner);
    return owners;
}

bool TiePoints::hasProjectionsOfType(std::uint32_t keypointType) const {
    for (const ProjectionKey& key : projectionKeys())
        if (key.keypointType == keypointType) return true;
    return false;
}

// Removes the entries without marking the asset, so that a caller can combine it with other steps
// and mark once at the end, as update() does. Unknown keys are not counted in the result.
std::uint64_t TiePoints::removeProjectionKeys(const std::set<ProjectionKey>& keys) {
    // Declared before the lock, and so destroyed after it: the records are freed when mutex() is
    // open again.
    std::vector<ProjectionsPtr> dropped;
    std::lock_guard<std::mutex> lock(mutex());
    std::uint64_t removed = 0;
    for (const ProjectionKey& key : keys) {
        const auto it = projectionSets_.find(key);
        if (it == projectionSets_.end()) continue;
        dropped.push_back(it->second);
        projectionSets_.erase(it);
        ++removed;
    }
    return removed;
}

std::uint64_t TiePoints::removeProjectionsOfType(std::uint32_t keypointType) {
    std::set<ProjectionKey> keys;
    for (const ProjectionKey& key : projectionKeys())
        if (key.keypointType == keypointType) keys.insert(key);
    return removeProjectionKeys(keys);
}

// Takes out the sets of the given owners for both keypoint types. As with removeProjectionKeys(),
// marking is up to the caller; the returned number tells whether there was something to remove.
std::uint64_t TiePoints::removeProjectionOwners(const ObjectKeySet& owners) {
    std::set<ProjectionKey> keys;
    for (const ProjectionKey& key : projectionKeys())
        if (owners.count(key.owner)) keys.insert(key);
    return removeProjectionKeys(keys);
}

// The average number of observations of a track: sets of 400, 500 and 300 records over 400 tracks
// give 3.0. Stored counts are used for sets on disk, so nothing is loaded.
double TiePoints::projectionsPerTrack() const {
    // Has to come before the lock, because trackCount() takes the same mutex, which is not
    // recursive.
    const std::uint64_t tracks = trackCount();
    if (tracks == 0) return 0.0;
    std::uint64_t total = 0;
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& entry : projectionSets_)
        if (entry.second) total += entry.second->recordCount();
    return static_cast<double>(total) / static_cast<double>(tracks);
}

// The size in the container for a set on disk, and the size of the records in memory for a loaded
// one. The number can therefore change when a set is loaded, although its content does not.
std::uint64_t TiePoints::payloadSize(const Points* points) const {
    if (!points) return 0;
    if (points->state() == OnDisk) return points->memberSize.load();
    return points->records.size() * sizeof(Point);
}

std::uint64_t TiePoints::payloadSize(const Projections* projections) const {
    if (!projections) return 0;
    if (projections->state() == OnDisk) return projections->memberSize.load();
    return projections->records.size() * sizeof(Projection);
}

// Uses the unloaded set on purpose, so that asking for a size does not read the file. The two
// sizes below do the same.
std::uint64_t TiePoints::tracksDataSize() const {
    const TracksPtr current = tracksUnloaded();
    if (!current) return 0;
    if (current->state() == OnDisk) return current->memberSize.load();
    return current->colors.count() * current->colors.elementByteSize();
}

std::uint64_t TiePoints::pointsDataSize() const {
    std::uint64_t total = 0;
    for (key_t key : componentKeys()) total += payloadSize(componentPointsUnloaded(key).get());
    return total;
}

std::uint64_t TiePoints::projectionsDataSize() const {
    std::uint64_t total = 0;
    for (const ProjectionKey& key : projectionKeys()) total += payloadSize(projectionsUnloaded(key).get());
    return total;
}

std::uint64_t TiePoints::dataSize() const {
    return tracksDataSize() + pointsDataSize() + projectionsDataSize() + keypointBlocksDataSize();
}

// Changes are not tracked per payload, so a modified asset counts its tracks, points and
// projections in full. The keypoint blocks that dataSize() includes are left out.
std::uint64_t TiePoints::unsavedSize() const {
    if (!isModified()) return 0;
    return tracksDataSize() + pointsDataSize() + projectionsDataSize();
}

// Gives the total in bytes from dataSize(), not a number of files.
std::int64_t TiePoints::fileCount() const {
    return static_cast<std::int64_t>(dataSize());
}

// This too is in bytes: the unsaved size, or 0 for an unmodified asset.
std::int64_t TiePoints::modifiedCount() const {
    return static_cast<std::int64_t>(unsavedSize());
}

std::vector<std::string> TiePoints::bands() const {
    std::lock_guard<std::mutex> lock(mutex());
    return bands_;
}

// The alpha bands are taken out before the lock. After the swap, kept holds the old list and is
// freed once the lock is gone.
void TiePoints::setBands(const std::vector<std::string>& bands) {
    std::vector<std::string> kept = removeAlphaBands(bands);
    std::lock_guard<std::mutex> lock(mutex());
    bands_.swap(kept);
}

DataType TiePoints::dataType() const {
    return static_cast<DataType>(dataType_.load());
}

void TiePoints::setDataType(DataType type) {
    dataType_.store(type);
}

MetaData TiePoints::upgradedMeta() const {
    // The order of the rows matters. The last three rename keys that earlier rows may have just
    // written: match/match_preselection_generic first becomes MatchPhotos/preselection_generic and
    // then MatchPhotos/generic_preselection.
    static const char* const renames[][2] = {
        {"align/match_downscale", "MatchPhotos/downscale"},
        {"match/match_downscale", "MatchPhotos/downscale"},
        {"align/match_select_pairs", "MatchPhotos/preselection"},
        {"match/match_select_pairs", "MatchPhotos/preselection"},
        {"match/match_preselection_generic", "MatchPhotos/preselection_generic"},
        {"match/match_preselection_reference", "MatchPhotos/preselection_reference"},
        {"match/match_point_limit", "MatchPhotos/keypoint_limit"},
        {"match/match_tiepoint_limit", "MatchPhotos/tiepoint_limit"},
        {"align/match_filter_mask", "MatchPhotos/filter_mask"},
        {"match/match_filter_mask", "MatchPhotos/filter_mask"},
        {"match/mask_tiepoints", "MatchPhotos/mask_tiepoints"},
        {"match/filter_weak_points", "MatchPhotos/filter_weak_points"},
        {"match/duration", "MatchPhotos/duration"},
        {"MatchPhotos/preselection_generic", "MatchPhotos/generic_preselection"},
        {"MatchPhotos/preselection_reference", "MatchPhotos/reference_preselection"},
        {"MatchPhotos/preselection_reference_neighbors", "MatchPhotos/reference_preselection_neighbors"},
    };
    MetaData result = meta();
    for (const auto& rename : renames) {
        if (!result.contains(rename[0])) continue;
        const std::string value = result.value(rename[0]);
        // An existing value under the new name is overwritten. If both the align and the match
        // form of a setting are present, the match one wins, as its row comes later.
        result.setValue(rename[1], value);
        result.remove(rename[0]);
    }
    return result;
}

// The filter behind the pointer is constant and gets replaced as a whole, so a caller can go
// through it without a lock.
TiePoints::TrackFilterPtr TiePoints::trackFilter() const {
    std::lock_guard<std::mutex> lock(mutex());
    return trackFilter_;
}

bool TiePoints::hasTrackFilter() const {
    return trackFilter() != nullptr;
}

// Replaces the filter; null means that every track passes. Clearing a filter that is not set sends
// no signal.
void TiePoints::setTrackFilter(const TrackFilterPtr& filter) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!filter && !trackFilter_) return;
        trackFilter_ = filter;
        // Cleared under the same lock as the change, so filteredCount() cannot find a count of the
        // old filter once the new one is in place.
        filteredValidCounts_.clear();
        filteredSelectedCounts_.clear();
    }
    if (!flag()) filterChanged.emit(this);
}

void TiePoints::resetTrackFilter() {
    setTrackFilter(nullptr);
}

// Takes the filter over and makes it constant. An empty one is installed as well and does not
// count as a reset.
void TiePoints::installFilter(TrackFilter&& filter) {
    setTrackFilter(std::make_shared<const TrackFilter>(std::move(filter)));
}

// Applies the command first and records it on success; a failed one leaves both stacks as they
// were. The redo stack is emptied because its commands belong to a state that the new edit has
// replaced.
bool TiePoints::pushCommand(const CommandPtr& command) {
    if (!command || !command->apply()) return false;
    while (!redoStack_.empty()) redoStack_.pop_back();
    undoStack_.push_back(command);
    lastCommand_ = command;
    markAndNotify();
    return true;
}

// The counterpart of editSelectedPoints() for points given by index. The edit goes through
// pushCommand(), so it can be undone.
void TiePoints::editPoints(const std::vector<std::uint32_t>& indices, std::int32_t operation) {
    auto command = std::make_shared<TiePointsCmd>(sharedAs<TiePoints>());
    command->setFromIndices(indices, operation);
    pushCommand(command);
    markAndNotify();
}

// Reverts the newest command and moves it to the redo stack. It moves even if revert() returns
// false; the caller learns of that from the result.
bool TiePoints::undo() {
    if (undoStack_.empty()) return false;
    const CommandPtr command = undoStack_.back();
    undoStack_.pop_back();
    const bool reverted = command->revert();
    redoStack_.push_back(command);
    markAndNotify();
    return reverted;
}

// The mirror of undo(). The other commands on the redo stack stay there, unlike in pushCommand(),
// so several steps can be redone one after another.
bool TiePoints::redo() {
    if (redoStack_.empty()) return false;
    const CommandPtr command = redoStack_.back();
    redoStack_.pop_back();
    const bool applied = command->apply();
    undoStack_.push_back(command);
    markAndNotify();
    return applied;
}

// Having a command is not enough: the top one is also asked whether it still applies.
bool TiePoints::canUndo() const {
    return !undoStack_.empty() && undoStack_.back()->isApplicable();
}

bool TiePoints::canRedo() const {
    return !redoStack_.empty() && redoStack_.back()->isApplicable();
}

// Shows the command that undo() would take next and leaves it on the stack.
TiePoints::CommandPtr TiePoints::undoCommand() const {
    return undoStack_.empty() ? nullptr : undoStack_.back();
}

TiePoints::CommandPtr TiePoints::redoCommand() const {
    return redoStack_.empty() ? nullptr : redoStack_.back();
}

// Hands out the last pushed command once. The swap leaves null behind, so a second call returns
// null until another command is pushed; the undo stack is not affected.
TiePoints::CommandPtr TiePoints::takeLastCommand() {
    CommandPtr result;
    result.swap(lastCommand_);
    return result;
}
