#pragma once

// A group of asset entries of one asset type (point cloud and model groups). It can carry its own coordinate
// system and 4x4 transform, and can be fixed: the laser scans of a fixed group keep their relative positions
// and move with the group's transform.

#include <memory>

#include "crs/coordinate_system.h"
#include "document/group.h"
#include "document/placement.h"
#include "geom/matrix.h"

class AssetGroup : public Group {
public:
    AssetGroup(const std::weak_ptr<Chunk>& chunk, key_t key, int typeId);
    ~AssetGroup() override;

    int typeId() const { return typeId_; }
    bool hasTransform() const;
    // The transform when set, else the identity.
    matrix4x4<double> transform() const;
    void setTransform(const matrix4x4<double>& matrix);
    void resetTransform();

    CoordinateSystem crs() const;
    void setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs = CoordinateSystem());
    CoordinateSystem globalCrs() const;
    CoordinateSystem effectiveGlobalCrs() const;
    // The reference system of a group: its own system when valid, else the chunk's.
    CoordinateSystem referenceCrs() const;

    bool isLaserScan() const;
    void setLaserScan(bool laserScan);
    bool isFixed() const;
    void setFixed(bool fixed);
    // Clears the transform and announces 0x100 when it was set.
    void clearAligned();

    // Bit 1 enabled, bit 2 selected; other bits are ignored.
    bool matchesFilter(unsigned mask) const;

    matrix4x4<double> toWorld() const;
    matrix4x4<double> toChunk() const;
    bool isGeoreferenced() const;
    bool hasCompatibleReference() const;

    // Copies attributes, systems and transform; not the type id.
    void copyFrom(const AssetGroup& other);

private:
    int typeId_;
    Placement placement_{matrix4x4<double>(), false};
};
