/*
 * Keeps what a chunk knows of one asset: placement, reference pose, antenna, colour, region,
 * blocks and its links to component, trajectory and group. Plain values are guarded by
 * valueMutex_, the links by the object's mutex(). Setters that announce a change call
 * setModified() after releasing the lock. Coordinates are resolved in a set order: the entry's own
 * CRS comes first, then a fixed group, then the chunk.
 */
#include "document/asset_base.h"

#include <atomic>
#include <mutex>

#include "core/variant.h"
#include "document/asset.h"
#include "document/asset_group.h"
#include "document/chunk.h"
#include "document/component.h"

namespace {

// Shared by all entries; atomic, so that a default can change while other threads read colours.
std::atomic<std::uint32_t> cloudAndModelColor{0xffb08080u};
std::atomic<std::uint32_t> trajectoryColor{0xffa56e3au};

matrix4x4<double> chunkMatrix(const Chunk& chunk) {
    return chunk.transform().matrix();
}

}  // namespace

AssetBase::AssetBase(const std::weak_ptr<Chunk>& chunk, key_t key, int typeId)
    : ChunkObject(object_type::AssetBase, key, chunk), typeId_(typeId) {}

AssetBase::~AssetBase() = default;

matrix4x4<double> AssetBase::transform() const {
    return placement_.transform();
}

bool AssetBase::hasTransform() const {
    return placement_.hasTransform();
}

void AssetBase::setTransform(const matrix4x4<double>& matrix) {
    placement_.setTransform(matrix);
    setModified(true, asset_base_flags::Transform);
}

void AssetBase::resetTransform() {
    // The component link goes first, then the transform; each step announces its own change.
    setComponent(nullptr);
    clearAligned();
}

void AssetBase::clearAligned() {
    // Announced only when clearTransform() answers true.
    if (placement_.clearTransform()) setModified(true, asset_base_flags::Transform);
}

void AssetBase::resetAlignment() {
    setComponent(nullptr);
    clearAligned();
}

CoordinateSystem AssetBase::crs() const {
    return placement_.crs();
}

CoordinateSystem AssetBase::globalCrs() const {
    return placement_.globalCrs();
}

void AssetBase::setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs) {
    placement_.setCrs(crs, globalCrs);
    setModified(true, asset_base_flags::Transform);
}

// `out` may be null and is written only when the answer is true. A group that is not fixed counts
// as no group, so it has no influence on the coordinates.
bool AssetBase::hasFixedGroup(std::shared_ptr<AssetGroup>* out) const {
    const std::shared_ptr<AssetGroup> own = group();
    if (!own || !own->isFixed()) return false;
    if (out) *out = own;
    return true;
}

CoordinateSystem AssetBase::effectiveGlobalCrs() const {
    const CoordinateSystem own = globalCrs();
    if (own.isValid()) return own;
    std::shared_ptr<AssetGroup> fixed;
    // A fixed group answers for its members, so the chunk's world CRS is not consulted here.
    if (hasFixedGroup(&fixed)) return fixed->effectiveGlobalCrs();
    if (const std::shared_ptr<Chunk> owner = chunk()) return owner->worldCrs();
    return CoordinateSystem();
}

CoordinateSystem AssetBase::referencePoseCrs() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return referencePoseCrs_;
}

CoordinateSystem AssetBase::referencePoseGlobalCrs() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return referencePoseGlobalCrs_;
}

matrix4x4<double> AssetBase::referencePoseTransform() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return referencePoseTransform_;
}

bool AssetBase::hasReferencePoseCrs() const {
    return referencePoseCrs().isValid();
}

void AssetBase::setReferencePoseCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs) {
    // Without a valid global CRS the geocentric one of `crs` is stored, so the pair is set
    // together under one lock. It is worked out before locking to keep the locked part short.
    const CoordinateSystem world = globalCrs.isValid() ? globalCrs : crs.geocentricCrs();
    std::lock_guard<std::mutex> lock(valueMutex_);
    referencePoseCrs_ = crs;
    referencePoseGlobalCrs_ = world;
}

void AssetBase::setReferencePoseTransform(const matrix4x4<double>& matrix) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    referencePoseTransform_ = matrix;
}

Antenna AssetBase::antenna() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return antenna_;
}

void AssetBase::setAntenna(const Antenna& antenna) {
    {
        // The inner scope frees the mutex before setModified(). It is not recursive, so code
        // reached from there could not call antenna() while it was held.
        std::lock_guard<std::mutex> lock(valueMutex_);
        antenna_ = antenna;
    }
    setModified(true, asset_base_flags::Antenna);
}

std::uint32_t AssetBase::defaultColor(int typeId) {
    if (typeId == object_type::PointCloud || typeId == object_type::MeshModel) return cloudAndModelColor.load();
    if (typeId == object_type::Trajectory) return trajectoryColor.load();
    // Types without a default colour answer 0, and setDefaultColor() ignores them.
    return 0;
}

void AssetBase::setDefaultColor(int typeId, std::uint32_t color) {
    // Point clouds and models share one value, so setting either changes both.
    if (typeId == object_type::PointCloud || typeId == object_type::MeshModel)
        cloudAndModelColor.store(color);
    else if (typeId == object_type::Trajectory)
        trajectoryColor.store(color);
}

std::uint32_t AssetBase::color() const {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (hasColor_) return color_;
    }
    // The default is looked up on each call, so an entry without its own colour follows later
    // changes of the default.
    return defaultColor(typeId_);
}

bool AssetBase::hasColor() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return hasColor_;
}

void AssetBase::setColor(std::uint32_t color) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        color_ = color;
        hasColor_ = true;
    }
    setModified(true, asset_base_flags::Color);
}

void AssetBase::resetColor() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!hasColor_) return;
        // color_ keeps its old value; hasColor_ alone decides whether it counts.
        hasColor_ = false;
    }
    setModified(true, asset_base_flags::Color);
}

oriented_bbox3<double> AssetBase::region() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return region_;
}

// Stored without setModified(), as are the block index and block nodes; a caller that needs the
// change announced must do so itself.
void AssetBase::setRegion(const oriented_bbox3<double>& region) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    region_ = region;
}

std::vector<std::int32_t> AssetBase::blockIndex() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return blockIndex_;
}

void AssetBase::setBlockIndex(const std::vector<std::int32_t>& index) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    blockIndex_ = index;
}

std::vector<std::int32_t> AssetBase::blockNodes() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return blockNodes_;
}

void AssetBase::setBlockNodes(const std::vector<std::int32_t>& nodes) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    blockNodes_ = nodes;
}

std::shared_ptr<Component> AssetBase::component() const {
    std::lock_guard<std::mutex> lock(mutex());
    return component_;
}

void AssetBase::setComponent(const std::shared_ptr<Component>& component) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Setting the same component again is not a change and announces nothing.
        if (component_ == component) return;
        component_ = component;
    }
    setModified(true, asset_base_flags::Component);
}

std::shared_ptr<AssetBase> AssetBase::trajectoryBase() const {
    std::lock_guard<std::mutex> lock(mutex());
    return trajectoryBase_;
}

void AssetBase::setTrajectoryBase(const std::shared_ptr<AssetBase>& trajectory) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (trajectoryBase_ == trajectory) return;
        trajectoryBase_ = trajectory;
    }
    setModified(true, asset_base_flags::Trajectory);
}

std::shared_ptr<AssetGroup> AssetBase::group() const {
    std::lock_guard<std::mutex> lock(mutex());
    return group_;
}

void AssetBase::setGroup(const std::shared_ptr<AssetGroup>& group) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // There is no test for an equal group here, so setting the same one again still announces
        // a change.
        group_ = group;
    }
    setModified(true, asset_base_flags::Group);
}

bool AssetBase::isLaserScan() const {
    return isTrueString(meta().value("is_laser_scan"));
}

// Turning the mark off removes the key instead of writing "false".
void AssetBase::setLaserScan(bool laserScan) {
    if (laserScan)
        setMetaValue("is_laser_scan", "true");
    else
        removeMetaValue("is_laser_scan");
    // The change is announced under the Group flag, so whoever reacts to laser scan changes has to
    // watch that one.
    setModified(true, asset_base_flags::Group);
}

// The key has three states: true, false and missing, and only the missing one gives the caller's
// default. After setScannerAtOrigin(false), isScannerAtOrigin(true) answers false; after
// clearScannerAtOrigin() it answers true.
bool AssetBase::isScannerAtOrigin(bool defaultValue) const {
    const MetaData data = meta();
    if (!data.contains("is_scanner_at_origin")) return defaultValue;
    return isTrueString(data.value("is_scanner_at_origin"));
}

void AssetBase::setScannerAtOrigin(bool atOrigin) {
    setMetaValue("is_scanner_at_origin", atOrigin ? "true" : "false");
}

void AssetBase::clearScannerAtOrigin() {
    removeMetaValue("is_scanner_at_origin");
}

bool AssetBase::hasScannerAtOrigin() const {
    return meta().contains("is_scanner_at_origin");
}

bool AssetBase::isDefault() const {
    const std::shared_ptr<Chunk> owner = chunk();
    // The chunk holds one default key per asset type; an entry whose chunk is gone is not a
    // default.
    return owner && owner->defaultAssetKey(typeId_) == key();
}

matrix4x4<double> AssetBase::groupTransform() const {
    std::shared_ptr<AssetGroup> fixed;
    return hasFixedGroup(&fixed) ? fixed->transform() : matrix4x4<double>::identity();
}

bool AssetBase::groupHasCompatibleReference() const {
    std::shared_ptr<AssetGroup> fixed;
    // Without a fixed group nothing can conflict, so the answer is true.
    return !hasFixedGroup(&fixed) || fixed->hasCompatibleReference();
}

void AssetBase::resetEffectiveTransform() {
    std::shared_ptr<AssetGroup> fixed;
    // In a fixed group it is the group's transform that is reset, which moves its other members
    // too; the entry's own transform stays.
    if (hasFixedGroup(&fixed))
        fixed->resetTransform();
    else
        resetTransform();
}

matrix4x4<double> AssetBase::toWorld() const {
    const matrix4x4<double> t = transform();
    // With its own CRS the entry's transform already leads to world coordinates, so neither group
    // nor chunk is applied.
    if (crs().isValid()) return t;
    std::shared_ptr<AssetGroup> fixed;
    // The entry's transform is applied first, then the group's. With shifts of 1 and 10 along x,
    // the entry's origin lands at x = 11.
    if (hasFixedGroup(&fixed)) return multiply(fixed->toWorld(), t);
    if (const std::shared_ptr<Chunk> owner = chunk()) return multiply(chunkMatrix(*owner), t);
    return t;
}

matrix4x4<double> AssetBase::toChunk() const {
    const matrix4x4<double> t = transform();
    const std::shared_ptr<Chunk> owner = chunk();
    // A transform with its own CRS ends in world coordinates and must be brought back into the
    // chunk. In the cases below it is already relative to the chunk or the group, so unlike
    // toWorld() the chunk's matrix is not applied.
    if (crs().isValid()) return owner ? worldToChunk(*owner, effectiveGlobalCrs(), t) : t;
    std::shared_ptr<AssetGroup> fixed;
    if (hasFixedGroup(&fixed)) return multiply(fixed->toChunk(), t);
    return t;
}

matrix4x4<double> AssetBase::poseMatrix(const Asset& asset) {
    const std::shared_ptr<AssetBase> entry = asset.assetBase();
    // An asset without an entry is taken to lie in chunk coordinates already.
    return entry ? entry->toChunk() : matrix4x4<double>::identity();
}

bool AssetBase::isGeoreferenced() const {
    if (!hasTransform()) return false;
    if (crs().isValid()) return true;
    std::shared_ptr<AssetGroup> fixed;
    if (hasFixedGroup(&fixed)) return fixed->isGeoreferenced();
    // Without an own CRS or a fixed group, the entry is only as georeferenced as its chunk.
    if (const std::shared_ptr<Chunk> owner = chunk()) return owner->hasTransform();
    return false;
}

bool AssetBase::hasCompatibleReference(bool skipComponent) const {
    if (!hasTransform()) return false;
    if (!groupHasCompatibleReference()) return false;
    if (!skipComponent) {
        const std::shared_ptr<Component> own = component();
        // An entry without a component passes; only an inactive one rejects it.
        if (own && !own->isActive()) return false;
    }
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return false;
    const CoordinateSystem own = crs();
    // Only an own CRS can clash with the chunk's datum; without one the entry follows the chunk.
    if (own.isValid()) return CoordinateSystem::datumsCompatible(own, owner->crs());
    return true;
}

bool AssetBase::isAligned(bool anyComponent) const {
    if (!hasTransform()) return false;
    std::shared_ptr<AssetGroup> fixed;
    if (hasFixedGroup(&fixed) && !fixed->hasCompatibleReference()) return false;
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return false;
    if (!anyComponent) {
        const std::shared_ptr<Component> own = component();
        // Compares with the chunk's active component key, where hasCompatibleReference() asks the
        // component itself.
        if (own && own->key() != owner->activeComponentKey()) return false;
    }
    const CoordinateSystem own = crs();
    if (own.isValid()) return CoordinateSystem::datumsCompatible(own, owner->crs());
    return true;
}

bool AssetBase::matchesFilter(unsigned mask) const {
    // Each requested bit is a further condition, and a mask of 0 matches every entry. LaserScan
    // and NotLaserScan together (0x18) match nothing. Active and HasSelection are not looked at
    // here, since Asset::matchesFilter() tests them on the asset.
    if ((mask & asset_filter::Enabled) && !enabled()) return false;
    if ((mask & asset_filter::Selected) && !selected()) return false;
    if ((mask & asset_filter::Default) && !isDefault()) return false;
    if ((mask & asset_filter::LaserScan) && !isLaserScan()) return false;
    if ((mask & asset_filter::NotLaserScan) && isLaserScan()) return false;
    if ((mask & asset_filter::CompatibleReference) && !hasCompatibleReference(false)) return false;
    if ((mask & asset_filter::Grouped) && !group()) return false;
    return true;
}

void AssetBase::copyFrom(const AssetBase& other) {
    ChunkObject::copyFrom(other);
    placement_.copyFrom(other.placement_);
    // Both mutexes are taken in one deadlock-free step, so two entries may copy from each other at
    // the same time. `other` must be a different entry, as the same mutex cannot be locked twice.
    // The component, trajectory and group links are not among the values copied below.
    std::scoped_lock lock(valueMutex_, other.valueMutex_);
    antenna_ = other.antenna_;
    referencePoseCrs_ = other.referencePoseCrs_;
    referencePoseGlobalCrs_ = other.referencePoseGlobalCrs_;
    referencePoseTransform_ = other.referencePoseTransform_;
    color_ = other.color_;
    hasColor_ = other.hasColor_;
    region_ = other.region_;
    blockIndex_ = other.blockIndex_;
    blockNodes_ = other.blockNodes_;
}
