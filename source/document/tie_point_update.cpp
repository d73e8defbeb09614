// Bringing tie points back to a consistent state after the document changed under them, and removing
// chosen tracks with the renumbering of the rest.

#include <iostream>

#include "core/zip_reader.h"
#include "document/asset_container.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "document/tie_points.h"
#include "document/tie_points_cmd.h"

namespace {

// Has to be the same value as kRemovedTrack: applyRemap() writes it into the records, and
// compact() then finds them by that mark.
constexpr std::uint32_t kDropped = 0xFFFFFFFFu;

// The component whose alignment an owner's observations count for, or null when the owner is not aligned
// in the chunk's active component.
std::shared_ptr<Component> alignedComponent(const std::shared_ptr<Frame>& frame, const ObjectKey& owner) {
    if (!frame) return nullptr;
    // Cameras and point clouds take the same path through their base object. For other owner types
    // the result is null, so their observations count towards a track in update() but towards no
    // component.
    if (owner.type == object_type::Camera) {
        const std::shared_ptr<Camera> camera = frame->camera(owner.key);
        const std::shared_ptr<CameraBase> base = camera ? camera->cameraBase() : nullptr;
        if (!base || !base->isAligned(false)) return nullptr;
        return base->component();
    }
    if (owner.type == object_type::PointCloud) {
        const std::shared_ptr<PointCloud> cloud = frame->pointCloudByKey(owner.key);
        const std::shared_ptr<AssetBase> base = cloud ? cloud->assetBase() : nullptr;
        if (!base || !base->isAligned(false)) return nullptr;
        return base->component();
    }
    return nullptr;
}

// New indices of the kept tracks in their old order; kDropped for the removed ones.
std::vector<std::uint32_t> remapTable(const std::vector<std::uint8_t>& remove, std::uint64_t& kept) {
    // The flags {0, 1, 0, 0, 1} give {0, dropped, 1, 2, dropped} with kept = 3. Because the old
    // order survives, records sorted by track remain sorted after the renumbering.
    std::vector<std::uint32_t> remap(remove.size(), kDropped);
    kept = 0;
    for (std::size_t t = 0; t < remove.size(); ++t)
        if (!remove[t]) remap[t] = static_cast<std::uint32_t>(kept++);
    return remap;
}

// Rewrites the track ids in place; an id beyond the table counts as dropped. It must run once per
// list, since a second pass would take new ids for old ones. The dropped records stay in the list
// until compact() is called.
template <class Record>
void applyRemap(std::vector<Record>& records, const std::vector<std::uint32_t>& remap) {
    for (Record& record : records) record.track_id = record.track_id < remap.size() ? remap[record.track_id] : kDropped;
}

}  // namespace

// Builds a new track set with the colours of the kept tracks at their new positions. The old set
// is not touched, so whoever still holds it sees the old numbering with the old colours.
std::shared_ptr<TiePoints::Tracks> TiePoints::renumberTracks(const Tracks& tracks,
                                                             const std::vector<std::uint32_t>& remap,
                                                             std::uint64_t kept) const {
    auto result = std::make_shared<Tracks>();
    result->colors.assignHeader(tracks.colors);
    const std::uint64_t elementBytes = tracks.colors.elementByteSize();
    result->colors.bytes.resize(static_cast<std::size_t>(kept * elementBytes));
    // Both limits are needed, because the colour list may hold fewer entries than the table has
    // tracks.
    for (std::size_t t = 0; t < remap.size() && t < tracks.colors.count(); ++t)
        if (remap[t] != kDropped) result->colors.set(remap[t], tracks.colors.at(t));
    return result;
}

// Removes the flagged tracks and renumbers the tracks, the points and the projections with one
// table, since all three refer to tracks by index. The caller holds the edit lock, has reset the
// track filter and keeps its own pointer to the old tracks, as setTracks() replaces the asset's.
void TiePoints::dropTracks(const Tracks& tracks, const std::vector<std::uint8_t>& remove, ZipReader* reader,
                           const ProgressCallback* progress) {
    std::uint64_t kept = 0;
    const std::vector<std::uint32_t> remap = remapTable(remove, kept);
    std::cout << "removed " << (remove.size() - kept) << " tracks" << std::endl;
    setTracks(renumberTracks(tracks, remap, kept));
    remapComponentPoints(remap);
    const std::set<ProjectionKey> keys = projectionKeys();
    std::size_t done = 0;
    for (const ProjectionKey& key : keys) {
        // Starts at 50 because update() has used the first half for its own pass over the same
        // sets.
        if (progress) progress->progress(50.0 + static_cast<double>(done++) * 50.0 / static_cast<double>(keys.size()));
        const ProjectionsPtr set = projections(key, false, reader);
        if (!set) continue;
        // The renumbering works on a copy, so others who hold the loaded set do not see its ids
        // change under them.
        const ProjectionsPtr copy = set->copy();
        applyRemap(copy->records, remap);
        copy->compact();
        setProjections(key, copy);
    }
}

// Applies the table to copies of the point sets. Sets left without records are collected and
// removed together after the loop; the others go through setComponentPoints(), which also counts
// them afresh.
void TiePoints::remapComponentPoints(const std::vector<std::uint32_t>& remap) {
    KeySet emptied;
    for (key_t key : componentKeys()) {
        const PointsPtr points = componentPoints(key);
        if (!points) continue;
        const PointsPtr copy = points->copy();
        applyRemap(copy->records, remap);
        copy->compact();
        if (copy->records.empty())
            emptied.insert(key);
        else
            setComponentPoints(key, copy);
    }
    if (!emptied.empty()) removeComponents(emptied);
}

// Works in stages: drop the sets of owners and components that no longer exist, repair track
// indices, disable points with fewer than two observations in their component, then remove tracks
// with fewer than two observations in total. A track seen twice in component A and once in B keeps
// its point in A, loses the one in B and stays.
void TiePoints::update(const ProgressCallback& progress) {
    std::lock_guard<std::recursive_mutex> editLock(editMutex_);
    const std::shared_ptr<Frame> owner = frame();
    const std::shared_ptr<Chunk> chunk = owner ? owner->chunk() : nullptr;
    progress.status("Updating tie points...");
    ZipReader reader;
    bool orphansRemoved = false;

    if (chunk) {
        std::set<ProjectionKey> orphans;
        for (const ProjectionKey& key : projectionKeys()) {
            // A key whose owner is neither a camera nor a point cloud fails both tests and is
            // removed as well.
            const bool exists = (key.owner.type == object_type::Camera && chunk->camera(key.owner.key)) ||
                                (key.owner.type == object_type::PointCloud && chunk->pointCloudBase(key.owner.key));
            if (!exists) orphans.insert(key);
        }
        if (!orphans.empty()) {
            removeProjectionKeys(orphans);
            orphansRemoved = true;
            std::cout << "removed projections for " << orphans.size() << " cameras" << std::endl;
        }
        KeySet lostComponents;
        for (key_t key : componentKeys())
            if (!chunk->componentByKey(key)) lostComponents.insert(key);
        if (!lostComponents.empty()) {
            removeComponents(lostComponents);
            std::cout << "removed points for " << lostComponents.size() << " components" << std::endl;
        }
    }

    const TracksPtr tracks = this->tracks();
    // Points and projections refer to tracks by index, so without tracks they have no meaning and
    // are cleared out.
    if (!tracks) {
        std::cout << "no tracks in tie point cloud" << std::endl;
        removeProjectionKeys(projectionKeys());
        removeComponents(componentKeys());
        if (orphansRemoved) markAndNotify();
        return;
    }
    const std::uint64_t trackTotal = tracks->trackCount();
    std::vector<std::uint32_t> observations(static_cast<std::size_t>(trackTotal), 0);
    std::map<key_t, std::vector<std::int64_t>, KeyLess> componentObservations;
    std::uint64_t outOfRange = 0, duplicates = 0, disabled = 0;

    std::set<ProjectionKey> keys = projectionKeys();
    std::size_t t = 0;
    for (const ProjectionKey& key : keys) {
        progress.progress(static_cast<double>(t++) * 50.0 / static_cast<double>(keys.size()));
        ProjectionsPtr set = projections(key, false, &reader);
        if (!set || set->records.empty()) continue;
        // The check comes first so that a set in good order is neither copied nor stored again;
        // setProjections() would mark the asset modified.
        if (!set->isStrictlyAscendingBelow(trackTotal)) {
            set = set->copy();
            set->markInvalidTracks(trackTotal, outOfRange, duplicates);
            set->compact();
            setProjections(key, set);
        }
        // After the repair a track occurs at most once in a set, so one set adds at most 1 to its
        // count.
        for (const Projection& p : set->records)
            if (p.track_id < trackTotal) ++observations[p.track_id];
        if (const std::shared_ptr<Component> component = alignedComponent(owner, key.owner)) {
            std::vector<std::int64_t>& counts = componentObservations[component->key()];
            // The list is sized when the first aligned owner of the component turns up.
            if (counts.empty()) counts.assign(static_cast<std::size_t>(trackTotal), 0);
            for (const Projection& p : set->records)
                if (p.track_id < counts.size()) ++counts[p.track_id];
        }
    }

    for (key_t key : componentKeys()) {
        PointsPtr points = componentPoints(key);
        if (!points) continue;
        if (!points->records.empty() && !points->isStrictlyAscendingBelow(trackTotal)) {
            points = points->copy();
            points->markInvalidTracks(trackTotal, outOfRange, duplicates);
            points->compact();
            setComponentPoints(key, points);
        }
        // For a component without counted observations this creates an empty list, and the size
        // test below then leaves its points as they are.
        const std::vector<std::int64_t>& counts = componentObservations[key];
        for (Point& p : points->records) {
            if (p.valid() && p.track_id < counts.size() && counts[p.track_id] < 2) {
                p.flags &= ~tie_point_flags::Valid;
                ++disabled;
            }
        }
    }

    if (outOfRange) std::cout << "removed " << outOfRange << " invalid indices" << std::endl;
    if (duplicates) std::cout << "removed " << duplicates << " multiple indices" << std::endl;
    if (disabled) std::cout << "disabled " << disabled << " points" << std::endl;

    std::vector<std::uint8_t> remove(static_cast<std::size_t>(trackTotal), 0);
    bool anyRemoved = false;
    for (std::size_t i = 0; i < remove.size(); ++i)
        if (observations[i] < 2) {
            remove[i] = 1;
            anyRemoved = true;
        }
    if (anyRemoved) {
        // The filter holds old track numbers, which would pick out other tracks after the
        // renumbering.
        resetTrackFilter();
        dropTracks(*tracks, remove, &reader, &progress);
    }
    // Points were disabled in place above, after their sets had been counted, so the stored
    // numbers have to be made afresh.
    recountValid();
    // Orphaned sets were dropped without marking: the store must still write the asset without them.
    if (outOfRange || duplicates || disabled || orphansRemoved) markAndNotify();
}

// Expects one flag per track. A list of another length, or one without a set flag, changes nothing
// and sends no notification.
void TiePoints::removeTracks(const std::vector<std::uint8_t>& remove) {
    std::lock_guard<std::recursive_mutex> editLock(editMutex_);
    const TracksPtr tracks = this->tracks();
    if (!tracks || remove.size() != tracks->trackCount()) return;
    bool any = false;
    for (std::uint8_t r : remove) any = any || r != 0;
    if (!any) return;
    resetTrackFilter();
    // Without a shared reader each projection set that is still on disk is opened with a reader of
    // its own.
    dropTracks(*tracks, remove, nullptr, nullptr);
    recountValid();
    recountSelected();
    markAndNotify();
}

namespace {

// Flags the tracks of the valid points in the active component whose selection state matches.
// Tracks without a valid point there are flagged in neither case, so cropping keeps them too.
std::vector<std::uint8_t> tracksOfSelection(TiePoints& asset, bool selected) {
    const TiePoints::TracksPtr tracks = asset.tracks();
    std::vector<std::uint8_t> remove(tracks ? static_cast<std::size_t>(tracks->trackCount()) : 0, 0);
    if (const TiePoints::PointsPtr points = asset.points())
        for (const TiePoints::Point& p : points->records)
            if (p.valid() && p.selected() == selected && p.track_id < remove.size()) remove[p.track_id] = 1;
    return remove;
}

}  // namespace

void TiePoints::removeSelectedTracks() {
    removeTracks(tracksOfSelection(*this, true));
}

void TiePoints::cropSelectedTracks() {
    removeTracks(tracksOfSelection(*this, false));
}

// Changes points and leaves the tracks alone. Unlike removeSelectedTracks(), it runs as a command
// and so can be undone.
void TiePoints::removeSelectedPoints() {
    editSelectedPoints(0);
}

void TiePoints::cropSelectedPoints() {
    editSelectedPoints(1);
}

// With nothing selected it returns before a command is made, so cropping to an empty selection
// does nothing and the undo stack gets no empty step.
void TiePoints::editSelectedPoints(std::int32_t operation) {
    const PointsPtr points = this->points();
    if (!points || points->countSelected() == 0) return;
    auto command = std::make_shared<TiePointsCmd>(sharedAs<TiePoints>());
    command->setFromSelection(operation);
    pushCommand(command);
    markAndNotify();
}

// Goes through the point sets of all components, not just the active one, and loads those still on
// disk. The cached filtered counts were made from the old flags and are dropped with it.
void TiePoints::recountValid() {
    for (key_t key : componentKeys())
        if (const PointsPtr points = componentPoints(key))
            points->validCount = static_cast<std::int64_t>(points->countValid());
    std::lock_guard<std::mutex> lock(mutex());
    filteredValidCounts_.clear();
}

// To be called after selection flags were changed directly. It must not run under mutex(), which
// componentKeys() and componentPoints() take themselves.
void TiePoints::recountSelected() {
    for (key_t key : componentKeys())
        if (const PointsPtr points = componentPoints(key)) points->selectedCount = points->countSelected();
    {
        std::lock_guard<std::mutex> lock(mutex());
        filteredSelectedCounts_.clear();
    }
    if (!flag()) selectionChanged.emit(this);
}

// Taking out the projections can leave tracks with fewer than two observations, so update()
// follows to remove them. If the owners had no projections, the update is skipped.
void TiePoints::removeObjects(const ObjectKeySet& owners, const ProgressCallback& progress) {
    if (removeProjectionOwners(owners) > 0) update(progress);
}

void TiePoints::removeCameras(const KeySet& cameraKeys, const ProgressCallback&) {
    ObjectKeySet owners;
    for (key_t key : cameraKeys) owners.insert(ObjectKey{object_type::Camera, key});
    removeObjects(owners, quietProgress());
}
