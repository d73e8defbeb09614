#pragma once

// The vector shapes of a frame: points, lines and polygons drawn in the views or imported, in groups
// (layers), with the projection in which the coordinates of plain shapes are given. Stored as "shapes.zip":
// a doc.xml and, in the newer layouts, the geometry store "geometry.gpkg", a GeoPackage built in memory.
//
// The asset's mutex (shared by all shapes assets) guards the two collections and the projection; a shape's
// own mutex guards its fields. An operation holding the asset's mutex may call into shapes and groups, never
// the other way round.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/signal.h"
#include "crs/ortho_projection.h"
#include "document/asset.h"
#include "document/object_collection.h"
#include "document/shape.h"
#include "document/shape_group.h"
#include "geom/bbox.h"

class DocNode;

class Shapes : public Asset {
public:
    using ShapePtr = std::shared_ptr<Shape>;
    using GroupPtr = std::shared_ptr<ShapeGroup>;
    using TypeCounts = std::array<std::uint64_t, 8>;

    // A new asset in memory: loaded and modified, coordinates in the local system.
    Shapes();
    // A stored asset (and an old contours container to convert) read on first use.
    Shapes(const std::string& path, const std::string& contoursPath);
    ~Shapes() override;

    // ---- Queries (consistent copies).
    std::vector<ShapePtr> shapes() const;
    std::size_t shapeCount() const;
    ShapePtr shapeAt(std::size_t index) const;
    ShapePtr shape(key_t key) const;
    std::vector<ShapePtr> shapesByKeys(const KeySet& keys) const;
    KeySet shapeKeys() const;
    KeySet selectedShapeKeys() const;
    KeySet attachedShapeKeys() const;
    KeySet shapeKeysInGroups(const KeySet& groupKeys) const;
    std::vector<GroupPtr> groups() const;
    std::size_t groupCount() const;
    GroupPtr groupAt(std::size_t index) const;
    GroupPtr group(key_t key) const;
    std::vector<GroupPtr> groupsByKeys(const KeySet& keys) const;
    KeySet groupKeys() const;
    KeySet selectedGroupKeys() const;
    GroupPtr groupByLabel(const std::string& label) const;
    // The group of the default key, else the first group; null without groups.
    GroupPtr defaultGroup() const;
    OrthoProjection projection() const;
    // Over the plain geometries; the empty box (+max, -max) when none has coordinates.
    bbox3<double> boundingBox() const;
    std::map<key_t, TypeCounts, KeyLess> typeCountsByGroup() const;
    TypeCounts typeCounts() const;
    std::set<std::uint32_t> attachedVertexKeys(const KeySet& shapeKeys) const;
    std::set<std::uint32_t> unreferencedKeys(const std::set<std::uint32_t>& markerKeys) const;

    // ---- Changes.
    ShapePtr addShape();
    // A new shape in the default group; "Duplicate element keys not allowed" for a key in use.
    ShapePtr addShapeWithKey(key_t key);
    // "Null shape"; "Can't add shape: group does not exist" for a group the asset lacks.
    void insertShape(const ShapePtr& shape, const GroupPtr& group);
    // A new group labelled "Layer".
    GroupPtr addGroup();
    // The group of the key, made when missing; no notification.
    GroupPtr addGroupWithKey(key_t key);
    void setDefaultGroup(const GroupPtr& group);
    // An invalid projection is ignored; nothing is marked.
    void setProjection(const OrthoProjection& projection);
    // Converts every plain geometry into the projection and takes it.
    void reproject(const OrthoProjection& projection);
    void removeShapes(const KeySet& keys);
    void removeShape(key_t key);
    // The default group stays; the shapes of removed groups move to it (or leave every group when there is
    // none), or go with the flag.
    void removeGroups(const KeySet& keys, bool withShapes);
    void removeGroup(key_t key);
    // Keeps the listed groups in the list's order; the shapes of dropped groups move to the default group.
    void reorderGroups(const KeyList& keys);
    void setSelected(const KeySet& keys, bool selected);
    // Appends the other's shapes under new keys, converted into this projection, with their groups (matched
    // by label, or made anew).
    void merge(const Shapes& other, bool matchGroupsByLabel);
    // An in-memory copy under the same keys.
    std::shared_ptr<Shapes> clone() const;

    // ---- Container.
    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void save(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Shapes> copyToPath(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    std::set<std::string> files() const override;
    std::string contoursPath() const;
    void readGroupElement(const DocNode& element);
    void readShapeElement(const DocNode& element);
    // The GeoPackage image of the plain geometries.
    std::string writeGeometryStore() const;
    void readGeometryStore(const std::string& bytes);

    std::int64_t fileCount() const override { return 1; }
    std::int64_t modifiedCount() const override { return isModified() ? 1 : 0; }

    void markAndNotify();

    static sigslot::signal<Shapes*> selectionChanged;

    // Legacy contours belong to the elevation engine: it registers the conversion of a contours container
    // into shapes. The converter returns null when the container cannot be read.
    using ContoursConverter = std::function<std::shared_ptr<Shapes>(const std::string& contoursPath)>;
    static void setContoursConverter(ContoursConverter converter);

    // Whether the frame's elevation model or orthomosaic uses a shape (as a boundary or patch); those assets
    // register the test, and without it no shape counts as used.
    using ProductShapeQuery = std::function<bool(const Frame& frame, key_t shapeKey)>;
    static void setProductShapeQuery(ProductShapeQuery query);
    static ProductShapeQuery productShapeQuery();

private:
    void insertLocked(ObjectCollection<Shape>& collection, const ShapePtr& shape);
    std::shared_ptr<Shapes> self() const;

    ObjectCollection<Shape> shapes_;
    ObjectCollection<ShapeGroup> groups_;
    OrthoProjection projection_;
    std::string contoursPath_;
    // The blobs of geometries that could not be read, written back as they came.
    std::map<key_t, std::string, KeyLess> unreadGeometries_;
};
