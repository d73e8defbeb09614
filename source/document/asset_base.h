#pragma once

// The chunk-level entry of one product: what the chunk knows of it independently of its data (label,
// state, group, component, trajectory link, its own coordinate system and 4x4 placement, antenna, colour,
// block data). An unlocked entry (no coordinate system of its own) is placed relative to the chunk's
// internal coordinates; a locked one directly in the world frame of its own system. A member of a fixed
// group is placed through the group.

#include <cstdint>
#include <memory>
#include <vector>

#include "crs/coordinate_system.h"
#include "document/antenna.h"
#include "document/chunk_object.h"
#include "document/placement.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"

class Asset;
class AssetGroup;
class Component;

namespace asset_base_flags {
constexpr int Transform = 0x100;
constexpr int Color = 0x200;
constexpr int Component = 0x400;
constexpr int Trajectory = 0x800;
constexpr int Group = 0x1000;
constexpr int Antenna = 0x2000;
}  // namespace asset_base_flags

class AssetBase : public ChunkObject {
public:
    AssetBase(const std::weak_ptr<Chunk>& chunk, key_t key, int typeId);
    ~AssetBase() override;

    int typeId() const { return typeId_; }

    // The transform when set, else the identity.
    matrix4x4<double> transform() const;
    bool hasTransform() const;
    void setTransform(const matrix4x4<double>& matrix);
    // Clears the component, then the transform (announcing only when one was set).
    void resetTransform();

    CoordinateSystem crs() const;
    // Locks the entry to the system (an invalid one unlocks it); the world system is the given one when
    // valid, else the system's geocentric one, and must be geocentric in metres ("Invalid global crs: ").
    void setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs = CoordinateSystem());
    CoordinateSystem globalCrs() const;
    // The own world system, else the fixed group's, else the chunk's world system.
    CoordinateSystem effectiveGlobalCrs() const;

    CoordinateSystem referencePoseCrs() const;
    CoordinateSystem referencePoseGlobalCrs() const;
    matrix4x4<double> referencePoseTransform() const;
    bool hasReferencePoseCrs() const;
    void setReferencePoseCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs = CoordinateSystem());
    void setReferencePoseTransform(const matrix4x4<double>& matrix);

    Antenna antenna() const;
    void setAntenna(const Antenna& antenna);
    // The record of a trajectory's antenna (same as setAntenna).
    void setAntennaRecord(const Antenna& antenna) { setAntenna(antenna); }

    // The own colour, else the default colour of the asset type (0 for types without one).
    std::uint32_t color() const;
    bool hasColor() const;
    void setColor(std::uint32_t color);
    void resetColor();

    oriented_bbox3<double> region() const;
    void setRegion(const oriented_bbox3<double>& region);
    std::vector<std::int32_t> blockIndex() const;
    void setBlockIndex(const std::vector<std::int32_t>& index);
    std::vector<std::int32_t> blockNodes() const;
    void setBlockNodes(const std::vector<std::int32_t>& nodes);

    std::shared_ptr<Component> component() const;
    void setComponent(const std::shared_ptr<Component>& component);
    std::shared_ptr<AssetBase> trajectoryBase() const;
    void setTrajectoryBase(const std::shared_ptr<AssetBase>& trajectory);
    std::shared_ptr<AssetGroup> group() const;
    void setGroup(const std::shared_ptr<AssetGroup>& group);

    bool isLaserScan() const;
    void setLaserScan(bool laserScan);
    // The metadata mark of a laser scan on a base.
    static bool isLaserScanMeta(const AssetBase& base) { return base.isLaserScan(); }
    bool isScannerAtOrigin(bool defaultValue) const;
    void setScannerAtOrigin(bool atOrigin);
    void clearScannerAtOrigin();
    bool hasScannerAtOrigin() const;

    // The entry is its chunk's default of its type.
    bool isDefault() const;
    // The fixed group's transform, else the identity.
    matrix4x4<double> groupTransform() const;
    bool groupHasCompatibleReference() const;
    void resetEffectiveTransform();
    // Clears the aligned state (the transform) and announces 0x100 when it was set.
    void clearAligned();
    // Clears the component, then the aligned state.
    void resetAlignment();

    // Local coordinates to world coordinates, and to chunk internal coordinates.
    matrix4x4<double> toWorld() const;
    matrix4x4<double> toChunk() const;
    // The asset's placement in chunk coordinates through its base.
    static matrix4x4<double> poseMatrix(const Asset& asset);
    bool isGeoreferenced() const;
    bool hasCompatibleReference(bool skipComponent) const;
    // Whether the entry has a pose in the chunk (and, unless anyComponent, in its active component).
    bool isAligned(bool anyComponent) const;

    // Every set bit restricts; see asset_filter.
    bool matchesFilter(unsigned mask) const;

    // Copies attributes and own values (systems, transform, antenna, reference pose, colour, block data);
    // never the component, group or trajectory link.
    void copyFrom(const AssetBase& other);

    // The default colours of the types that have one (point clouds and models share one, trajectories).
    static std::uint32_t defaultColor(int typeId);
    static void setDefaultColor(int typeId, std::uint32_t color);

protected:
    bool hasFixedGroup(std::shared_ptr<AssetGroup>* group = nullptr) const;

private:
    int typeId_;
    Placement placement_{matrix4x4<double>::identity(), true};
    Antenna antenna_;
    CoordinateSystem referencePoseCrs_;
    CoordinateSystem referencePoseGlobalCrs_;
    matrix4x4<double> referencePoseTransform_ = matrix4x4<double>::identity();
    std::uint32_t color_ = 0;
    bool hasColor_ = false;
    oriented_bbox3<double> region_;
    std::vector<std::int32_t> blockIndex_;
    std::vector<std::int32_t> blockNodes_;
    std::shared_ptr<Component> component_;
    std::shared_ptr<AssetBase> trajectoryBase_;
    std::shared_ptr<AssetGroup> group_;
    // Guards the members that the object mutex does not (colour, antenna, pose, block data):
    // readers on other threads must never see a half-written matrix.
    mutable std::mutex valueMutex_;
};

// The entry of a point cloud that belongs to no chunk; every placement takes its no-chunk branch.
class OrphanAssetBase : public AssetBase {
public:
    OrphanAssetBase(key_t key, int typeId) : AssetBase(std::weak_ptr<Chunk>(), key, typeId) {}
};
