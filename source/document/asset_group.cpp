/*
 * Places a group of assets in the chunk or in the world and keeps its laser scan and fixed marks.
 * The transform and coordinate systems live in a Placement, while the two marks are metadata
 * strings and so travel with the metadata. What the transform means depends on the group's own
 * system: with a valid one it leads to world coordinates, without one to the chunk's internal
 * coordinates, and toWorld, toChunk and the reference checks all branch on this. Changes made
 * through the placement setters are announced with 0x100.
 */
#include "document/asset_group.h"

#include <mutex>

#include "core/variant.h"
#include "document/chunk.h"

AssetGroup::AssetGroup(const std::weak_ptr<Chunk>& chunk, key_t key, int typeId)
    : Group(object_type::AssetGroup, key, chunk), typeId_(typeId) {}

AssetGroup::~AssetGroup() = default;

bool AssetGroup::hasTransform() const {
    return placement_.hasTransform();
}

matrix4x4<double> AssetGroup::transform() const {
    return placement_.transform();
}

void AssetGroup::setTransform(const matrix4x4<double>& matrix) {
    placement_.setTransform(matrix);
    setModified(true, 0x100);
}

void AssetGroup::resetTransform() {
    // Announces only when a transform was really cleared, whereas setTransform and setCrs announce
    // on each call, even for an equal value.
    if (placement_.clearTransform()) setModified(true, 0x100);
}

void AssetGroup::clearAligned() {
    resetTransform();
}

CoordinateSystem AssetGroup::crs() const {
    return placement_.crs();
}

CoordinateSystem AssetGroup::globalCrs() const {
    return placement_.globalCrs();
}

void AssetGroup::setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs) {
    placement_.setCrs(crs, globalCrs);
    setModified(true, 0x100);
}

CoordinateSystem AssetGroup::effectiveGlobalCrs() const {
    const CoordinateSystem own = globalCrs();
    if (own.isValid()) return own;
    if (const std::shared_ptr<Chunk> owner = chunk()) return owner->worldCrs();
    return CoordinateSystem();
}

CoordinateSystem AssetGroup::referenceCrs() const {
    const CoordinateSystem own = crs();
    if (own.isValid()) return own;
    if (const std::shared_ptr<Chunk> owner = chunk()) return owner->crs();
    return CoordinateSystem();
}

bool AssetGroup::isLaserScan() const {
    return isTrueString(meta().value("is_laser_scan"));
}

void AssetGroup::setLaserScan(bool laserScan) {
    if (laserScan)
        setMetaValue("is_laser_scan", "true");
    else
        removeMetaValue("is_laser_scan");
}

bool AssetGroup::isFixed() const {
    return isTrueString(meta().value("is_transformation_pivot"));
}

void AssetGroup::setFixed(bool fixed) {
    if (fixed)
        setMetaValue("is_transformation_pivot", "true");
    else
        removeMetaValue("is_transformation_pivot");
}

// The set bits add up: mask 3 passes only a group that is both enabled and selected, and mask 0
// passes every group.
bool AssetGroup::matchesFilter(unsigned mask) const {
    if ((mask & 1) && !enabled()) return false;
    if ((mask & 2) && !selected()) return false;
    return true;
}

matrix4x4<double> AssetGroup::toWorld() const {
    const matrix4x4<double> g = transform();
    if (crs().isValid()) return g;
    // The group's matrix is applied first and the chunk's second, so the order of the factors
    // matters. Without a chunk the group's own matrix is the result.
    if (const std::shared_ptr<Chunk> owner = chunk()) return multiply(owner->transform().matrix(), g);
    return g;
}

matrix4x4<double> AssetGroup::toChunk() const {
    const matrix4x4<double> g = transform();
    const std::shared_ptr<Chunk> owner = chunk();
    // Only a transform given in world coordinates needs converting; an unlocked one is in chunk
    // coordinates already.
    if (crs().isValid() && owner) return worldToChunk(*owner, effectiveGlobalCrs(), g);
    return g;
}

bool AssetGroup::isGeoreferenced() const {
    if (!hasTransform()) return false;
    // With its own system the group does not need the chunk's transform to reach the world;
    // without one it depends on it.
    if (crs().isValid()) return true;
    const std::shared_ptr<Chunk> owner = chunk();
    return owner && owner->hasTransform();
}

bool AssetGroup::hasCompatibleReference() const {
    if (!hasTransform()) return false;
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return false;
    const CoordinateSystem own = crs();
    if (own.isValid()) return CoordinateSystem::datumsCompatible(own, owner->crs());
    // An unlocked group shares the chunk's frame, so there are no datums to compare.
    return true;
}

void AssetGroup::copyFrom(const AssetGroup& other) {
    ChunkObject::copyFrom(other);
    // The placement is copied directly and not through the setters, so this step raises no 0x100.
    placement_.copyFrom(other.placement_);
}
