/*
 * Removes objects from a chunk together with whatever refers to them. Groups, sensors, camera
 * tracks and point clouds first collect the markers, scalebars or cameras bound to them and hand
 * those to the removal of that kind, which in turn takes the scalebars attached to them. A typical
 * removal reads the references, erases from the collection under the chunk mutex and raises its
 * modification flag after the lock has ended. The nested removals lock the same non-recursive
 * mutex themselves, so none of these methods may be called with it held.
 */
#include <mutex>
#include <stdexcept>

#include "document/chunk.h"
#include "document/frame.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/component.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/asset_container.h"
#include "document/elevation.h"
#include "document/shapes.h"
#include "document/chunk_services.h"

// Works for one frame or many, and chooses the next active frame before erasing, while the old
// order can still be read. With frames 0, 1, 2, 3 and frame 1 active, removing {1, 2} makes 3
// active. Removing {1, 2, 3} leaves the search on 3, which is then gone, so the fallback picks 0,
// the last frame left.
void Chunk::removeFrames(const KeySet& keys) {
    key_t active;
    bool activeChanged = false;
    // Released after the mutex: a frame's destructor reaches back into its chunk.
    ObjectCollection<Frame>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The active frame passes to the first frame after it that stays, else to the last one looked at.
        active = frames_.activeKey();
        const std::size_t position = frames_.indexOf(active);
        // Without an active frame in the collection there is no position to search from, and the
        // choice is left to the fallback after the removal.
        if (position < frames_.size()) {
            for (std::size_t i = position; i < frames_.size(); ++i) {
                active = frames_.at(i)->key();
                if (!keys.count(active)) break;
            }
        }
        // The folders must be read before the frames leave the collection. They are queued under
        // their own mutex, taken inside the chunk mutex; code that needs both has to keep this
        // order or it can deadlock.
        for (const auto& frame : frames_.itemsByKeys(keys)) {
            const std::string folder = frame->parentFolder();
            if (!folder.empty()) {
                std::lock_guard<std::mutex> pending(pendingMutex_);
                pendingRemovedPaths_.push_back(folder);
            }
        }
        dropped = frames_.removeKeys(keys);
        // Reached with a missing key when no frame after the active one stayed, or when none was
        // active. An emptied chunk ends with kNoKey.
        if (!frames_.contains(active)) active = frames_.empty() ? kNoKey : frames_.at(frames_.size() - 1)->key();
        if (active != frames_.activeKey()) {
            frames_.setActiveKey(active);
            activeChanged = true;
        }
    }
    setModified(true, chunk_flags::Frames);
    // The second flag goes out only when the active key really changed, so removing other frames
    // does not announce a switch.
    if (activeChanged) setModified(true, chunk_flags::ActiveFrame);
}

void Chunk::removeFrame(key_t key) {
    removeFrames(KeySet{key});
}

// ---- Removal of chunk objects with everything that depends on them: per-frame counterparts first, then
// the dependent chunk objects, the chunk's collection last, the announcement at the end.

namespace {

// The frames whose per-frame objects must follow a removal. A chunk that is still being read has only the
// frames read so far loaded; the others are read later against the chunk as it then is.
Chunk::FrameList framesToUpdate(Chunk& chunk) {
    if (chunk.isLoaded()) return chunk.frames();
    Chunk::FrameList out;
    for (const auto& frame : chunk.frameList())
        if (frame->isLoaded()) out.push_back(frame);
    return out;
}

// A null reference counts as not in the set, so callers can pass optional links such as a
// scalebar's end points unchecked. Keys carry no type here: the set must hold keys of the same
// kind as the object.
bool inSet(const KeySet& keys, const std::shared_ptr<ChunkObject>& object) {
    return object && keys.count(object->key());
}

}  // namespace

void Chunk::removeScalebars(const KeySet& keys) {
    for (const auto& frame : framesToUpdate(*this)) frame->removeScalebars(keys);
    // Declared outside the locked block so that the removed objects stay alive until the method
    // returns, after the mutex is released and the flag is raised. The other removals use the same
    // pattern.
    ObjectCollection<ScalebarBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebars_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Scalebars);
}

void Chunk::removeScalebar(key_t key) {
    removeScalebars(KeySet{key});
}

void Chunk::removeAllScalebars() {
    removeScalebars(scalebarKeys());
}

// A scalebar needs both of its ends, so losing one is enough to remove it: removing marker 4 takes
// the bar between 4 and 9 but leaves marker 9. The bars go first, while their links to the markers
// can still be followed.
void Chunk::removeMarkers(const KeySet& keys) {
    KeySet bars;
    for (const auto& bar : scalebars(0))
        if (inSet(keys, bar->marker1()) || inSet(keys, bar->marker2())) bars.insert(bar->key());
    if (!bars.empty()) removeScalebars(bars);
    for (const auto& frame : framesToUpdate(*this)) frame->removeMarkers(keys);
    ObjectCollection<MarkerBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markers_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Markers);
}

void Chunk::removeMarker(key_t key) {
    removeMarkers(KeySet{key});
}

void Chunk::removeAllMarkers() {
    removeMarkers(markerKeys());
}

// Removing a group removes its members as well instead of ungrouping them, and through
// removeMarkers also the scalebars attached to those members. The members are found by asking each
// marker for its group, so this has to happen before the group is erased.
void Chunk::removeMarkerGroups(const KeySet& keys) {
    KeySet members;
    for (const auto& marker : markers(0))
        if (inSet(keys, marker->group())) members.insert(marker->key());
    if (!members.empty()) removeMarkers(members);
    ObjectCollection<MarkerGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markerGroups_.removeKeys(keys);
    }
    setModified(true, chunk_flags::MarkerGroups);
}

void Chunk::removeMarkerGroup(key_t key) {
    removeMarkerGroups(KeySet{key});
}

void Chunk::removeAllMarkerGroups() {
    removeMarkerGroups(markerGroupKeys());
}

// Takes the member scalebars along, as removeMarkerGroups does with markers. Nothing further hangs
// on a scalebar, so the cascade is one step deep.
void Chunk::removeScalebarGroups(const KeySet& keys) {
    KeySet members;
    for (const auto& bar : scalebars(0))
        if (inSet(keys, bar->group())) members.insert(bar->key());
    if (!members.empty()) removeScalebars(members);
    ObjectCollection<ScalebarGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebarGroups_.removeKeys(keys);
    }
    setModified(true, chunk_flags::ScalebarGroups);
}

void Chunk::removeScalebarGroup(key_t key) {
    removeScalebarGroups(KeySet{key});
}

void Chunk::removeAllScalebarGroups() {
    removeScalebarGroups(scalebarGroupKeys());
}

// Works in a strict order: collect the members, refuse if a needed engine is absent, unlink the
// members, reset the poses, then erase. It and resetCameras call each other; the chain ends
// because both return at once for an empty key set.
void Chunk::removeComponents(const KeySet& keys, const ProgressCallback& progress) {
    if (keys.empty()) return;
    // Collected now because the links to the components are cut below, after which the affected
    // cameras could no longer be told apart.
    KeySet reset;
    for (const auto& camera : cameras(0))
        if (inSet(keys, camera->component())) reset.insert(camera->key());
    KeySet detach;
    for (const auto& cloud : assetBases(object_type::PointCloud, 0))
        if (inSet(keys, cloud->component()) && !cloud->isGeoreferenced()) detach.insert(cloud->key());
    // Without the engine that re-expresses point clouds they would lose their place: refuse before changing
    // anything.
    if (!detach.empty() && !chunk_services::hasPointCloudDetacher())
        throw std::runtime_error("No point cloud detaching available");
    // A georeferenced cloud has a placement of its own and merely drops the link; the others go
    // through the detaching engine.
    for (const auto& cloud : assetBases(object_type::PointCloud, 0))
        if (inSet(keys, cloud->component()) && cloud->isGeoreferenced()) cloud->setComponent(nullptr);
    for (const auto& camera : cameras(camera_filter::Regular | camera_filter::LaserScan))
        if (inSet(keys, camera->component())) camera->setComponent(nullptr);
    // Does nothing for an empty set, so a chunk without such clouds needs no engine. It runs
    // quietly; the caller's progress is spent on resetting the cameras.
    chunk_services::detachPointClouds(strongSelf(), detach, quietProgress());
    // This call itself removes components it finds unused, which can include those being removed
    // here. The steps below may therefore meet keys that are already gone.
    resetCameras(reset, progress);
    for (const auto& frame : framesToUpdate(*this))
        if (const auto tiePoints = frame->tiePoints()) tiePoints->removeComponents(keys);
    ObjectCollection<Component>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = components_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Components);
}

void Chunk::removeComponent(key_t key) {
    removeComponents(KeySet{key}, quietProgress());
}

void Chunk::removeAllComponents() {
    removeComponents(componentKeys(), quietProgress());
}

// Clears what was built from the shapes, the elevation and orthomosaic patches, in each frame
// before the shapes themselves. Frames without an elevation or orthomosaic skip that step.
void Chunk::removeShapes() {
    for (const auto& frame : frames()) {
        if (const auto elevation = frame->elevation()) elevation->clearPatches();
        if (const auto orthomosaic = frame->asset(object_type::Orthomosaic)) chunk_services::clearOrthomosaicPatches(*orthomosaic);
        frame->clearShapes();
    }
    // The internal markers go through removeMarkers, so their per-frame counterparts and any
    // scalebars on them are handled too.
    KeySet vertexMarkers;
    for (const auto& marker : markers(marker_filter::Internal)) vertexMarkers.insert(marker->key());
    removeMarkers(vertexMarkers);
}

// Slave cameras cannot outlive their master, so the set is widened first and everything after that
// uses the widened set. Asking for {10}, whose slaves are 11 and 12, removes {10, 11, 12} and any
// scalebar with an end at one of the three.
void Chunk::removeCameras(const KeySet& keys, const ProgressCallback& progress) {
    KeySet all = keys;
    for (const auto& camera : camerasByKeys(keys))
        for (key_t slave : camera->slaveKeys()) all.insert(slave);
    KeySet bars;
    for (const auto& bar : scalebars(0))
        if (inSet(all, bar->camera1()) || inSet(all, bar->camera2())) bars.insert(bar->key());
    if (!bars.empty()) removeScalebars(bars);
    const FrameList frames = framesToUpdate(*this);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Gives each frame an equal slice of the progress range: with 4 frames, the frame at index
        // 1 reports from 25 to 50. With no frames the loop is not entered, so the division by zero
        // cannot occur.
        ProgressAdaptor part(progress, double(i) * 100.0 / double(frames.size()),
                             double(i + 1) * 100.0 / double(frames.size()));
        frames[i]->removeCameras(all, part);
    }
    ObjectCollection<CameraBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameras_.removeKeys(all);
    }
    setModified(true, chunk_flags::Cameras);
}

void Chunk::removeCamera(key_t key) {
    removeCameras(KeySet{key}, quietProgress());
}

void Chunk::removeAllCameras(const ProgressCallback& progress) {
    removeCameras(cameraKeys(), progress);
}

// Removes the member cameras along with the group, and through removeCameras their slaves and
// scalebars, even where a slave is not in the group itself.
void Chunk::removeCameraGroups(const KeySet& keys) {
    KeySet members;
    for (const auto& camera : cameras(0))
        if (inSet(keys, camera->group())) members.insert(camera->key());
    if (!members.empty()) removeCameras(members, quietProgress());
    ObjectCollection<CameraGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameraGroups_.removeKeys(keys);
    }
    setModified(true, chunk_flags::CameraGroups);
}

void Chunk::removeCameraGroup(key_t key) {
    removeCameraGroups(KeySet{key});
}

void Chunk::removeAllCameraGroups() {
    removeCameraGroups(cameraGroupKeys());
}

// Keyframes are cameras of the chunk, so they leave through removeCameras. Their keys are read
// from the tracks, which must therefore still be in the collection at this point.
void Chunk::removeCameraTracks(const KeySet& keys) {
    KeySet keyframes;
    for (const auto& track : cameraTracksByKeys(keys))
        for (key_t key : track->keyframeKeys()) keyframes.insert(key);
    removeCameras(keyframes, quietProgress());
    ObjectCollection<CameraTrack>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameraTracks_.removeKeys(keys);
    }
    setModified(true, chunk_flags::CameraTracks);
}

// Slave sensors go with their master. Markers tied to one of these sensors are removed, while
// cameras stay and only lose the link.
void Chunk::removeSensors(const KeySet& keys) {
    if (keys.empty()) return;
    // The widened set is used for markers, cameras and the final erase alike; using the caller's
    // keys in one of them would leave references to a slave sensor that is gone.
    KeySet all = keys;
    for (const auto& sensor : sensorsByKeys(keys))
        for (key_t slave : sensor->slaveKeys()) all.insert(slave);
    KeySet fiducials;
    for (const auto& marker : markers(0))
        if (inSet(all, marker->sensor())) fiducials.insert(marker->key());
    if (!fiducials.empty()) removeMarkers(fiducials);
    // A camera must not keep a sensor the chunk no longer has: it would be saved with a dangling key.
    for (const auto& camera : cameras(0))
        if (inSet(all, camera->sensor())) camera->setSensor(nullptr);
    ObjectCollection<Sensor>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = sensors_.removeKeys(all);
    }
    setModifiedDeep(true, false);
    notifyIfActive(chunk_flags::Sensors);
}

void Chunk::removeSensor(key_t key) {
    removeSensors(KeySet{key});
}

// Removes the cameras that stand for these clouds, then the tie point data taken from them, and
// the clouds last, so that nothing still refers to a cloud when it goes.
void Chunk::removePointClouds(const KeySet& keys) {
    KeySet stations;
    for (const auto& camera : cameras(camera_filter::Regular | camera_filter::Master | camera_filter::LaserScan))
        if (inSet(keys, camera->pointCloud())) stations.insert(camera->key());
    removeCameras(stations, quietProgress());
    ObjectKeySet sources;
    // Tie point sources are identified by type and key together, so the plain keys are paired with
    // the point cloud type first.
    for (key_t key : keys) sources.insert(ObjectKey{object_type::PointCloud, key});
    for (const auto& frame : framesToUpdate(*this))
        if (const auto tiePoints = frame->tiePoints()) tiePoints->removeSources(sources, quietProgress());
    removeAssets(object_type::PointCloud, keys);
}

void Chunk::removePointCloud(key_t key) {
    removePointClouds(KeySet{key});
}

// Clouds go before their groups, so no cloud is left pointing at a removed group.
void Chunk::removeAllPointClouds() {
    KeySet keys;
    for (const auto& base : assetBases(object_type::PointCloud, 0)) keys.insert(base->key());
    removePointClouds(keys);
    KeySet groups;
    for (const auto& group : assetGroups(object_type::PointCloud)) groups.insert(group->key());
    removeAssetGroups(object_type::PointCloud, groups);
}

void Chunk::removeLaserScans() {
    KeySet keys;
    // Keeps ordinary point clouds out of the set; a cloud counts as a laser scan by its metadata.
    for (const auto& base : assetBases(object_type::PointCloud, 0))
        if (AssetBase::isLaserScanMeta(*base)) keys.insert(base->key());
    removePointClouds(keys);
    KeySet groups;
    for (const auto& group : assetGroups(object_type::PointCloud)) groups.insert(group->key());
    removeAssetGroups(object_type::PointCloud, groups);
}
