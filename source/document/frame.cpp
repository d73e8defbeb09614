/*
 * Keeps a frame's own cameras, markers, scalebars and assets in keyed collections, matched by key
 * to entries of the owning chunk. The frame's mutex guards the collections, the path and the
 * folder lists; methods copy what they need under it and then filter, load, notify or destroy with
 * it released. It is not recursive, so a method that takes it must not be called while it is held.
 * Replacing an asset notes the folders it brings and leaves behind; a save settles those lists
 * once its commit succeeds, while a load or the destructor deletes the created folders still
 * listed.
 */
#include "document/frame.h"

#include <algorithm>
#include <type_traits>
#include <mutex>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/document_xml.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/save_commit.h"
#include "document/scalebar.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"

// Emitted by setAssetByKey() with the frame, the type id and the key when an asset is removed or
// replaced, after the frame's mutex is released.
sigslot::signal<Frame*, int, Object::key_t> Frame::assetRemoved;

namespace {

// One default-constructed callback, built on first use and shared by loads that happen inside
// getters, where no caller passes a progress of its own.
const ProgressCallback& silentProgress() {
    static const ProgressCallback silent;
    return silent;
}

// Loads an asset on first use and lets null through, so lookup results can be passed in untested.
// The getters call it after releasing the frame's mutex, so a slow read does not block other users
// of the frame.
void loadAsset(const std::shared_ptr<Asset>& asset) {
    if (asset && !asset->isLoaded()) asset->load(silentProgress());
}

}  // namespace

// Every method below that asks for the chunk is ready for null: most then return an empty, null or
// zero result, and index() throws.
Frame::Frame(const std::weak_ptr<Chunk>& chunk, key_t key) : ChunkObject(object_type::Frame, key, chunk) {}

// Folders still listed as created belong to assets that no completed save covers, so they are
// deleted with the frame. Released folders are only forgotten, because the project on disk may
// still refer to them. Exceptions are printed here since one leaving a destructor would end the
// program.
Frame::~Frame() {
    try {
        std::vector<std::string> created;
        created.swap(createdFolders_);
        releasedFolders_.clear();
        deleteFolders(created);
    } catch (const std::exception& e) {
        printException(e);
    }
}

// ---- State and folders.

void Frame::setModified(bool modified, int flags) {
    // The flag is stored before the notification, so a listener that asks already sees the frame
    // as modified. Clearing the flag, or passing no change flags, notifies nobody.
    modified_.store(modified);
    if (modified && flags != 0) notifyIfActive(flags);
}

// Marks the frame without notifying listeners, but drops the chunk's position cache, which
// setModified() does not do. The edits of cameras, markers and scalebars below use this one.
void Frame::setModifiedSilently(bool modified) {
    if (modified)
        if (const auto owner = chunk()) owner->clearPositionCache();
    modified_.store(modified);
}

// Returns a copy, because setPath() may replace the string from another thread as soon as the lock
// is gone.
std::string Frame::path() const {
    std::lock_guard<std::mutex> lock(mutex());
    return path_;
}

void Frame::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex());
    path_ = path;
}

// Takes the mutex through path(), so call it, and deleteFolders() and createFolder() that use it,
// only with the mutex free.
std::string Frame::parentFolder() const {
    return filesystem::parentPath(path());
}

std::string Frame::projectFolder() const {
    const auto owner = chunk();
    return owner ? owner->projectFolder() : std::string();
}

void Frame::deleteFolders(const std::vector<std::string>& folders) const {
    if (folders.empty()) return;
    const std::string parent = parentFolder();
    const std::string project = projectFolder();
    for (const std::string& folder : folders) removeDocumentFolder(folder, parent, project);
}

// Gives an empty string for a frame that has no path yet, and throws when the folder can't be
// made. The name is made unique, so use the returned path and not the requested one. The folder is
// not noted in createdFolders_ here; addCreatedFolder() or attaching an asset that lives in it
// does that.
std::string Frame::createFolder(const std::string& name) {
    const std::string parent = parentFolder();
    if (parent.empty()) return std::string();
    const std::string created = filesystem::createUniqueFolder(parent + "/" + name);
    if (created.empty()) throw file_io_error("Can't create folder: " + name);
    return created;
}

void Frame::load(const ProgressCallback& progress) {
    // A quick test without a lock; it is repeated below because another thread may have finished
    // the load while this one waited. The pool's mutex is used for the wait, since the frame's own
    // is taken again by path() and the other methods called during the load.
    if (loaded_.load()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (loaded_.load()) return;
    // Loading discards unsaved assets, so the folders made for them go first. The list is swapped
    // out under the lock and deleted after it, as deleteFolders() takes the mutex itself.
    std::vector<std::string> created;
    {
        std::lock_guard<std::mutex> lock(mutex());
        created.swap(createdFolders_);
        releasedFolders_.clear();
    }
    deleteFolders(created);
    // Folders noted while reading are forgotten on success and on failure alike. Left in
    // createdFolders_, they would be deleted from disk by the destructor or the next load,
    // although they hold saved data.
    try {
        loadFrameXml(sharedPtr(), path(), progress);
    } catch (...) {
        forgetFolders(true, true);
        throw;
    }
    forgetFolders(true, true);
}

void Frame::save(const ProgressCallback& progress) {
    // Inside a running save the frame only adds its part, and whoever opened that commit finishes
    // it.
    if (SaveCommit::current()) {
        saveTo(path(), progress);
        return;
    }
    // Saved on its own, the frame is a save of the project folder like any other.
    SaveCommit commit(projectFolder());
    saveTo(path(), progress);
    // Reached only when everything was written; an exception from saveTo() leaves the commit
    // unfinished.
    commit.commit();
}

void Frame::saveTo(const std::string& path, const ProgressCallback& progress) {
    // Both lists are copied before writing starts, so a folder added during the save is not taken
    // for one that this save has covered.
    const std::vector<std::string> created = createdFolders();
    const std::vector<std::string> released = releasedFolders();
    saveFrameXml(sharedPtr(), path, progress);
    const std::string parent = filesystem::parentPath(path);
    const std::string project = projectFolder();
    // Released folders are only queued here, because until the commit the project on disk may
    // still use them.
    for (const std::string& folder : released) SaveCommit::removeFolderLater(folder, parent, project);
    std::weak_ptr<Frame> weak = sharedPtr();
    // The lists shrink only after the commit, so after a failed save the created folders are still
    // known and can be deleted. The weak pointer keeps the callback from prolonging the frame's
    // life or touching a frame that is gone.
    SaveCommit::runAfterCommit([weak, created, released] {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex());
        // Removes just the paths this save handled instead of clearing the list. With A listed
        // when the save began and B added while it ran, B stays for the next save. Repeated
        // entries of a handled path all go.
        auto drop = [](std::vector<std::string>& list, const std::vector<std::string>& done) {
            list.erase(std::remove_if(
                           list.begin(), list.end(),
                           [&](const std::string& p) { return std::find(done.begin(), done.end(), p) != done.end(); }),
                       list.end());
        };
        drop(self->createdFolders_, created);
        drop(self->releasedFolders_, released);
    });
}

// Counts one for the frame's own file plus the files of its assets. allAssets() loads every asset,
// so this, modifiedCount() and files() can read from disk.
std::int64_t Frame::fileCount() {
    std::int64_t count = 1;
    for (const auto& asset : allAssets()) count += asset->fileCount();
    return count;
}

std::int64_t Frame::modifiedCount() {
    std::int64_t count = isModified() ? 1 : 0;
    for (const auto& asset : allAssets()) count += asset->modifiedCount();
    return count;
}

// A set, so a path reported by several assets appears once. A frame without a path adds no folder
// of its own.
std::set<std::string> Frame::files() {
    std::set<std::string> result;
    const std::string folder = parentFolder();
    if (!folder.empty()) result.insert(folder);
    for (const auto& asset : allAssets()) {
        const auto assetFiles = asset->files();
        result.insert(assetFiles.begin(), assetFiles.end());
    }
    return result;
}

std::vector<std::string> Frame::createdFolders() const {
    std::lock_guard<std::mutex> lock(mutex());
    return createdFolders_;
}

std::vector<std::string> Frame::releasedFolders() const {
    std::lock_guard<std::mutex> lock(mutex());
    return releasedFolders_;
}

void Frame::addCreatedFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex());
    createdFolders_.push_back(folder);
}

void Frame::addReleasedFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex());
    releasedFolders_.push_back(folder);
}

void Frame::forgetFolders(bool released, bool created) {
    std::lock_guard<std::mutex> lock(mutex());
    if (released) releasedFolders_.clear();
    if (created) createdFolders_.clear();
}

// ---- Per-frame objects.

template <class T>
void Frame::insertObject(ObjectCollection<T>& collection, const std::shared_ptr<T>& object, std::mutex& mutex) {
    // The object is fully built by the caller before this short lock, so its constructor and setup
    // run without the mutex and other threads never find it half set up.
    std::lock_guard<std::mutex> lock(mutex);
    collection.insert(object);
}

namespace {

template <class T>
std::vector<std::shared_ptr<T>> filterByBase(std::vector<std::shared_ptr<T>> all, int mask) {
    // Zero means no filter and also keeps objects without a base. Any other mask drops those,
    // since there is nothing to match against.
    if (mask == 0) return all;
    std::vector<std::shared_ptr<T>> result;
    for (const auto& object : all) {
        const auto base = object->base();
        bool passes = false;
        // The base comes as a common type, so each kind of object casts it to its own base class;
        // the choice is made at compile time and the last branch serves scalebars.
        if constexpr (std::is_same_v<T, Camera>)
            passes = base && std::static_pointer_cast<CameraBase>(base)->matchesFilter(mask);
        else if constexpr (std::is_same_v<T, Marker>)
            passes = base && std::static_pointer_cast<MarkerBase>(base)->matchesFilter(mask);
        else
            passes = base && std::static_pointer_cast<ScalebarBase>(base)->matchesFilter(mask);
        if (passes) result.push_back(object);
    }
    return result;
}

}  // namespace

std::shared_ptr<Camera> Frame::camera(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return cameras_.find(key);
}

std::shared_ptr<Camera> Frame::cameraAt(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex());
    return cameras_.at(index);
}

// Takes a copy of the list under the lock and filters the copy, so matchesFilter() runs without
// the frame's mutex. markers() and scalebars() work the same way.
std::vector<std::shared_ptr<Camera>> Frame::cameras(int mask) const {
    std::vector<std::shared_ptr<Camera>> all;
    {
        std::lock_guard<std::mutex> lock(mutex());
        all = cameras_.items();
    }
    return filterByBase(std::move(all), mask);
}

std::vector<std::shared_ptr<Camera>> Frame::camerasByKeys(const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    return cameras_.itemsByKeys(keys);
}

std::shared_ptr<Camera> Frame::addCamera(const std::shared_ptr<CameraBase>& base) {
    auto object = std::make_shared<Camera>(sharedPtr(), base);
    insertObject(cameras_, object, mutex());
    setModifiedSilently(true);
    return object;
}

// References go before the cameras themselves: first the marker projections, then whatever the
// assets keep for these keys. The assets are loaded for this, as one left unread would still carry
// the removed cameras when loaded later.
void Frame::removeCameras(const KeySet& keys, const ProgressCallback& progress) {
    for (const auto& marker : markers(0)) marker->removeCameraProjections(keys);
    for (const auto& asset : allAssets()) asset->removeCameras(keys, progress);
    // Declared outside the locked block so that the last references, and with them the
    // destructors, are released after the mutex. The other remove and reorder methods do the same.
    ObjectCollection<Camera>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameras_.removeKeys(keys);
    }
    setModifiedSilently(true);
}

// Puts the cameras in the order of the keys and drops those not named, so the list must be
// complete: cameras 1, 2, 3 with keys 3, 1 become 3, 1. Unlike removeCameras(), it leaves marker
// projections and assets alone. Markers and scalebars are reordered by the same rule.
void Frame::reorderCameras(const KeyList& keys) {
    ObjectCollection<Camera>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameras_.retainKeys(keys);
    }
    setModifiedSilently(true);
}

std::shared_ptr<Marker> Frame::marker(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return markers_.find(key);
}

std::shared_ptr<Marker> Frame::markerAt(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex());
    return markers_.at(index);
}

std::vector<std::shared_ptr<Marker>> Frame::markers(int mask) const {
    std::vector<std::shared_ptr<Marker>> all;
    {
        std::lock_guard<std::mutex> lock(mutex());
        all = markers_.items();
    }
    return filterByBase(std::move(all), mask);
}

std::vector<std::shared_ptr<Marker>> Frame::markersByKeys(const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    return markers_.itemsByKeys(keys);
}

std::shared_ptr<Marker> Frame::addMarker(const std::shared_ptr<MarkerBase>& base) {
    auto object = std::make_shared<Marker>(sharedPtr(), base);
    insertObject(markers_, object, mutex());
    setModifiedSilently(true);
    return object;
}

void Frame::removeMarkers(const KeySet& keys) {
    ObjectCollection<Marker>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markers_.removeKeys(keys);
    }
    setModifiedSilently(true);
}

void Frame::reorderMarkers(const KeyList& keys) {
    ObjectCollection<Marker>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markers_.retainKeys(keys);
    }
    setModifiedSilently(true);
}

std::shared_ptr<Scalebar> Frame::scalebar(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return scalebars_.find(key);
}

std::shared_ptr<Scalebar> Frame::scalebarAt(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex());
    return scalebars_.at(index);
}

std::vector<std::shared_ptr<Scalebar>> Frame::scalebars(int mask) const {
    std::vector<std::shared_ptr<Scalebar>> all;
    {
        std::lock_guard<std::mutex> lock(mutex());
        all = scalebars_.items();
    }
    return filterByBase(std::move(all), mask);
}

std::vector<std::shared_ptr<Scalebar>> Frame::scalebarsByKeys(const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    return scalebars_.itemsByKeys(keys);
}

std::shared_ptr<Scalebar> Frame::addScalebarBetweenCameras(const std::shared_ptr<ScalebarBase>& base,
                                                           const std::shared_ptr<CameraBase>& first,
                                                           const std::shared_ptr<CameraBase>& second) {
    auto object = std::make_shared<Scalebar>(sharedPtr(), base);
    // The ends are this frame's cameras with the keys of the given bases, so those cameras must be
    // added before the scalebar. A null base gives a null end. The lookups take the mutex and
    // therefore come before insertObject().
    object->setCameras(first ? camera(first->key()) : nullptr, second ? camera(second->key()) : nullptr);
    insertObject(scalebars_, object, mutex());
    setModifiedSilently(true);
    return object;
}

std::shared_ptr<Scalebar> Frame::addScalebarBetweenMarkers(const std::shared_ptr<ScalebarBase>& base,
                                                           const std::shared_ptr<MarkerBase>& first,
                                                           const std::shared_ptr<MarkerBase>& second) {
    auto object = std::make_shared<Scalebar>(sharedPtr(), base);
    // Ends are resolved as for cameras: by key, among the markers this frame already has.
    object->setMarkers(first ? marker(first->key()) : nullptr, second ? marker(second->key()) : nullptr);
    insertObject(scalebars_, object, mutex());
    setModifiedSilently(true);
    return object;
}

void Frame::removeScalebars(const KeySet& keys) {
    ObjectCollection<Scalebar>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebars_.removeKeys(keys);
    }
    setModifiedSilently(true);
}

void Frame::reorderScalebars(const KeyList& keys) {
    ObjectCollection<Scalebar>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebars_.retainKeys(keys);
    }
    setModifiedSilently(true);
}

// The result runs parallel to the bases, index by index. A null base or one without a camera in
// this frame throws, so a caller never gets a shortened list.
std::vector<std::shared_ptr<Camera>> Frame::camerasFor(const std::vector<std::shared_ptr<CameraBase>>& bases) const {
    std::vector<std::shared_ptr<Camera>> result;
    result.reserve(bases.size());
    for (const auto& base : bases) {
        const auto own = base ? camera(base->key()) : nullptr;
        if (!own) throw null_camera();
        result.push_back(own);
    }
    return result;
}

// Sensors are compared by key, not by pointer. Cameras without a base or without a sensor are left
// out.
std::vector<std::shared_ptr<Camera>> Frame::camerasOfSensor(const std::shared_ptr<Sensor>& sensor) const {
    if (!sensor) throw null_sensor();
    std::vector<std::shared_ptr<Camera>> result;
    for (const auto& own : cameras(0))
        if (const auto base = own->cameraBase())
            if (const auto used = base->sensor())
                if (used->key() == sensor->key()) result.push_back(own);
    return result;
}

// Copies data between objects that share a key; those without a counterpart here are skipped. The
// loops index the source by this chunk's counts, so the source must hold its objects in step with
// the same set of entries.
void Frame::copyObjectStateFrom(const Frame& source) {
    const auto owner = chunk();
    if (!owner) return;
    const std::size_t cameraCount = owner->cameraCount(0);
    for (std::size_t i = 0; i < cameraCount; ++i) {
        const auto from = source.cameraAt(i);
        const auto to = from ? camera(from->key()) : nullptr;
        if (to) to->copyDataFrom(*from);
    }
    const std::size_t markerCount = owner->markerCount(0);
    for (std::size_t i = 0; i < markerCount; ++i) {
        const auto from = source.markerAt(i);
        const auto to = from ? marker(from->key()) : nullptr;
        if (!to) continue;
        to->copyMetaFrom(*from);
        // Projections are set one key at a time; nothing in this loop removes those the target has
        // under other keys.
        for (const auto& [key, projection] : from->projections()) to->setProjection(key, projection);
    }
    const std::size_t scalebarCount = owner->scalebarCount(0);
    for (std::size_t i = 0; i < scalebarCount; ++i) {
        const auto from = source.scalebarAt(i);
        const auto to = from ? scalebar(from->key()) : nullptr;
        if (to) to->copyMetaFrom(*from);
    }
}

// ---- Chunk-level queries.

std::size_t Frame::chunkCameraCount(int mask) const {
    // This and the five queries after it describe the chunk's entries, not the collections held by
    // this frame.
    const auto owner = chunk();
    return owner ? owner->cameraCount(mask) : 0;
}

std::size_t Frame::chunkMarkerCount(int mask) const {
    const auto owner = chunk();
    return owner ? owner->markerCount(mask) : 0;
}

std::size_t Frame::chunkScalebarCount(int mask) const {
    const auto owner = chunk();
    return owner ? owner->scalebarCount(mask) : 0;
}

KeySet Frame::chunkCameraKeys(int mask) const {
    const auto owner = chunk();
    return owner ? owner->cameraKeys(mask) : KeySet();
}

KeySet Frame::chunkMarkerKeys(int mask) const {
    const auto owner = chunk();
    return owner ? owner->markerKeys(mask) : KeySet();
}

KeySet Frame::chunkScalebarKeys(int mask) const {
    const auto owner = chunk();
    return owner ? owner->scalebarKeys(mask) : KeySet();
}

std::size_t Frame::index() const {
    const auto owner = chunk();
    // Throws instead of returning zero like the counts above, because zero could be taken for a
    // real position.
    if (!owner) throw null_chunk();
    return owner->frameIndex(key());
}

// ---- Chunk-level objects created from a frame.

std::shared_ptr<Camera> Frame::createCamera() {
    const auto owner = chunk();
    if (!owner) return nullptr;
    // The entry is added to the chunk, and the result is this frame's own camera under the new
    // key. It relies on the chunk having added a camera for the entry to this frame by then. The
    // other create methods follow the same path.
    return camera(owner->addCamera(nullptr)->key());
}

std::shared_ptr<Marker> Frame::createMarker() {
    const auto owner = chunk();
    if (!owner) return nullptr;
    return marker(owner->addMarker(nullptr)->key());
}

std::shared_ptr<Marker> Frame::createFiducial() {
    const auto owner = chunk();
    if (!owner) return nullptr;
    return marker(owner->addFiducial()->key());
}

std::shared_ptr<Scalebar> Frame::createScalebarBetweenCameras(const std::shared_ptr<Camera>& first,
                                                              const std::shared_ptr<Camera>& second) {
    const auto owner = chunk();
    if (!owner) return nullptr;
    // The chunk is tested first, so without one the result is null even for null ends; with one, a
    // null end throws. The chunk's scalebar joins the bases, and this frame's counterpart is then
    // looked up by key.
    if (!first || !second) throw null_camera();
    return scalebar(owner->addScalebar(first->cameraBase(), second->cameraBase())->key());
}

std::shared_ptr<Scalebar> Frame::createScalebarBetweenMarkers(const std::shared_ptr<Marker>& first,
                                                              const std::shared_ptr<Marker>& second) {
    const auto owner = chunk();
    if (!owner) return nullptr;
    if (!first || !second) throw null_marker();
    return scalebar(owner->addScalebar(first->markerBase(), second->markerBase())->key());
}

std::shared_ptr<Camera> Frame::cameraForPlane(key_t key, int plane) const {
    const auto owner = chunk();
    if (!owner) return nullptr;
    const auto base = owner->camera(key);
    if (!base) return nullptr;
    // A negative plane asks for no particular one. Then, or when the entry has no sensor or
    // already lies on the wanted plane, the camera under the given key is the answer.
    if (plane < 0 || !base->hasSensor() || base->planeIndex() == plane) return camera(key);
    const auto planes = base->planes();
    // For key 5 on plane 0 and a wanted plane 2, this looks for the sibling whose planeIndex() is
    // 2 and returns this frame's camera under that sibling's key. If no sibling matches, the
    // result is null.
    for (const auto& other : planes)
        if (other->hasSensor() && other->planeIndex() == plane) return camera(other->key());
    return nullptr;
}

// ---- Assets, generic.

ObjectCollection<Asset>& Frame::assetCollection(int typeId) {
    // Creates an empty collection for a type seen for the first time, so it is meant for writers.
    // Readers use findAssetCollection(), which leaves the map unchanged. Both hand out access into
    // assets_, so the caller must hold the mutex for as long as it uses the result.
    return assets_[typeId];
}

const ObjectCollection<Asset>* Frame::findAssetCollection(int typeId) const {
    const auto found = assets_.find(typeId);
    return found == assets_.end() ? nullptr : &found->second;
}

Frame::AssetPtr Frame::assetByKeyUnloaded(int typeId, key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = findAssetCollection(typeId);
    return collection ? collection->find(key) : nullptr;
}

// The lookup releases the mutex before loading starts. The other loading getters pair with their
// unloaded versions in the same way.
Frame::AssetPtr Frame::assetByKey(int typeId, key_t key) const {
    AssetPtr result = assetByKeyUnloaded(typeId, key);
    loadAsset(result);
    return result;
}

Frame::AssetPtr Frame::assetUnloaded(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = findAssetCollection(typeId);
    return collection ? collection->active() : nullptr;
}

Frame::AssetPtr Frame::asset(int typeId) const {
    AssetPtr result = assetUnloaded(typeId);
    loadAsset(result);
    return result;
}

bool Frame::hasAssetByKey(int typeId, key_t key) const {
    return assetByKeyUnloaded(typeId, key) != nullptr;
}

// Asks for the chunk's default key, whereas asset() takes the active item of the frame's own
// collection. Nothing is loaded for the answer.
bool Frame::hasAssetOfType(int typeId) const {
    const auto owner = chunk();
    return owner && hasAssetByKey(typeId, owner->defaultAssetKey(typeId));
}

// Returns assets as they are, without loading them, although the name doesn't say so. The filter
// is applied to the copied list, outside the lock; zero keeps everything.
Frame::AssetList Frame::assetsOfType(int typeId, unsigned filter) const {
    AssetList all;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (const auto* collection = findAssetCollection(typeId)) all = collection->items();
    }
    if (filter == 0) return all;
    AssetList result;
    for (const auto& asset : all)
        if (asset->matchesFilter(filter)) result.push_back(asset);
    return result;
}

// Filters before loading, so rejected assets are not read from disk.
Frame::AssetList Frame::assets(int typeId, unsigned filter) const {
    AssetList result = assetsOfType(typeId, filter);
    for (const auto& asset : result) loadAsset(asset);
    return result;
}

KeySet Frame::assetKeys(int typeId, unsigned filter) const {
    KeySet keys;
    for (const auto& asset : assetsOfType(typeId, filter)) keys.insert(asset->key());
    return keys;
}

Frame::AssetList Frame::allAssetsUnloaded() const {
    AssetList result;
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& entry : assets_)
        result.insert(result.end(), entry.second.items().begin(), entry.second.items().end());
    return result;
}

// Loads every asset of every type, which can be slow; use allAssetsUnloaded() where the contents
// are not needed.
Frame::AssetList Frame::allAssets() const {
    AssetList result = allAssetsUnloaded();
    for (const auto& asset : result) loadAsset(asset);
    return result;
}

Frame::AssetList Frame::assetsByKeysUnloaded(int typeId, const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = findAssetCollection(typeId);
    return collection ? collection->itemsByKeys(keys) : AssetList();
}

Frame::AssetList Frame::assetsByKeys(int typeId, const KeySet& keys) const {
    AssetList result = assetsByKeysUnloaded(typeId, keys);
    for (const auto& asset : result) loadAsset(asset);
    return result;
}

// Each value joins the common bit 0x400000 with one bit of its own for the type: shapes give
// 0x400000 + 0x40000 = 0x440000. An unlisted type gets the common bit alone, so the result is
// never zero and setModified() always passes it on.
int Frame::assetChangeFlags(int typeId) {
    switch (typeId) {
        case object_type::Shapes:
            return 0x440000;
        case object_type::TiePoints:
            return 0x400800;
        case object_type::PointCloud:
            return 0x402000;
        case object_type::MeshModel:
            return 0x404000;
        case object_type::TiledModel:
            return 0x408000;
        case object_type::Elevation:
            return 0x410000;
        case object_type::Orthomosaic:
            return 0x420000;
        case object_type::Images:
            return 0x400100;
        case object_type::Masks:
            return 0x400200;
        case object_type::DepthMaps:
            return 0x401000;
        case object_type::Thumbnails:
            return 0x400400;
        case object_type::Contours:
            return 0x500000;
        case object_type::Chessboard:
            return 0x600000;
        default:
            return 0x400000;
    }
}

// The single route for adding, replacing and, with a null asset, removing.
void Frame::setAssetByKey(int typeId, key_t key, const AssetPtr& asset) {
    // An asset already attached to a frame is ignored without an error; it has to be detached or
    // copied first.
    if (asset && asset->frame()) return;
    const auto owner = chunk();
    if (!owner) return;
    bool replaced = false;
    // Assets leave after the frame's mutex is released: their destructors may reach the frame.
    AssetList dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The chunk is asked while this frame's mutex is held, so the chunk methods used in this
        // block must not take it again.
        const auto base = owner->assetBase(typeId, key);
        // A new asset needs an entry in the chunk. Removal does not, so an asset can still be
        // taken out after its entry is gone.
        if (asset && !base) throw null_asset();
        auto& collection = assetCollection(typeId);
        if (const auto old = collection.find(key)) {
            if (old == asset) return;
            const std::string oldFolder = old->folder();
            // Pushed directly, because addReleasedFolder() would lock the mutex already held here.
            if (!oldFolder.empty()) releasedFolders_.push_back(oldFolder);
            // Detaching clears the link tested at the top, so the old asset can be attached to a
            // frame again.
            old->setFrame(nullptr);
            dropped = collection.removeKeys(KeySet{key});
            replaced = true;
        } else if (!asset) {
            // Removing what isn't there changes nothing: no signal and no modified flag.
            return;
        }
        if (asset) {
            // The base and the frame are set before the insertion, so the asset is complete once
            // others can look it up.
            asset->setBase(base);
            asset->setFrame(sharedPtr());
            collection.insert(asset);
            // The frame's assets of a type follow the chunk's order of entries; an asset whose entry is
            // gone drops out here.
            const AssetList pruned = collection.retainKeys(owner->assetBaseKeysInOrder(typeId));
            dropped.insert(dropped.end(), pruned.begin(), pruned.end());
            const std::string newFolder = asset->folder();
            // Until a save commits, the new folder counts as unsaved and is deleted with the frame
            // or on a reload.
            if (!newFolder.empty()) createdFolders_.push_back(newFolder);
        }
    }
    // Handlers run with the mutex free and may call back into the frame. After a replacement they
    // already find the new asset under the key, while the old one is still kept alive by dropped.
    if (replaced) assetRemoved.emit(this, typeId, key);
    setModified(true, assetChangeFlags(typeId));
}

// Works on the chunk's default entry of the type. If there is none, a real asset gets a new entry,
// and a null one has nothing to remove.
void Frame::setAsset(int typeId, const AssetPtr& asset) {
    const auto owner = chunk();
    if (!owner) return;
    if (const auto base = owner->defaultAssetBase(typeId)) {
        setAssetByKey(typeId, base->key(), asset);
    } else if (asset) {
        const auto created = owner->addAsset(typeId, nullptr);
        setAssetByKey(typeId, created->key(), asset);
    }
}

void Frame::removeAssets(int typeId, const KeySet& keys) {
    // Each key goes the full way through setAssetByKey(), so every asset actually removed sends
    // its own signal and notification.
    for (key_t key : keys) setAssetByKey(typeId, key, nullptr);
}

// As with cameras, the keys must name every asset of the type that should stay.
void Frame::reorderAssets(int typeId, const KeyList& keys) {
    AssetList dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = assetCollection(typeId).retainKeys(keys);
    }
    setModifiedSilently(true);
}

void Frame::copyAssetsTo(const std::shared_ptr<Frame>& target, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    const AssetList all = allAssets();
    // The progress is weighted by file counts, so they are summed before copying. Assets with 1
    // and 3 files get the shares 0 to 25 and 25 to 100 percent.
    std::int64_t total = 0;
    for (const auto& asset : all) total += asset->fileCount();
    // Avoids a division by zero when no asset reports a file.
    if (total == 0) total = 1;
    std::int64_t done = 0;
    for (const auto& asset : all) {
        const std::int64_t count = asset->fileCount();
        ProgressAdaptor share(progress, 100.0 * static_cast<double>(done) / static_cast<double>(total),
                              100.0 * static_cast<double>(done + count) / static_cast<double>(total));
        asset->copy(target, asset->key(), share);
        done += count;
    }
}
