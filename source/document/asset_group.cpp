#include "document/asset_group.h"

#include <mutex>

#include "core/variant.h"
#include "document/chunk.h"

namespace {

matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.m, b.m, out.m);
    return out;
}

}  // namespace

AssetGroup::AssetGroup(const std::weak_ptr<Chunk>& chunk, key_t key, int typeId)
    : Group(object_type::AssetGroup, key, chunk), typeId_(typeId) {}

AssetGroup::~AssetGroup() = default;

bool AssetGroup::hasTransform() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return hasTransform_;
}

matrix4x4<double> AssetGroup::transform() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return hasTransform_ ? transform_ : matrix4x4<double>::identity();
}

void AssetGroup::setTransform(const matrix4x4<double>& matrix) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        transform_ = matrix;
        hasTransform_ = true;
    }
    setModified(true, 0x100);
}

void AssetGroup::resetTransform() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!hasTransform_)
            return;
        hasTransform_ = false;
    }
    setModified(true, 0x100);
}

void AssetGroup::clearAligned() { resetTransform(); }

CoordinateSystem AssetGroup::crs() const {
    std::lock_guard<std::mutex> lock(mutex());
    return crs_;
}

CoordinateSystem AssetGroup::globalCrs() const {
    std::lock_guard<std::mutex> lock(mutex());
    return globalCrs_;
}

void AssetGroup::setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        CoordinateSystem world;
        if (crs.isValid())
            world = CoordinateSystem::resolveWorldCrs(crs, globalCrs);
        globalCrs_ = world;
        crs_ = crs;
    }
    setModified(true, 0x100);
}

CoordinateSystem AssetGroup::effectiveGlobalCrs() const {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (globalCrs_.isValid())
            return globalCrs_;
    }
    if (const std::shared_ptr<Chunk> owner = chunk())
        return owner->worldCrs();
    return CoordinateSystem();
}

CoordinateSystem AssetGroup::referenceCrs() const {
    const CoordinateSystem own = crs();
    if (own.isValid())
        return own;
    if (const std::shared_ptr<Chunk> owner = chunk())
        return owner->crs();
    return CoordinateSystem();
}

bool AssetGroup::isLaserScan() const { return isTrueString(meta().value("is_laser_scan")); }

void AssetGroup::setLaserScan(bool laserScan) {
    if (laserScan)
        setMetaValue("is_laser_scan", "true");
    else
        removeMetaValue("is_laser_scan");
}

bool AssetGroup::isFixed() const { return isTrueString(meta().value("is_transformation_pivot")); }

void AssetGroup::setFixed(bool fixed) {
    if (fixed)
        setMetaValue("is_transformation_pivot", "true");
    else
        removeMetaValue("is_transformation_pivot");
}

bool AssetGroup::matchesFilter(unsigned mask) const {
    if ((mask & 1) && !enabled())
        return false;
    if ((mask & 2) && !selected())
        return false;
    return true;
}

matrix4x4<double> AssetGroup::toWorld() const {
    const matrix4x4<double> g = transform();
    if (crs().isValid())
        return g;
    if (const std::shared_ptr<Chunk> owner = chunk())
        return multiply(owner->transform().matrix(), g);
    return g;
}

matrix4x4<double> AssetGroup::toChunk() const {
    const matrix4x4<double> g = transform();
    const std::shared_ptr<Chunk> owner = chunk();
    if (crs().isValid() && owner) {
        const matrix4x4<double> d = CoordinateSystem::datumTransform(effectiveGlobalCrs(), owner->worldCrs());
        matrix4x4<double> inverse;
        if (!invertMatrix4x4(owner->transform().matrix().m, inverse.m))
            inverse = matrix4x4<double>();
        return multiply(inverse, multiply(d, g));
    }
    return g;
}

bool AssetGroup::isGeoreferenced() const {
    if (!hasTransform())
        return false;
    if (crs().isValid())
        return true;
    const std::shared_ptr<Chunk> owner = chunk();
    return owner && owner->hasTransform();
}

bool AssetGroup::hasCompatibleReference() const {
    if (!hasTransform())
        return false;
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner)
        return false;
    const CoordinateSystem own = crs();
    if (own.isValid())
        return CoordinateSystem::datumsCompatible(own, owner->crs());
    return true;
}

void AssetGroup::copyFrom(const AssetGroup& other) {
    ChunkObject::copyFrom(other);
    const CoordinateSystem otherCrs = other.crs();
    const CoordinateSystem otherGlobal = other.globalCrs();
    {
        std::lock_guard<std::mutex> lock(mutex());
        crs_ = otherCrs;
        globalCrs_ = otherGlobal;
    }
    std::scoped_lock lock(valueMutex_, other.valueMutex_);
    transform_ = other.transform_;
    hasTransform_ = other.hasTransform_;
}
