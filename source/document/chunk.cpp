/*
 * Holds a chunk's frames, cameras, sensors, markers and scale bars together with its coordinate
 * systems, placement and settings, and loads, saves and copies them. Lookups lock briefly and hand
 * out shared pointers; frames are loaded on access, after the lock is released. Setters typically
 * store under a lock, let go of it and then announce the change through setModified. The object
 * mutex guards the collections and placement, crsMutex_ the coordinate systems and pendingMutex_
 * the folders waiting to be kept or deleted. Those folders are settled by saving, loading or
 * destroying the chunk.
 */
#include "document/chunk.h"

#include <algorithm>
#include <mutex>

#include "core/exceptions.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/color_transform.h"
#include "document/component.h"
#include "document/document_xml.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/project_dump.h"
#include "document/save_commit.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"
#include "document/shapes.h"
#include "document/thumbnails.h"
#include "document/tie_points.h"
#include "document/workspace.h"

namespace {

// Stands in where a frame loads as a side effect of a lookup and the caller has passed no
// callback.
const ProgressCallback& silentProgress() {
    static const ProgressCallback silent;
    return silent;
}

// The shared pointer is copied while the lock is held, so the object stays alive for the caller
// even if another thread takes it out of the collection right afterwards.
template <class T>
std::shared_ptr<T> lockedFind(const Chunk& chunk, const ObjectCollection<T>& collection, Object::key_t key) {
    std::lock_guard<std::mutex> lock(chunk.mutex());
    return collection.find(key);
}

template <class T>
std::shared_ptr<T> lockedAt(const Chunk& chunk, const ObjectCollection<T>& collection, std::size_t index) {
    std::lock_guard<std::mutex> lock(chunk.mutex());
    return collection.at(index);
}

template <class T>
std::size_t lockedCount(const Chunk& chunk, const ObjectCollection<T>& collection, int mask) {
    // With a mask the lock is not taken here; the collection gets the chunk and builds the
    // filtered list just for its size, so a masked count costs as much as the list.
    if (mask == 0) {
        std::lock_guard<std::mutex> lock(chunk.mutex());
        return collection.size();
    }
    return collection.filteredList(chunk, mask).size();
}

template <class T>
std::vector<std::shared_ptr<T>> lockedByKeys(const Chunk& chunk, const ObjectCollection<T>& collection,
                                             const KeySet& keys) {
    std::lock_guard<std::mutex> lock(chunk.mutex());
    return collection.itemsByKeys(keys);
}

// Works on a list the caller has already copied, so the objects are asked for their state without
// the chunk's mutex held.
template <class T>
KeySet selectedKeys(const std::vector<std::shared_ptr<T>>& objects) {
    KeySet keys;
    for (const auto& object : objects)
        if (object->selected()) keys.insert(object->key());
    return keys;
}

// Does nothing for null or a loaded frame, so lookup results can be passed in unchecked. Callers
// release the chunk's mutex first, because a load can be slow and would block other readers.
void loadFrame(const std::shared_ptr<Frame>& frame) {
    if (frame && !frame->isLoaded()) frame->load(silentProgress());
}

}  // namespace

// The base class gets an empty chunk pointer, since a chunk has no chunk above it. The camera and
// marker systems are left at their defaults, which makes them follow crs_ while those are not
// valid.
Chunk::Chunk(const std::weak_ptr<Workspace>& document, key_t key)
    : ChunkObject(object_type::Chunk, key, std::weak_ptr<Chunk>()),
      crs_("LOCAL"),
      worldCrs_("LOCAL"),
      document_(document) {}

Chunk::~Chunk() {
    // Folders made since the last save belong to no saved document and go with the chunk. An
    // exception must not leave a destructor, where it would end the program, so a failed deletion
    // is just reported.
    try {
        discardNewPaths();
    } catch (const std::exception& e) {
        printException(e);
    }
}

std::shared_ptr<Chunk> Chunk::create(const std::shared_ptr<Workspace>& document, key_t key) {
    return std::make_shared<Chunk>(document, key);
}

std::shared_ptr<Chunk> Chunk::createDetached() {
    // Without a document, projectFolder() has no workspace to ask and returns the remembered
    // folder, which starts out empty.
    return std::make_shared<Chunk>(std::weak_ptr<Workspace>(), kNoKey);
}

void Chunk::detach() {
    // The project folder remembered in projectFolder_ is kept, so pending folders can still be
    // cleaned up after the chunk has left its document.
    document_.reset();
    setKey(kNoKey);
}

std::shared_ptr<Chunk> Chunk::strongSelf() {
    // shared_from_this needs a shared_ptr that owns the chunk, so this must not be called from the
    // constructor or destructor. The create functions provide that owner.
    return std::static_pointer_cast<Chunk>(shared_from_this());
}

// ---- Frames.

std::shared_ptr<Frame> Chunk::frameByKey(key_t key) {
    std::shared_ptr<Frame> result = lockedFind(*this, frames_, key);
    loadFrame(result);
    return result;
}

std::shared_ptr<Frame> Chunk::frameAt(std::size_t index) {
    std::shared_ptr<Frame> result = lockedAt(*this, frames_, index);
    loadFrame(result);
    return result;
}

std::size_t Chunk::frameCount() const {
    return lockedCount(*this, frames_, 0);
}

Chunk::FrameList Chunk::frameList() const {
    // Returns the frames as they are, loaded or not. Code that just inspects state, such as
    // isModified, uses this form to avoid reading documents from disk.
    std::lock_guard<std::mutex> lock(mutex());
    return frames_.items();
}

Chunk::FrameList Chunk::frames() {
    // The list is copied under the lock and the frames are loaded from the copy, without the lock.
    FrameList result = frameList();
    for (const auto& frame : result) loadFrame(frame);
    return result;
}

KeySet Chunk::frameKeys() const {
    return frames_.keySet(*this, 0);
}

KeyList Chunk::frameKeysInOrder() const {
    std::lock_guard<std::mutex> lock(mutex());
    return frames_.keysInOrder();
}

std::size_t Chunk::frameIndex(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return frames_.indexOf(key);
}

KeySet Chunk::frameKeysAt(const std::set<std::size_t>& indices) const {
    KeySet keys;
    std::lock_guard<std::mutex> lock(mutex());
    // One lock covers the whole loop, so the indices refer to a single state of the list.
    // Positions past the end are dropped, and the result can be smaller than the input.
    for (std::size_t index : indices)
        if (const auto frame = frames_.at(index)) keys.insert(frame->key());
    return keys;
}

std::shared_ptr<Frame> Chunk::frame() {
    std::shared_ptr<Frame> result;
    {
        // The block ends the lock before loadFrame runs. Without an active frame the first one is
        // used; an empty chunk gives null.
        std::lock_guard<std::mutex> lock(mutex());
        result = frames_.active();
        if (!result) result = frames_.at(0);
    }
    loadFrame(result);
    return result;
}

std::size_t Chunk::activeFrameIndex() const {
    std::lock_guard<std::mutex> lock(mutex());
    const std::size_t index = frames_.indexOf(frames_.activeKey());
    // An active key that is not in the list gives 0, in step with frame(), which then falls back
    // to the first frame.
    return index < frames_.size() ? index : 0;
}

Object::key_t Chunk::activeFrameKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return frames_.activeKey();
}

void Chunk::setActiveFrameIndex(std::size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        const auto frame = frames_.at(index);
        // An index out of range and the frame that is already active both leave without an
        // announcement.
        if (!frame || frame->key() == frames_.activeKey()) return;
        frames_.setActiveKey(frame->key());
    }
    // Announced after the block, so that code reached from here may take the chunk's mutex again
    // without deadlock.
    setModified(true, chunk_flags::ActiveFrame);
}

Chunk::FrameList Chunk::frameListByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, frames_, keys);
}

Chunk::FrameList Chunk::framesByKeys(const KeySet& keys) {
    FrameList result = frameListByKeys(keys);
    for (const auto& frame : result) loadFrame(frame);
    return result;
}

std::shared_ptr<Frame> Chunk::frameByKeyUnloaded(key_t key) const {
    // For callers that must not trigger a load; frameByKey is the loading form.
    return lockedFind(*this, frames_, key);
}

// ---- Components.

std::shared_ptr<Component> Chunk::componentByKey(key_t key) const {
    return lockedFind(*this, components_, key);
}
std::size_t Chunk::componentCount() const {
    return lockedCount(*this, components_, 0);
}
std::vector<std::shared_ptr<Component>> Chunk::components(int mask) const {
    return components_.filteredList(*this, mask);
}
KeySet Chunk::componentKeys(int mask) const {
    return components_.keySet(*this, mask);
}
std::vector<std::shared_ptr<Component>> Chunk::componentsByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, components_, keys);
}

std::shared_ptr<Component> Chunk::component() const {
    std::lock_guard<std::mutex> lock(mutex());
    return components_.active();
}

Object::key_t Chunk::activeComponentKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return components_.activeKey();
}

void Chunk::setActiveComponent(key_t key) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (components_.activeKey() == key) return;
        components_.setActiveKey(key);
        // The chunk's own transform and region follow the newly active component, so they hold its
        // last known placement if no component is active later. A key without a component leaves
        // both as they were.
        if (const auto active = components_.find(key)) {
            transform_ = active->transform();
            region_ = active->region();
        }
    }
    setModified(true, chunk_flags::Components);
}

void Chunk::resetNextComponentKey() {
    std::lock_guard<std::mutex> lock(mutex());
    const key_t largest = components_.largestKey();
    // The next key follows the largest one in use: 4 gives 5, an empty list gives 0. The addition
    // is done unsigned, where passing the signed maximum is well defined.
    components_.setNextKey(largest == kNoKey ? 0 : static_cast<std::uint32_t>(largest) + 1u);
}

// ---- Sensors, cameras, groups, tracks, markers, scale bars.

std::shared_ptr<Sensor> Chunk::sensor(key_t key) const {
    return lockedFind(*this, sensors_, key);
}
std::shared_ptr<Sensor> Chunk::sensorAt(std::size_t index) const {
    return lockedAt(*this, sensors_, index);
}
std::size_t Chunk::sensorCount(int mask) const {
    return lockedCount(*this, sensors_, mask);
}
std::vector<std::shared_ptr<Sensor>> Chunk::sensorList(int mask) const {
    return sensors_.filteredList(*this, mask);
}
KeySet Chunk::sensorKeys(int mask) const {
    return sensors_.keySet(*this, mask);
}
std::vector<std::shared_ptr<Sensor>> Chunk::sensorsByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, sensors_, keys);
}

std::shared_ptr<CameraBase> Chunk::camera(key_t key) const {
    return lockedFind(*this, cameras_, key);
}
std::shared_ptr<CameraBase> Chunk::cameraAt(std::size_t index) const {
    return lockedAt(*this, cameras_, index);
}
std::size_t Chunk::cameraCount(int mask) const {
    return lockedCount(*this, cameras_, mask);
}
std::vector<std::shared_ptr<CameraBase>> Chunk::cameras(int mask) const {
    return cameras_.filteredList(*this, mask);
}
KeySet Chunk::cameraKeys(int mask) const {
    return cameras_.keySet(*this, mask);
}
std::vector<std::shared_ptr<CameraBase>> Chunk::camerasByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, cameras_, keys);
}
std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess> Chunk::camerasByKey(int mask) const {
    std::map<key_t, std::shared_ptr<CameraBase>, KeyLess> result;
    // The map is built from a copied list, so it does not follow cameras added or removed later.
    for (const auto& camera : cameras(mask)) result.emplace(camera->key(), camera);
    return result;
}

std::shared_ptr<CameraGroup> Chunk::cameraGroup(key_t key) const {
    return lockedFind(*this, cameraGroups_, key);
}
std::size_t Chunk::cameraGroupCount(int mask) const {
    return lockedCount(*this, cameraGroups_, mask);
}
std::vector<std::shared_ptr<CameraGroup>> Chunk::cameraGroups(int mask) const {
    return cameraGroups_.filteredList(*this, mask);
}
KeySet Chunk::cameraGroupKeys(int mask) const {
    return cameraGroups_.keySet(*this, mask);
}
std::vector<std::shared_ptr<CameraGroup>> Chunk::cameraGroupsByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, cameraGroups_, keys);
}

std::shared_ptr<CameraTrack> Chunk::cameraTrackByKey(key_t key) const {
    return lockedFind(*this, cameraTracks_, key);
}
std::vector<std::shared_ptr<CameraTrack>> Chunk::cameraTracks() const {
    std::lock_guard<std::mutex> lock(mutex());
    return cameraTracks_.items();
}
std::vector<std::shared_ptr<CameraTrack>> Chunk::cameraTracksByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, cameraTracks_, keys);
}
std::shared_ptr<CameraTrack> Chunk::activeCameraTrack() const {
    std::lock_guard<std::mutex> lock(mutex());
    return cameraTracks_.active();
}
Object::key_t Chunk::activeCameraTrackKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return cameraTracks_.activeKey();
}
void Chunk::setActiveCameraTrackKey(key_t key) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Setting the same key again announces nothing. The key is not checked against the list of
        // tracks.
        if (cameraTracks_.activeKey() == key) return;
        cameraTracks_.setActiveKey(key);
    }
    setModified(true, chunk_flags::CameraTracks);
}

std::shared_ptr<MarkerBase> Chunk::marker(key_t key) const {
    return lockedFind(*this, markers_, key);
}
std::shared_ptr<MarkerBase> Chunk::markerAt(std::size_t index) const {
    return lockedAt(*this, markers_, index);
}
std::size_t Chunk::markerCount(int mask) const {
    return lockedCount(*this, markers_, mask);
}
std::vector<std::shared_ptr<MarkerBase>> Chunk::markers(int mask) const {
    return markers_.filteredList(*this, mask);
}
KeySet Chunk::markerKeys(int mask) const {
    return markers_.keySet(*this, mask);
}
std::vector<std::shared_ptr<MarkerBase>> Chunk::markersByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, markers_, keys);
}
std::shared_ptr<MarkerGroup> Chunk::markerGroup(key_t key) const {
    return lockedFind(*this, markerGroups_, key);
}
std::shared_ptr<MarkerGroup> Chunk::markerGroupAt(std::size_t index) const {
    return lockedAt(*this, markerGroups_, index);
}
std::size_t Chunk::markerGroupCount(int mask) const {
    return lockedCount(*this, markerGroups_, mask);
}
std::vector<std::shared_ptr<MarkerGroup>> Chunk::markerGroups(int mask) const {
    return markerGroups_.filteredList(*this, mask);
}
KeySet Chunk::markerGroupKeys(int mask) const {
    return markerGroups_.keySet(*this, mask);
}
std::vector<std::shared_ptr<MarkerGroup>> Chunk::markerGroupsByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, markerGroups_, keys);
}

std::shared_ptr<ScalebarBase> Chunk::scalebar(key_t key) const {
    return lockedFind(*this, scalebars_, key);
}
std::shared_ptr<ScalebarBase> Chunk::scalebarAt(std::size_t index) const {
    return lockedAt(*this, scalebars_, index);
}
std::size_t Chunk::scalebarCount(int mask) const {
    return lockedCount(*this, scalebars_, mask);
}
std::vector<std::shared_ptr<ScalebarBase>> Chunk::scalebars(int mask) const {
    return scalebars_.filteredList(*this, mask);
}
KeySet Chunk::scalebarKeys(int mask) const {
    return scalebars_.keySet(*this, mask);
}
std::vector<std::shared_ptr<ScalebarBase>> Chunk::scalebarsByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, scalebars_, keys);
}
std::shared_ptr<ScalebarGroup> Chunk::scalebarGroup(key_t key) const {
    return lockedFind(*this, scalebarGroups_, key);
}
std::shared_ptr<ScalebarGroup> Chunk::scalebarGroupAt(std::size_t index) const {
    return lockedAt(*this, scalebarGroups_, index);
}
std::size_t Chunk::scalebarGroupCount(int mask) const {
    return lockedCount(*this, scalebarGroups_, mask);
}
std::vector<std::shared_ptr<ScalebarGroup>> Chunk::scalebarGroups(int mask) const {
    return scalebarGroups_.filteredList(*this, mask);
}
KeySet Chunk::scalebarGroupKeys(int mask) const {
    return scalebarGroups_.keySet(*this, mask);
}
std::vector<std::shared_ptr<ScalebarGroup>> Chunk::scalebarGroupsByKeys(const KeySet& keys) const {
    return lockedByKeys(*this, scalebarGroups_, keys);
}

void Chunk::setActiveLaserScanKey(key_t key) {
    // The key is atomic, so no lock is taken. Unlike setActiveCameraTrackKey, this announces even
    // when the key stays the same.
    activeLaserScanKey_.store(key);
    setModified(true, chunk_flags::Assets);
}

void Chunk::setActiveLaserScanGroupKey(key_t key) {
    activeLaserScanGroupKey_.store(key);
    setModified(true, chunk_flags::Assets);
}

// ---- Queries over the frames.

bool Chunk::hasDefaultAsset(int typeId) {
    const key_t key = defaultAssetKey(typeId);
    // frames() loads the frames first, so what looks like a simple query can read from disk. One
    // frame with the asset is enough.
    for (const auto& frame : frames())
        if (frame->hasAssetByKey(typeId, key)) return true;
    return false;
}

bool Chunk::hasDepthMaps() {
    return hasDefaultAsset(object_type::DepthMaps);
}
bool Chunk::hasPointCloud() {
    return hasDefaultAsset(object_type::PointCloud);
}
bool Chunk::hasModel() {
    return hasDefaultAsset(object_type::MeshModel);
}
bool Chunk::hasTiledModel() {
    return hasDefaultAsset(object_type::TiledModel);
}
bool Chunk::hasElevation() {
    return hasDefaultAsset(object_type::Elevation);
}
bool Chunk::hasOrthomosaic() {
    return hasDefaultAsset(object_type::Orthomosaic);
}

bool Chunk::hasAssetWithKey(int typeId, key_t key) {
    for (const auto& frame : frames())
        if (frame->hasAssetByKey(typeId, key)) return true;
    return false;
}

bool Chunk::hasTiePoints() {
    for (const auto& frame : frames())
        if (frame->hasTiePoints()) return true;
    return false;
}

bool Chunk::hasMasks() {
    for (const auto& frame : frames())
        if (frame->hasAssetOfType(object_type::Masks)) return true;
    return false;
}

bool Chunk::hasShapes() {
    for (const auto& frame : frames())
        if (frame->hasShapes()) return true;
    return false;
}

std::int64_t Chunk::fileCount() {
    // Starts at one for the chunk itself, so a chunk without frames counts 1.
    std::int64_t count = 1;
    for (const auto& frame : frames()) count += frame->fileCount();
    return count;
}

std::pair<std::int64_t, std::int64_t> Chunk::captureTimeRange() {
    const FrameList all = frames();
    if (all.empty()) return {0, 0};
    std::int64_t low = 0, high = 0;
    // The first frame sets both ends; comparing with the initial zeros would keep 0 as the low end
    // for positive times. Frames covering 100 to 200 and 50 to 120 give 50 to 200.
    bool first = true;
    for (const auto& frame : all) {
        std::int64_t min = 0, max = 0;
        frame->captureTimeRange(min, max);
        if (first || min < low) low = min;
        if (first || max > high) high = max;
        first = false;
    }
    return {low, high};
}

void Chunk::resetThumbnails() {
    // The object is created inside the loop, so no two frames share their thumbnails.
    for (const auto& frame : frames()) frame->setThumbnails(std::make_shared<Thumbnails>());
}

void Chunk::removeTiePoints() {
    for (const auto& frame : frames()) frame->clearTiePoints();
}

void Chunk::updateTiePoints(const FrameList& list) {
    for (const auto& frame : list)
        if (const auto points = frame->tiePoints()) points->update(silentProgress());
}

// ---- Object relations.

KeySet Chunk::cameraKeysOfComponent(const std::shared_ptr<Component>& component) const {
    if (!component) throw null_component();
    KeySet keys;
    // Components are matched by key, not by pointer; cameras without a component are passed over.
    for (const auto& camera : cameras(0))
        if (const auto own = camera->component())
            if (own->key() == component->key()) keys.insert(camera->key());
    return keys;
}

KeySet Chunk::cameraKeysOfAsset(const std::shared_ptr<AssetBase>& asset) const {
    if (!asset) throw null_asset();
    KeySet keys;
    for (const auto& camera : cameras(0))
        if (const auto scan = camera->pointCloud())
            if (scan->key() == asset->key()) keys.insert(camera->key());
    return keys;
}

KeySet Chunk::unusedSensorKeys() const {
    KeySet keys = sensorKeys(0);
    for (const auto& camera : cameras(0)) {
        const auto own = camera->sensor();
        if (!own) continue;
        // A sensor in use keeps its master in use too: a camera with sensor 5, whose master is 2,
        // takes both 5 and 2 off the list. For further cameras of sensor 5 the first erase finds
        // nothing and the master is not looked up again.
        if (keys.erase(own->key())) keys.erase(own->masterKey());
    }
    return keys;
}

KeySet Chunk::unusedComponentKeys() const {
    KeySet keys = componentKeys(0);
    for (const auto& camera : cameras(0))
        if (const auto own = camera->component()) keys.erase(own->key());
    // Point clouds can belong to a component as well, so a component without cameras still counts
    // as used while a point cloud refers to it.
    for (const auto& base : assetBases(object_type::PointCloud, 0))
        if (const auto own = base->component()) keys.erase(own->key());
    return keys;
}

KeySet Chunk::stationGroupKeys() const {
    KeySet keys;
    for (const auto& group : cameraGroups(0))
        if (group->type() == CameraGroup::Station) keys.insert(group->key());
    return keys;
}

KeySet Chunk::selectedStationGroupKeys() const {
    KeySet keys;
    for (const auto& group : cameraGroups(0))
        if (group->type() == CameraGroup::Station && group->selected()) keys.insert(group->key());
    return keys;
}

KeySet Chunk::selectedCameraGroupKeys() const {
    return selectedKeys(cameraGroups(0));
}
KeySet Chunk::selectedCameraTrackKeys() const {
    return selectedKeys(cameraTracks());
}
KeySet Chunk::selectedMarkerGroupKeys() const {
    return selectedKeys(markerGroups(0));
}
KeySet Chunk::selectedScalebarGroupKeys() const {
    return selectedKeys(scalebarGroups(0));
}

bool Chunk::hasMarkers() const {
    return markerCount(0) != 0;
}

bool Chunk::hasAlignedDepthCameras() const {
    for (const auto& camera : cameras(camera_filter::Aligned | camera_filter::Regular))
        if (camera->hasDepth()) return true;
    return false;
}

bool Chunk::hasUnreferencedMetricData() const {
    if (hasAlignedDepthCameras()) return true;
    // A single matching scan without georeferencing decides the answer; the cameras with depth
    // were already ruled out above.
    for (const auto& base :
         assetBases(object_type::PointCloud, asset_filter::LaserScan | asset_filter::CompatibleReference))
        if (!base->isGeoreferenced()) return true;
    return false;
}

std::shared_ptr<CameraBase> Chunk::cameraPlane(key_t key, int planeIndex) const {
    const std::shared_ptr<CameraBase> named = camera(key);
    // A negative plane index asks for the camera itself, and an unknown key gives null. After that
    // the camera is returned if it is the requested plane, otherwise its plane list is indexed:
    // with 5 planes, index 4 is the last and 5 gives null.
    if (planeIndex < 0 || !named) return named;
    if (named->planeIndex() == planeIndex) return named;
    const auto planes = named->planes();
    return static_cast<std::size_t>(planeIndex) < planes.size() ? planes[static_cast<std::size_t>(planeIndex)]
                                                                : nullptr;
}

bool Chunk::isStereoPair() {
    const FrameList all = frames();
    // The size is tested first, so front() is not reached on an empty list.
    return all.size() == 1 && all.front()->isStereoPair();
}

// ---- Coordinate systems.

CoordinateSystem Chunk::crs() const {
    std::lock_guard<std::mutex> lock(crsMutex_);
    return crs_;
}

CoordinateSystem Chunk::worldCrs() const {
    std::lock_guard<std::mutex> lock(crsMutex_);
    return worldCrs_;
}

CoordinateSystem Chunk::cameraCrs() const {
    std::lock_guard<std::mutex> lock(crsMutex_);
    // Until cameras have a valid system of their own they follow crs_, including later changes by
    // setCrs. hasCameraCrs tells the two cases apart.
    return cameraCrs_.isValid() ? cameraCrs_ : crs_;
}

CoordinateSystem Chunk::markerCrs() const {
    std::lock_guard<std::mutex> lock(crsMutex_);
    return markerCrs_.isValid() ? markerCrs_ : crs_;
}

bool Chunk::hasCameraCrs() const {
    std::lock_guard<std::mutex> lock(crsMutex_);
    return cameraCrs_.isValid();
}

bool Chunk::hasMarkerCrs() const {
    std::lock_guard<std::mutex> lock(crsMutex_);
    return markerCrs_.isValid();
}

void Chunk::setCrs(const CoordinateSystem& crs, const CoordinateSystem& world) {
    // The world system defaults to the geocentric system of the reference system; a pair that cannot be
    // resolved keeps the given world system.
    CoordinateSystem resolved = world;
    try {
        resolved = CoordinateSystem::resolveWorldCrs(crs, world);
    } catch (const std::exception&) {
    }
    {
        // The pair is resolved beforehand and swapped in under one lock, which keeps the
        // conversion work and its exceptions outside the locked part.
        std::lock_guard<std::mutex> lock(crsMutex_);
        crs_ = crs;
        worldCrs_ = resolved;
    }
    setModified(true, chunk_flags::Crs);
}

void Chunk::setCameraCrs(const CoordinateSystem& crs) {
    {
        std::lock_guard<std::mutex> lock(crsMutex_);
        // Storing a system that is not valid removes the separate one, and cameraCrs() returns
        // crs_ again. setMarkerCrs works the same way.
        cameraCrs_ = crs;
    }
    setModified(true, chunk_flags::Crs);
}

void Chunk::setMarkerCrs(const CoordinateSystem& crs) {
    {
        std::lock_guard<std::mutex> lock(crsMutex_);
        markerCrs_ = crs;
    }
    setModified(true, chunk_flags::Crs);
}

// ---- Settings.

void Chunk::setEulerAngles(int angles) {
    // Zero is ignored. exchange stores and returns the previous value in one step, so of two
    // threads setting the same new value just one goes on to announce it.
    if (angles == 0 || eulerAngles_.exchange(angles) == angles) return;
    setModified(true, chunk_flags::Crs);
}

std::array<double, 4> Chunk::drawingPlane() const {
    std::lock_guard<std::mutex> lock(mutex());
    return drawingPlane_;
}

void Chunk::setDrawingPlane(const std::array<double, 4>& plane) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        drawingPlane_ = plane;
    }
    // This setter does not go through the chunk's setModified, so it leaves the position cache
    // alone.
    notifyIfActive(chunk_flags::DrawingPlane);
}

Transform Chunk::transform() const {
    // The active component's transform takes precedence over the chunk's copy. component() locks
    // and unlocks the mutex itself, so it has to run before the lock below.
    if (const auto active = component()) return active->transform();
    std::lock_guard<std::mutex> lock(mutex());
    return transform_;
}

void Chunk::setTransform(const Transform& transform) {
    // Checked before anything is stored, so a rejected transform leaves the chunk and its
    // component unchanged.
    requireFiniteTransform(transform);
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (transform_ == transform) return;
        transform_ = transform;
    }
    setModified(true, chunk_flags::Transform);
    // The component gets the value after the chunk's lock is released; transform() reads it from
    // there while a component is active.
    if (const auto active = component()) active->setTransform(transform);
}

void Chunk::resetTransform() {
    setTransform(Transform());
}

oriented_bbox3<double> Chunk::region() const {
    if (const auto active = component()) return active->region();
    std::lock_guard<std::mutex> lock(mutex());
    return region_;
}

void Chunk::setRegion(const oriented_bbox3<double>& region) {
    // Same order as in setTransform: check, store the chunk's copy, announce, then pass the region
    // to the active component.
    requireFiniteRegion(region);
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (region_ == region) return;
        region_ = region;
    }
    setModified(true, chunk_flags::Region);
    if (const auto active = component()) active->setRegion(region);
}

void Chunk::resetRegion() {
    setRegion(oriented_bbox3<double>());
}

bool Chunk::hasTransform() const {
    return transform().isComplete();
}

ChunkAccuracy Chunk::accuracy() const {
    std::lock_guard<std::mutex> lock(mutex());
    return accuracy_;
}

void Chunk::setAccuracy(const ChunkAccuracy& accuracy) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        accuracy_ = accuracy;
    }
    // Flags of 0 mark the chunk as modified without naming a particular part.
    setModified(true, 0);
}

MetaData Chunk::migratedMeta() const {
    static const char* const renames[][2] = {
        {"align/adaptive_fitting", "AlignCameras/adaptive_fitting"},
        {"align/duration", "AlignCameras/duration"},
        {"optimize/fit_f", "OptimizeCameras/fit_f"},
        {"optimize/fit_aspect", "OptimizeCameras/fit_aspect"},
        {"optimize/fit_cxcy", "OptimizeCameras/fit_cxcy"},
        {"optimize/fit_b1", "OptimizeCameras/fit_b1"},
        {"optimize/fit_b2", "OptimizeCameras/fit_b2"},
        {"optimize/fit_k1k2k3", "OptimizeCameras/fit_k1k2k3"},
        {"optimize/fit_p1p2", "OptimizeCameras/fit_p1p2"},
        {"optimize/fit_skew", "OptimizeCameras/fit_skew"},
        {"optimize/fit_k4", "OptimizeCameras/fit_k4"},
        {"optimize/fit_p3", "OptimizeCameras/fit_p3"},
        {"optimize/fit_p4", "OptimizeCameras/fit_p4"},
        {"optimize/fit_flags", "OptimizeCameras/fit_flags"},
        {"optimize/adaptive_fitting", "OptimizeCameras/adaptive_fitting"},
        {"optimize/duration", "OptimizeCameras/duration"},
    };
    // The renaming is done on a copy, so the stored metadata keeps the old names. An entry such as
    // optimize/fit_k4 comes out as OptimizeCameras/fit_k4 with other keys untouched.
    MetaData result = meta();
    for (const auto& pair : renames)
        if (result.contains(pair[0])) result.renameKey(pair[0], pair[1]);
    return result;
}

// ---- Modification state.

void Chunk::setModified(bool modified, int flags) {
    modified_.store(modified);
    // A change can make cached positions stale, so the cache is emptied. Resetting the flag, as
    // after a save, changes no data and keeps it.
    if (modified) positionCache_.clear();
    ChunkObject::setModified(modified, flags);
}

bool Chunk::isModified(bool deep) const {
    if (modified_.load()) return true;
    // The deep check looks at loaded frames and leaves the others unloaded. A chunk that is not
    // loaded itself answers from its own flag.
    if (!deep || !loaded_.load()) return false;
    for (const auto& frame : frameList())
        if (frame->isLoaded() && frame->isModified()) return true;
    return false;
}

void Chunk::setModifiedDeep(bool modified, bool deep) {
    // Sets the flag directly and not through setModified, so nothing is announced from here and
    // the position cache stays.
    modified_.store(modified);
    if (!deep || !loaded_.load()) return;
    for (const auto& frame : frameList())
        if (frame->isLoaded()) frame->setModifiedSilently(modified);
}

// ---- Pending paths.

void Chunk::addPendingNewPath(const std::string& folder) {
    // Called for its side effect: it stores the current project folder in projectFolder_, which
    // cleanup needs once the document is gone. It takes pendingMutex_ itself, so it must come
    // before the lock.
    projectFolder();
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingNewPaths_.push_back(folder);
}

void Chunk::addPendingRemovedPath(const std::string& folder) {
    // Remembers the project folder before locking, for the same reasons as in addPendingNewPath.
    projectFolder();
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingRemovedPaths_.push_back(folder);
}

std::vector<std::string> Chunk::pendingNewPaths() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pendingNewPaths_;
}

std::vector<std::string> Chunk::pendingRemovedPaths() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pendingRemovedPaths_;
}

void Chunk::forgetNewPaths() {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingNewPaths_.clear();
}

void Chunk::removePendingPaths() {
    std::vector<std::string> removed, created;
    {
        // Swapping empties both lists in one short lock, so a path added meanwhile waits for the
        // next round. folder() and projectFolder() come after the block because projectFolder()
        // locks pendingMutex_ again.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        removed.swap(pendingRemovedPaths_);
        created.swap(pendingNewPaths_);
    }
    const std::string parent = folder();
    const std::string project = projectFolder();
    // The replaced folders are deleted, while the created ones just leave the list and stay on
    // disk as part of the project.
    for (const std::string& path : removed) removeDocumentFolder(path, parent, project);
}

void Chunk::discardNewPaths() {
    std::vector<std::string> created;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        created.swap(pendingNewPaths_);
        // The counterpart of removePendingPaths: the new folders are deleted and the removal
        // requests dropped, so the folders the saved document uses stay on disk.
        pendingRemovedPaths_.clear();
    }
    if (created.empty()) return;
    const std::string parent = folder();
    const std::string project = projectFolder();
    for (const std::string& path : created) removeDocumentFolder(path, parent, project);
}

void Chunk::saveDocument(const std::string& path, const ProgressCallback& progress) {
    // Both lists are copied before writing. Paths added while the save runs are not in the copies
    // and stay pending for the next save.
    const std::vector<std::string> created = pendingNewPaths();
    const std::vector<std::string> removed = pendingRemovedPaths();
    ProjectDump context;
    saveChunkXml(context, strongSelf(), path, ChunkWriteOptions(), progress);
    // The removed frames' folders go only once the new documents are in place, and the new folders become
    // part of the project then too.
    const std::string parent = folder();
    const std::string project = projectFolder();
    for (const std::string& folderPath : removed) SaveCommit::removeFolderLater(folderPath, parent, project);
    // The callback holds a weak pointer so that a waiting commit does not keep the chunk alive.
    // Until it runs, the pending lists are unchanged, and discardNewPaths can still clean up after
    // a save that did not finish.
    std::weak_ptr<Chunk> weak = strongSelf();
    SaveCommit::runAfterCommit([weak, created, removed] {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->pendingMutex_);
        // Removes just the paths handled by this save: with a, b, c pending and a, b saved, c
        // remains.
        auto drop = [](std::vector<std::string>& list, const std::vector<std::string>& done) {
            list.erase(std::remove_if(
                           list.begin(), list.end(),
                           [&](const std::string& p) { return std::find(done.begin(), done.end(), p) != done.end(); }),
                       list.end());
        };
        drop(self->pendingNewPaths_, created);
        drop(self->pendingRemovedPaths_, removed);
    });
}

// ---- Storage.

std::string Chunk::path() const {
    std::lock_guard<std::mutex> lock(mutex());
    return path_;
}

void Chunk::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex());
    path_ = path;
}

std::string Chunk::folder() const {
    return filesystem::parentPath(path());
}

std::string Chunk::projectFolder() const {
    const std::shared_ptr<Workspace> owner = document();
    // The workspace is asked before pendingMutex_ is taken, so no lock of the chunk is held during
    // that call.
    const std::string current = owner ? owner->filesFolder() : std::string();
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // An empty answer does not overwrite the remembered folder, so the last known one is returned
    // after the document is gone.
    if (!current.empty()) projectFolder_ = current;
    return projectFolder_;
}

void Chunk::load(const ProgressCallback& progress) {
    // Checked twice: here without a lock for the common case, and again below because another
    // thread may have finished loading while this one waited. The guard comes from the mutex pool
    // and not from mutex(), since loading calls path(), which locks mutex().
    if (loaded_.load()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (loaded_.load()) return;
    // Folders created before the load are not part of the document about to be read, so they are
    // deleted first.
    discardNewPaths();
    try {
        ProjectDump context;
        loadChunkXml(context, strongSelf(), path(), progress);
    } catch (...) {
        // Paths queued while reading are not edits by the user. The lists are cleared without
        // touching the disk, on failure here and on success below; using discardNewPaths would
        // delete the queued folders.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pendingNewPaths_.clear();
        pendingRemovedPaths_.clear();
        throw;
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingNewPaths_.clear();
    pendingRemovedPaths_.clear();
}

void Chunk::save(const ProgressCallback& progress) {
    // Inside a running commit the chunk joins it, so its files take effect together with the rest
    // of that save.
    if (SaveCommit::current()) {
        saveDocument(path(), progress);
        return;
    }
    // Saved on its own, the chunk is a save of the project folder like any other.
    SaveCommit commit(projectFolder());
    // The commit object has to exist before this call, because saveDocument registers its folder
    // removals and callback with SaveCommit. If writing throws, commit() is not reached.
    saveDocument(path(), progress);
    commit.commit();
}

std::set<std::string> Chunk::files() {
    std::set<std::string> result;
    const std::string own = path();
    // A chunk without a path yet contributes no file of its own.
    if (!own.empty()) result.insert(own);
    for (const auto& frame : frames()) {
        const std::set<std::string> frameFiles = frame->files();
        result.insert(frameFiles.begin(), frameFiles.end());
    }
    return result;
}

std::shared_ptr<Chunk> Chunk::copyTo(const std::shared_ptr<Workspace>& target, key_t key,
                                     const ProgressCallback& progress) {
    if (!target) throw null_document();
    const std::shared_ptr<Chunk> self = strongSelf();
    const std::shared_ptr<Chunk> copy = target->createChunk(key, self);
    // Frames are added under their source keys before assets are copied, which lets the loop below
    // find the source of a new frame by its key.
    for (const auto& frame : frames()) copy->addFrameWithKey(frame->key(), frame);
    const FrameList newFrames = copy->frames();
    std::vector<std::int64_t> weights;
    std::int64_t total = 0;
    for (const auto& frame : newFrames) {
        // At least 1 per frame, so a frame without files still has a share and the total cannot be
        // zero when it is used as a divisor.
        weights.push_back(std::max<std::int64_t>(1, frame->fileCount()));
        total += weights.back();
    }
    std::int64_t done = 0;
    for (std::size_t i = 0; i < newFrames.size(); ++i) {
        // Frames with 3 files and 1 file give a total of 4: the first runs from 0 to 75 percent,
        // the second from 75 to 100.
        const double from = 100.0 * static_cast<double>(done) / static_cast<double>(total);
        const double to = 100.0 * static_cast<double>(done + weights[i]) / static_cast<double>(total);
        // The source is looked up again and can be null if it was removed meanwhile; its assets
        // are then skipped, but progress moves on.
        if (const auto source = frameByKey(newFrames[i]->key())) {
            ProgressAdaptor share(progress, from, to);
            source->copyAssetsTo(newFrames[i], share);
        }
        progress.progress(to);
        done += weights[i];
    }
    return copy;
}

std::string defaultGroupLabel(const ChunkObject& group) {
    // Labels count from one: key 0 gives Group 1. The unsigned sum keeps the largest signed key
    // from overflowing.
    return "Group " + std::to_string(static_cast<std::uint32_t>(group.key()) + 1u);
}
