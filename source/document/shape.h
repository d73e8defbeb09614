#pragma once

// One vector shape of a Shapes asset. It holds either a plain geometry with coordinates or an attached
// geometry whose vertices are marker keys (the shape then follows its markers), a label, a boundary role, a
// selected flag, a group, and free attributes in its metadata.
//
// A shape reports its changes to its asset: through its group, or, for a shape outside every group, through
// the asset that holds it, so that no change goes unsaved.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/signal.h"
#include "document/attached_geometry.h"
#include "document/geometry.h"
#include "document/object_key.h"
#include "image/metadata/object.h"

class Chunk;
class ShapeGroup;
class Shapes;

// The document object that carries a vector geometry, with the well-known attributes "NAME", "LAYER" and
// "DESCRIPTION" of shape files.
class ShapeBase : public Object {
public:
    ShapeBase(int typeId, key_t key) : Object(typeId, key) {}

    // A copy taken under the mutex.
    Geometry geometry() const;
    virtual void setGeometry(const Geometry& geometry);
    virtual std::string label() const { return meta().value("NAME"); }
    virtual void setLabel(const std::string& label) { setMetaValue("NAME", label); }
    std::string layer() const { return meta().value("LAYER"); }
    void setLayer(const std::string& layer) { setMetaValue("LAYER", layer); }
    std::string description() const { return meta().value("DESCRIPTION"); }
    void setDescription(const std::string& description) { setMetaValue("DESCRIPTION", description); }

protected:
    Geometry geometry_;
};

namespace shape_flags {
constexpr int Attributes = 256;
constexpr int Geometry = 512;
constexpr int Group = 1024;
constexpr int Boundary = 2048;
constexpr int Label = 4096;
}  // namespace shape_flags

class Shape : public ShapeBase {
public:
    // Whether a polygon bounds what lies inside it (outer) or cuts it out (inner).
    enum BoundaryType : std::int32_t { NoBoundary = 0, InnerBoundary = 1, OuterBoundary = 2 };

    explicit Shape(key_t key);

    // Makes the shape plain.
    void setGeometry(const Geometry& geometry) override;
    AttachedGeometry attachedGeometry() const;
    // Makes the shape attached (also with an empty key list).
    void setAttachedGeometry(const AttachedGeometry& geometry);
    bool attached() const { return attached_.load(); }
    int geometryType() const;
    std::size_t coordinateCount() const;
    std::size_t vertexCount() const;
    bool hasZ() const;

    std::string label() const override;
    void setLabel(const std::string& label) override;
    BoundaryType boundaryType() const;
    void setBoundaryType(BoundaryType type);
    std::shared_ptr<ShapeGroup> group() const;
    // Any group is accepted, of this asset or not.
    void setGroup(const std::shared_ptr<ShapeGroup>& group);
    // The asset: the group's owner, else the asset that holds the shape; null for a loose shape.
    std::shared_ptr<Shapes> shapes() const;
    std::shared_ptr<Chunk> chunk() const;
    bool selected() const { return selected_.load(); }
    // Emits Shapes::selectionChanged; marks nothing modified.
    void setSelected(bool selected);
    bool hasElevation() const { return meta().contains("ELEVATION"); }
    // The elevation model or the orthomosaic of the chunk's active frame uses the shape.
    bool isReferencedByProducts() const;

    // Metadata (shared), geometries, label, selected flag, boundary and group; no notification.
    void assign(const Shape& other);

    void onChanged() override { notifyChanged(true, shape_flags::Attributes); }
    void notifyChanged(bool modified, int flags);

    static sigslot::signal<Shape*, int> changed;

private:
    friend class Shapes;

    std::atomic<bool> attached_{false};
    std::atomic<bool> selected_{false};
    AttachedGeometry attachedGeometry_;
    std::string label_;
    BoundaryType boundaryType_ = NoBoundary;
    std::weak_ptr<ShapeGroup> group_;
    std::weak_ptr<Shapes> owner_;
};
