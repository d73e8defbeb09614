/*
 * Keeps a chunk's assets and asset groups in two maps, from a type id to a keyed collection, and
 * offers lookup, creation, default selection and removal over them. Readers take the chunk's
 * mutex, find the collection for the type and return shared pointers, keys or lists, so callers
 * work on a snapshot once the lock is gone. Adding without a key first reserves a free one under
 * the lock, then passes to the keyed variant, which builds and inserts the object. Modified flags
 * are raised after the lock is released. The typed helpers forward to these general methods with a
 * fixed type id.
 */
#include <mutex>

#include "core/exceptions.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"

namespace {

// Entries of these types come and go with their frames' bookkeeping and are not worth an announcement.
bool isSilentType(int typeId) {
    // Consulted when an asset is added: for these five types addAssetWithKey skips setModified.
    // Removal does not ask, so dropping masks still raises the flag.
    return typeId == object_type::Shapes || typeId == object_type::TiePoints || typeId == object_type::Masks ||
           typeId == object_type::Thumbnails || typeId == object_type::Chessboard;
}

}  // namespace

// Takes no lock itself: callers hold the chunk mutex for the call and for as long as they use the
// pointer. It uses find rather than operator[], so asking about a type with no collection gives
// null and does not create an empty one.
ObjectCollection<AssetBase>* Chunk::assetCollection(int typeId) {
    const auto found = assetBases_.find(typeId);
    return found == assetBases_.end() ? nullptr : &found->second;
}

// The const readers turn a null from here into a neutral answer: a null pointer, kNoKey, 0 or an
// empty list.
const ObjectCollection<AssetBase>* Chunk::assetCollection(int typeId) const {
    const auto found = assetBases_.find(typeId);
    return found == assetBases_.end() ? nullptr : &found->second;
}

// Follows the same locking and null rules for the group map. The two maps fill independently, so a
// type can have assets and still give null here.
ObjectCollection<AssetGroup>* Chunk::groupCollection(int typeId) {
    const auto found = assetGroups_.find(typeId);
    return found == assetGroups_.end() ? nullptr : &found->second;
}

const ObjectCollection<AssetGroup>* Chunk::groupCollection(int typeId) const {
    const auto found = assetGroups_.find(typeId);
    return found == assetGroups_.end() ? nullptr : &found->second;
}

// ---- Entries.

std::shared_ptr<AssetBase> Chunk::assetBase(int typeId, key_t key) const {
    // The lock covers the lookup only. The returned shared pointer keeps the asset alive even if
    // another thread removes it from the chunk right afterwards.
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = assetCollection(typeId);
    return collection ? collection->find(key) : nullptr;
}

std::shared_ptr<AssetBase> Chunk::defaultAssetBase(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = assetCollection(typeId);
    return collection ? collection->active() : nullptr;
}

Object::key_t Chunk::defaultAssetKey(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = assetCollection(typeId);
    return collection ? collection->activeKey() : kNoKey;
}

// Reads the counter without reserving anything, so two callers can see the same number. addAsset
// reads and reserves in one locked step instead. A type with no collection gives 0.
std::uint32_t Chunk::nextAssetKey(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = assetCollection(typeId);
    return collection ? collection->nextKey() : 0;
}

// Copies the list under the lock and filters it afterwards, so matchesFilter runs without the
// mutex held. The filtered result keeps the order of the collection.
std::vector<std::shared_ptr<AssetBase>> Chunk::assetBases(int typeId, unsigned mask) const {
    std::vector<std::shared_ptr<AssetBase>> all;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (const auto* collection = assetCollection(typeId)) all = collection->items();
    }
    // A mask of 0 means no filter, and the snapshot is returned as it stands.
    if (mask == 0) return all;
    std::vector<std::shared_ptr<AssetBase>> result;
    for (const auto& base : all)
        if (base->matchesFilter(mask)) result.push_back(base);
    return result;
}

// Builds the whole filtered list just to measure it, so the cost grows with the number of assets
// of the type.
std::size_t Chunk::assetBaseCount(int typeId, unsigned mask) const {
    return assetBases(typeId, mask).size();
}

std::size_t Chunk::selectedAssetBaseCount(int typeId) const {
    return assetBases(typeId, asset_filter::Selected).size();
}

KeySet Chunk::assetBaseKeys(int typeId, unsigned mask) const {
    KeySet keys;
    for (const auto& base : assetBases(typeId, mask)) keys.insert(base->key());
    return keys;
}

// Keeps the collection's own order, which the set returned by assetBaseKeys does not promise.
KeyList Chunk::assetBaseKeysInOrder(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = assetCollection(typeId);
    return collection ? collection->keysInOrder() : KeyList();
}

KeySet Chunk::assetBaseKeysOfComponent(int typeId, const std::shared_ptr<Component>& component) const {
    if (!component) throw null_component();
    KeySet keys;
    // Components are matched by key, not by pointer, and assets without a component are passed
    // over. For component 2, assets 5 and 8 that belong to it and asset 6 that has none give the
    // set {5, 8}.
    for (const auto& base : assetBases(typeId, 0))
        if (const auto own = base->component())
            if (own->key() == component->key()) keys.insert(base->key());
    return keys;
}

std::vector<std::shared_ptr<AssetBase>> Chunk::allAssetBases() const {
    std::vector<std::shared_ptr<AssetBase>> result;
    std::lock_guard<std::mutex> lock(mutex());
    // Walks the map type by type, so assets of one type stay together. Each type has its own key
    // counter, so a key alone does not identify an entry of this list; the type is needed as well.
    for (const auto& entry : assetBases_)
        result.insert(result.end(), entry.second.items().begin(), entry.second.items().end());
    return result;
}

std::vector<std::shared_ptr<AssetBase>> Chunk::assetsByKeys(int typeId, const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = assetCollection(typeId);
    return collection ? collection->itemsByKeys(keys) : std::vector<std::shared_ptr<AssetBase>>();
}

std::shared_ptr<AssetBase> Chunk::pointCloudBase(key_t key) const {
    return assetBase(object_type::PointCloud, key);
}

bool Chunk::hasEnabledLaserScans() const {
    // Both flags go into one mask and one snapshot, so the two conditions are tested on the same
    // list.
    return !assetBases(object_type::PointCloud, asset_filter::Enabled | asset_filter::LaserScan).empty();
}

// ---- Groups.

std::shared_ptr<AssetGroup> Chunk::assetGroup(int typeId, key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->find(key) : nullptr;
}

std::shared_ptr<AssetGroup> Chunk::defaultAssetGroup(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->active() : nullptr;
}

Object::key_t Chunk::defaultAssetGroupKey(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->activeKey() : kNoKey;
}

std::uint32_t Chunk::nextAssetGroupKey(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->nextKey() : 0;
}

// Groups have no filter mask, so the size is read straight from the collection without copying a
// list.
std::size_t Chunk::assetGroupCount(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->size() : 0;
}

// Returns a copy, which lets assetGroupKeys and selectedAssetGroupKeys call methods of the groups
// after the mutex is free.
std::vector<std::shared_ptr<AssetGroup>> Chunk::assetGroups(int typeId) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->items() : std::vector<std::shared_ptr<AssetGroup>>();
}

KeySet Chunk::assetGroupKeys(int typeId) const {
    KeySet keys;
    for (const auto& group : assetGroups(typeId)) keys.insert(group->key());
    return keys;
}

KeySet Chunk::selectedAssetGroupKeys(int typeId) const {
    KeySet keys;
    for (const auto& group : assetGroups(typeId))
        if (group->selected()) keys.insert(group->key());
    return keys;
}

std::vector<std::shared_ptr<AssetGroup>> Chunk::allAssetGroups() const {
    std::vector<std::shared_ptr<AssetGroup>> result;
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& entry : assetGroups_)
        result.insert(result.end(), entry.second.items().begin(), entry.second.items().end());
    return result;
}

std::vector<std::shared_ptr<AssetGroup>> Chunk::assetGroupsByKeys(int typeId, const KeySet& keys) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto* collection = groupCollection(typeId);
    return collection ? collection->itemsByKeys(keys) : std::vector<std::shared_ptr<AssetGroup>>();
}

// ---- Creation.

std::shared_ptr<AssetBase> Chunk::addAssetWithKey(int typeId, key_t key, const std::shared_ptr<AssetBase>& source) {
    auto base = std::make_shared<AssetBase>(strongSelf(), key, typeId);
    // Contents are copied before the insert, so another thread that looks up the key cannot find a
    // half-filled asset. With a null source the asset stays as constructed.
    if (source) base->copyFrom(*source);
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The operator[] creates the collection when this is the first asset of its type.
        assetBases_[typeId].insert(base);
    }
    // Runs after the locked block on purpose: the mutex is a plain std::mutex, so code reached
    // from setModified that locked it again on this thread would hang.
    if (!isSilentType(typeId)) setModified(true, chunk_flags::Assets);
    return base;
}

std::shared_ptr<AssetBase> Chunk::addAsset(int typeId, const std::shared_ptr<AssetBase>& source) {
    key_t key;
    {
        // Chosen and reserved under one lock, so that two threads never pick the same key.
        std::lock_guard<std::mutex> lock(mutex());
        auto& collection = assetBases_[typeId];
        // With the counter at 5, the new asset gets key 5 and the counter moves to 6 before the
        // lock ends, so a second thread arriving then gets 6.
        key = static_cast<key_t>(collection.nextKey());
        collection.setNextKey(std::max<std::uint32_t>(collection.nextKey(), static_cast<std::uint32_t>(key) + 1u));
    }
    // The lock must have ended here because addAssetWithKey takes it again. If building the asset
    // throws, the reserved key stays used and leaves a gap in the numbering.
    return addAssetWithKey(typeId, key, source);
}

// The typed creators come in pairs. This form lets addAsset choose the key; both forms pass a null
// source, so the asset starts without copied content.
std::shared_ptr<AssetBase> Chunk::addPointCloud() {
    return addAsset(object_type::PointCloud, nullptr);
}
// The caller chooses the key, so the reservation step in addAsset is skipped.
std::shared_ptr<AssetBase> Chunk::addPointCloudWithKey(key_t key) {
    return addAssetWithKey(object_type::PointCloud, key, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addModel() {
    return addAsset(object_type::MeshModel, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addModelWithKey(key_t key) {
    return addAssetWithKey(object_type::MeshModel, key, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addTiledModel() {
    return addAsset(object_type::TiledModel, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addTiledModelWithKey(key_t key) {
    return addAssetWithKey(object_type::TiledModel, key, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addElevation() {
    return addAsset(object_type::Elevation, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addElevationWithKey(key_t key) {
    return addAssetWithKey(object_type::Elevation, key, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addOrthomosaic() {
    return addAsset(object_type::Orthomosaic, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addOrthomosaicWithKey(key_t key) {
    return addAssetWithKey(object_type::Orthomosaic, key, nullptr);
}
// Masks are one of the silent types, so creating them through either form raises no modified flag
// here.
std::shared_ptr<AssetBase> Chunk::addMasks() {
    return addAsset(object_type::Masks, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addMasksWithKey(key_t key) {
    return addAssetWithKey(object_type::Masks, key, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addDepthMaps() {
    return addAsset(object_type::DepthMaps, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addDepthMapsWithKey(key_t key) {
    return addAssetWithKey(object_type::DepthMaps, key, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addTrajectory() {
    return addAsset(object_type::Trajectory, nullptr);
}
std::shared_ptr<AssetBase> Chunk::addTrajectoryWithKey(key_t key) {
    return addAssetWithKey(object_type::Trajectory, key, nullptr);
}

std::shared_ptr<AssetGroup> Chunk::addAssetGroupWithKey(int typeId, key_t key,
                                                        const std::shared_ptr<AssetGroup>& source) {
    auto group = std::make_shared<AssetGroup>(strongSelf(), key, typeId);
    if (source) group->copyFrom(*source);
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto& collection = assetGroups_[typeId];
        // Read before the insert, because inserting may change the active key and the earlier
        // value could not be recovered afterwards.
        const key_t remembered = collection.activeKey();
        collection.insert(group);
        // A point cloud group never becomes the default by being added.
        if (typeId == object_type::PointCloud) collection.setActiveKey(remembered);
    }
    // Groups have no silent types, so the flag is raised whatever the type id is.
    setModified(true, chunk_flags::AssetGroups);
    return group;
}

std::shared_ptr<AssetGroup> Chunk::addAssetGroup(int typeId, const std::shared_ptr<AssetGroup>& source) {
    key_t key;
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto& collection = assetGroups_[typeId];
        key = static_cast<key_t>(collection.nextKey());
        collection.setNextKey(std::max<std::uint32_t>(collection.nextKey(), static_cast<std::uint32_t>(key) + 1u));
    }
    auto group = addAssetGroupWithKey(typeId, key, source);
    // A group copied from a source keeps what copyFrom gave it. The default label comes last
    // because defaultGroupLabel works from the finished group.
    if (!source) group->setLabel(defaultGroupLabel(*group));
    return group;
}

// ---- Counters and defaults.

void Chunk::setNextAssetKey(int typeId, std::uint32_t key) {
    std::lock_guard<std::mutex> lock(mutex());
    // Creates the collection if needed, so the counter can be set before the first asset of the
    // type exists. No modified flag is raised.
    assetBases_[typeId].setNextKey(key);
}

void Chunk::setNextAssetGroupKey(int typeId, std::uint32_t key) {
    std::lock_guard<std::mutex> lock(mutex());
    assetGroups_[typeId].setNextKey(key);
}

void Chunk::setDefaultAssetKey(int typeId, key_t key) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The key is stored as given, without checking here that an asset carries it, so a default
        // can be set before its asset is added.
        auto& collection = assetBases_[typeId];
        // Setting the same key again leaves early and raises no modified flag.
        if (collection.activeKey() == key) return;
        collection.setActiveKey(key);
    }
    setModified(true, chunk_flags::Assets);
}

void Chunk::setDefaultAssetGroupKey(int typeId, key_t key) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto& collection = assetGroups_[typeId];
        if (collection.activeKey() == key) return;
        collection.setActiveKey(key);
    }
    // Reported under the flag for groups, while setDefaultAssetKey reports under the one for
    // assets.
    setModified(true, chunk_flags::AssetGroups);
}

// Unlike adding masks, changing the default masks does raise the modified flag.
void Chunk::setDefaultMasks(key_t key) {
    setDefaultAssetKey(object_type::Masks, key);
}
void Chunk::setDefaultDepthMaps(key_t key) {
    setDefaultAssetKey(object_type::DepthMaps, key);
}
void Chunk::setDefaultPointCloud(key_t key) {
    setDefaultAssetKey(object_type::PointCloud, key);
}
void Chunk::setDefaultModel(key_t key) {
    setDefaultAssetKey(object_type::MeshModel, key);
}
void Chunk::setDefaultTiledModel(key_t key) {
    setDefaultAssetKey(object_type::TiledModel, key);
}
void Chunk::setDefaultElevation(key_t key) {
    setDefaultAssetKey(object_type::Elevation, key);
}
void Chunk::setDefaultOrthomosaic(key_t key) {
    setDefaultAssetKey(object_type::Orthomosaic, key);
}
void Chunk::setDefaultTrajectory(key_t key) {
    setDefaultAssetKey(object_type::Trajectory, key);
}

// ---- Removal.

void Chunk::removeAssets(int typeId, const KeySet& keys) {
    // Point clouds link to their trajectory, so links to trajectories about to go are cleared
    // first. Removing {3} resets a cloud linked to 3 and leaves one linked to 4 as it is.
    if (typeId == object_type::Trajectory) {
        for (const auto& cloud : assetBases(object_type::PointCloud, 0))
            if (const auto trajectory = cloud->trajectoryBase())
                if (keys.count(trajectory->key())) cloud->setTrajectoryBase(nullptr);
    }
    // The active scan key is stored apart from the collection, so dropping the cloud would not
    // clear it. Without this reset it would go on naming an asset that no longer exists.
    if (typeId == object_type::PointCloud && keys.count(activeLaserScanKey_.load())) {
        activeLaserScanKey_.store(kNoKey);
        setModified(true, chunk_flags::Assets);
    }
    // Frames are handled before the lock is taken, and also when the chunk has no collection of
    // this type, since the early return comes later.
    for (const auto& frame : frames()) frame->removeAssets(typeId, keys);
    // Declared outside the locked block so that the references it holds are released at the end of
    // the method, after the mutex is free. Destructors that run then cannot stall or deadlock on
    // it.
    ObjectCollection<AssetBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto* collection = assetCollection(typeId);
        if (!collection) return;
        dropped = collection->removeKeys(keys);
    }
    // Reached whenever the type has a collection, even if none of the keys matched.
    setModified(true, chunk_flags::Assets);
}

void Chunk::removeAssetGroups(int typeId, const KeySet& groupKeys) {
    // Membership is read from the link each asset holds to its group, so the members are gathered
    // while the groups still exist.
    KeySet members;
    for (const auto& base : assetBases(typeId, 0))
        if (const auto group = base->group())
            if (groupKeys.count(group->key())) members.insert(base->key());
    // Going through removeAssets brings its cleanup of frames, trajectory links and the active
    // scan. An empty set is skipped so that removing empty groups does not raise the flag for
    // assets.
    if (!members.empty()) removeAssets(typeId, members);
    // The active scan group has its own stored key, which must be reset for the same reason as the
    // active scan key.
    if (typeId == object_type::PointCloud && groupKeys.count(activeLaserScanGroupKey_.load())) {
        activeLaserScanGroupKey_.store(kNoKey);
        setModified(true, chunk_flags::Assets);
    }
    // Outlives the lock, as in removeAssets, so groups are not destroyed while the mutex is held.
    ObjectCollection<AssetGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto* collection = groupCollection(typeId);
        if (!collection) return;
        dropped = collection->removeKeys(groupKeys);
    }
    setModified(true, chunk_flags::AssetGroups);
}

void Chunk::removeAllModels() {
    // Models go first so that those without a group are included; removing the groups alone would
    // leave them behind.
    removeAssets(object_type::MeshModel, assetBaseKeys(object_type::MeshModel, 0));
    removeAssetGroups(object_type::MeshModel, assetGroupKeys(object_type::MeshModel));
}

void Chunk::removeMasks(const KeySet& keys) {
    removeAssets(object_type::Masks, keys);
}
void Chunk::removeAllMasks() {
    // The keys are a snapshot, so masks that another thread adds after it was taken are kept.
    removeMasks(assetBaseKeys(object_type::Masks, 0));
}
void Chunk::removeDepthMaps(const KeySet& keys) {
    removeAssets(object_type::DepthMaps, keys);
}
void Chunk::removeAllDepthMaps() {
    removeDepthMaps(assetBaseKeys(object_type::DepthMaps, 0));
}
void Chunk::removeDepthMapsKey(key_t key) {
    // A single key is wrapped in a set so that it takes the same cleanup path as a bulk removal.
    removeDepthMaps(KeySet{key});
}
void Chunk::removeModels(const KeySet& keys) {
    removeAssets(object_type::MeshModel, keys);
}
void Chunk::removeModel(key_t key) {
    removeModels(KeySet{key});
}
void Chunk::removeTiledModels(const KeySet& keys) {
    removeAssets(object_type::TiledModel, keys);
}
void Chunk::removeAllTiledModels() {
    removeTiledModels(assetBaseKeys(object_type::TiledModel, 0));
}
void Chunk::removeTiledModel(key_t key) {
    removeTiledModels(KeySet{key});
}
void Chunk::removeElevations(const KeySet& keys) {
    removeAssets(object_type::Elevation, keys);
}
void Chunk::removeAllElevations() {
    removeElevations(assetBaseKeys(object_type::Elevation, 0));
}
void Chunk::removeElevation(key_t key) {
    removeElevations(KeySet{key});
}
void Chunk::removeOrthomosaics(const KeySet& keys) {
    removeAssets(object_type::Orthomosaic, keys);
}
void Chunk::removeAllOrthomosaics() {
    removeOrthomosaics(assetBaseKeys(object_type::Orthomosaic, 0));
}
void Chunk::removeOrthomosaic(key_t key) {
    removeOrthomosaics(KeySet{key});
}
void Chunk::removeTrajectories(const KeySet& keys) {
    // Takes the trajectory branch of removeAssets, which unlinks the point clouds that used these
    // keys.
    removeAssets(object_type::Trajectory, keys);
}
