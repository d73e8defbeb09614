// The shapes container "shapes.zip" (doc.xml in three layouts, and the GeoPackage geometry store of the
// newer ones) and the conversion of old contours containers into shapes.

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/text_utils.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/matrix_ops.h"
#include "document/asset_container.h"
#include "document/frame.h"
#include "document/geopackage_database.h"
#include "document/save_commit.h"
#include "document/shapes.h"
#include "geom/value_text.h"
#include "image/metadata/project_info.h"
#include "document/projection_element.h"

namespace {

// Guards the converter that setContoursConverter replaces and load copies. Being a function-local
// static, it is created on first use, so a registration made while other source files initialize
// their statics still finds it ready.
std::mutex& converterMutex() {
    static std::mutex mutex;
    return mutex;
}

Shapes::ContoursConverter& contoursConverter() {
    static Shapes::ContoursConverter converter;
    return converter;
}

}  // namespace

// The projection element of the documents: its system, matrix, unrolling surface and interior flag.
void writeProjectionElement(DocNode& parent, const OrthoProjection& projection) {
    // Values equal to the default are left out: an invalid system, an identity matrix, a planar
    // surface, a false interior flag. readProjectionElement starts from a default projection, so a
    // missing child reads back as that default. The radius is written only with a cylinder or
    // sphere.
    DocNode* node = parent.addChild("projection");
    if (projection.crs.isValid()) node->addChild("crs", Variant(projection.crs.wkt(true)));
    if (!crsmath::isIdentity(projection.matrix)) node->addChild("transform", Variant(formatDoubles(projection.matrix)));
    if (projection.type == OrthoProjection::Cylindrical || projection.type == OrthoProjection::Spherical) {
        node->addChild("surface",
                       Variant(std::string(projection.type == OrthoProjection::Cylindrical ? "cylinder" : "sphere")));
        node->addChild("radius", Variant(formatDoubles(projection.radius)));
    }
    if (projection.interior) node->addChild("interior", Variant(true));
}

// Each child is optional and leaves the default when missing. A transform that does not parse is
// skipped, and a surface text other than "cylinder" or "sphere" gives the planar type. The result
// may be invalid, so load tests isValid before taking it.
OrthoProjection readProjectionElement(const DocNode& node) {
    OrthoProjection projection;
    if (const DocNode* crs = node.findChild("crs")) projection.setCrs(CoordinateSystem(crs->text()));
    if (const DocNode* transform = node.findChild("transform")) {
        matrix4x4<double> m;
        if (parseDoubles(transform->text(), m)) projection.setMatrix(m);
    }
    if (const DocNode* surface = node.findChild("surface"))
        projection.setType(surface->text() == "cylinder" ? OrthoProjection::Cylindrical
                           : surface->text() == "sphere" ? OrthoProjection::Spherical
                                                         : OrthoProjection::Planar);
    if (const DocNode* radius = node.findChild("radius")) projection.setRadius(Variant(radius->text()).toDouble());
    if (const DocNode* interior = node.findChild("interior"))
        projection.setInterior(Variant(interior->text()).toBool());
    return projection;
}

namespace {

// Sixteen decimals in scientific form are 17 significant digits, enough for a double to read back
// to the same value: 0.1 becomes 1.0000000000000001e-01. The classic locale keeps the decimal
// point a point whatever the global locale is, since the reader splits the text on spaces.
std::string scientific(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::scientific << std::setprecision(16) << value;
    return out.str();
}

// Returns null for a type without a name, such as 0 for an empty geometry; save tests for this and
// then writes no type attribute.
const char* shapeTypeName(int type) {
    switch (type) {
        case 1:
            return "point";
        case 2:
            return "polyline";
        case 3:
            return "polygon";
        default:
            return nullptr;
    }
}

// The inverse of shapeTypeName. An unknown or missing name gives 0, which is what a plain shape of
// the newer layouts yields here, because save writes it without a type.
int shapeTypeCode(const std::string& name) {
    if (name == "point") return 1;
    if (name == "polyline") return 2;
    if (name == "polygon") return 3;
    return 0;
}

// The type read from a list of entries: none, a point, a line for two, as read for three or more.
int typeForCount(std::size_t count, int type) {
    if (count == 0) return 0;
    if (count == 1) return 1;
    if (count == 2) return 2;
    return type;
}

}  // namespace

// An empty converter is accepted and acts as none registered: load then warns and goes on without
// the contours.
void Shapes::setContoursConverter(ContoursConverter converter) {
    std::lock_guard<std::mutex> lock(converterMutex());
    contoursConverter() = std::move(converter);
}

// The frame is needed to settle where the container goes; storeContainer hands the chosen target
// to the callback, and save does the writing.
void Shapes::store(const ProgressCallback& progress) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "shapes", "Can't create shapes folder",
                                    [&](const std::string& target) { save(target, progress); });
}

void Shapes::save(const std::string& target, const ProgressCallback&) {
    // Only a save onto the asset's own path can be skipped; another target needs the file written
    // even when nothing has changed.
    if (target == path() && !isModified()) return;
    // A stored asset that was never read holds nothing yet: writing it would drop its shapes.
    if (!isLoaded() && !path().empty()) load(quietProgress());
    stampSaveInfo(*this);
    const std::vector<ShapePtr> all = shapes();
    const OrthoProjection projection = this->projection();
    // These two flags choose the layout. The flat lists of the old one cannot express a geometry
    // made of other geometries, so a single nested shape, plain or attached, moves the whole
    // document to a newer layout.
    bool plain = false, nested = false;
    for (const ShapePtr& s : all) {
        if (s->attached()) {
            nested = nested || !s->attachedGeometry().geometries().empty();
        } else {
            plain = true;
            nested = nested || !s->geometry().geometries().empty();
        }
    }
    // Gives 1.2 for flat shapes, 1.7 once a geometry is nested, and 2.3 whenever the projection is
    // interior, nested or not. Only 1.2 counts as the old layout below, where coordinates go into
    // doc.xml as text.
    int minor = nested ? 7 : 2;
    int major = 1;
    if (projection.interior) {
        major = 2;
        minor = 3;
    }
    const bool oldLayout = major == 1 && minor < 7;
    std::string store;
    // Built before the document because the geometry element is added only for a non-empty store.
    // With attached shapes alone there is no store, and load skips reading one when the element is
    // missing.
    if (!oldLayout && plain) store = writeGeometryStore();

    auto root = makeDocNode("shapes");
    root->setAttribute("version", asset_container::versionText(major, minor, 0));
    DocNode* params = root->addChild("params");
    // The interior flag lives only in the projection element: a plain system written alone would lose it.
    if (projection.isIdentity() && !projection.interior) {
        if (projection.crs.isValid()) params->addChild("crs", Variant(projection.crs.wkt(true)));
    } else {
        writeProjectionElement(*params, projection);
    }
    if (!store.empty()) root->addChild("geometry")->setAttribute("path", "geometry.gpkg");
    asset_container::writeMeta(*root, meta());
    DocNode* groupList = root->addChild("groups");
    std::uint32_t nextGroup = 0, nextShape = 0;
    {
        // Held just for the two counters: groups() and shapes() give consistent copies by
        // themselves, and this plain mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex());
        nextGroup = groups_.nextKey();
        nextShape = shapes_.nextKey();
    }
    groupList->setAttribute("next_id", Variant(static_cast<std::int32_t>(nextGroup)));
    for (const GroupPtr& g : groups()) {
        DocNode* node = groupList->addChild("group");
        node->setAttribute("id", Variant(static_cast<std::int32_t>(g->key())));
        node->setAttribute("label", g->label());
        node->setAttribute("enabled", Variant(g->enabled()));
        // The old layout spells the style out as attributes, and only where it differs from shown
        // labels, white and full opacity. In the newer layouts the style travels in the group's
        // meta element.
        if (oldLayout) {
            const ShapeStyle style = g->style();
            if (!style.displayLabel()) node->setAttribute("labels_enabled", Variant(false));
            // The color is packed with its first component in the lowest byte: 0x0000FF is passed
            // on as 255, 0, 0. readGroupElement hands the parsed components to setColor in the
            // same order.
            const std::uint32_t color = style.color();
            if (color != 0xFFFFFF)
                node->setAttribute("line_color", ShapeStyle::formatColor(std::uint8_t(color), std::uint8_t(color >> 8),
                                                                         std::uint8_t(color >> 16)));
            if (style.opacity() != 1.0) node->setAttribute("alpha", Variant(formatDoubles(style.opacity())));
        }
        asset_container::writeMeta(*node, g->meta());
    }
    if (!all.empty()) {
        DocNode* shapeList = root->addChild("shapes");
        shapeList->setAttribute("next_id", Variant(static_cast<std::int32_t>(nextShape)));
        for (const ShapePtr& s : all) {
            DocNode* node = shapeList->addChild("shape");
            node->setAttribute("id", Variant(static_cast<std::int32_t>(s->key())));
            if (const GroupPtr g = s->group())
                node->setAttribute("group_id", Variant(static_cast<std::int32_t>(g->key())));
            const int type = s->geometryType();
            // A plain shape in a newer layout gets no type attribute, since its geometry in the
            // store carries the type.
            if ((s->attached() || oldLayout) && shapeTypeName(type)) node->setAttribute("type", shapeTypeName(type));
            if (s->boundaryType() == Shape::InnerBoundary)
                node->setAttribute("boundary", "inner");
            else if (s->boundaryType() == Shape::OuterBoundary)
                node->setAttribute("boundary", "outer");
            if (!s->label().empty()) node->setAttribute("label", s->label());
            // Tells readShapeElement whether to take the numbers of the vertices text in threes or
            // in twos; without it a 3D list would be cut into wrong points.
            if (oldLayout && !s->attached() && s->hasZ()) node->setAttribute("has_z", Variant(true));
            if (oldLayout && s->attached()) {
                // A polygon's list ends with a closing entry that the old layout does not hold, so
                // it is dropped: four keys are written as three. Three is still enough for
                // typeForCount to keep the polygon type when reading. The vertices text below
                // follows the same rule.
                std::vector<std::uint32_t> keys = s->attachedGeometry().coordinates();
                if (type == 3 && !keys.empty()) keys.pop_back();
                if (!keys.empty()) {
                    std::string text;
                    for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? " " : "") + std::to_string(keys[i]);
                    node->addChild("vertex_ids", Variant(text));
                }
            } else if (oldLayout) {
                std::vector<vector3<double>> points = s->geometry().coordinates();
                if (type == 3 && !points.empty()) points.pop_back();
                if (!points.empty()) {
                    const bool z = s->hasZ();
                    std::string text;
                    for (const vector3<double>& p : points) {
                        if (!text.empty()) text += " ";
                        text += scientific(p.x) + " " + scientific(p.y);
                        if (z) text += " " + scientific(p.z);
                    }
                    node->addChild("vertices", Variant(text));
                }
            } else if (s->attached()) {
                // In the newer layouts attached geometries stay in doc.xml as WKT over vertex
                // keys; writeGeometryStore passes over attached shapes.
                node->addChild("attached_geometry", Variant(s->attachedGeometry().toWkt()));
            }
            asset_container::writeMeta(*node, s->meta());
        }
    }

    filesystem::createDirectory(filesystem::parentPath(target));
    // The archive is built beside the target and put in its place only once closed, so a failure
    // while writing leaves the existing container as it was. The removal list deletes the
    // temporary file if an exception leaves the function, and is cleared after the replacement.
    const std::string temporary = target + ".tmp";
    filesystem::RemovalList cleanup;
    cleanup.addFile(temporary);
    ZipWriter writer;
    writer.setCompressionLevel(0);
    writer.open(temporary);
    writer.addFile("doc.xml", writeXml(*root), true);
    if (!store.empty()) writer.addFile("geometry.gpkg", store, true);
    writer.close();
    asset_container::replaceFile(target, temporary);
    cleanup.clear();
    // Path and modified mark change only in this callback, so a save that throws earlier leaves
    // the asset still modified under its old path. The callback holds a shared pointer, which
    // keeps the asset alive until it has run.
    const std::shared_ptr<Shapes> asset = self();
    SaveCommit::runAfterCommit([asset, target]() {
        asset->setPath(target);
        asset->setModified(false, 0);
    });
}

std::shared_ptr<Shapes> Shapes::copyToPath(const std::string& target, const ProgressCallback& progress) {
    // Loading must come before clone, which copies what is in memory; an unread asset would give
    // an empty copy. The copy takes the target path through its own save, while this asset keeps
    // its path.
    if (!isLoaded() && !path().empty()) load(quietProgress());
    const std::shared_ptr<Shapes> copied = clone();
    if (copied) copied->save(target, progress);
    return copied;
}

// The key argument is not used. An empty container path gives a copy in memory only; otherwise the
// copy is also written there. The target frame receives the copy only after copyIntoNewFolder has
// returned, so a failed write leaves the frame's shapes unchanged.
std::shared_ptr<Asset> Shapes::copy(const std::shared_ptr<Frame>& target, key_t, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    std::shared_ptr<Shapes> copied;
    asset_container::copyIntoNewFolder(*target, "shapes", [&](const std::string& container) {
        if (!isLoaded() && !path().empty()) load(quietProgress());
        copied = container.empty() ? clone() : copyToPath(container, progress);
        if (!copied) throw null_shapes();
    });
    target->setShapes(copied);
    progress.progress(100);
    return copied;
}

void Shapes::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // Tested again under the pool's mutex: a second thread that waited there while the first one
    // loaded must not read the container twice, which would clear and rebuild the collections.
    if (isLoaded()) return;
    SuspendedNotifications suspended(*this);
    const std::string container = path();
    if (!container.empty()) {
        ZipReader reader;
        const std::unique_ptr<DocNode> root =
            asset_container::readDocument(reader, container, "shapes", "Invalid shapes document");
        std::string geometryMember;
        // Only the member name is noted here. The store can be read only after the shape elements,
        // because its rows are matched to existing shapes by key.
        if (const DocNode* geometry = root->findChild("geometry")) geometryMember = geometry->attribute("path");
        const DocNode* params = root->findChild("params");
        if (!params) throw std::runtime_error("Missing shapes parameters");
        for (const DocNode* child : params->children()) {
            // The two forms that save writes: a bare crs stands for a system with an identity
            // matrix, while projection holds the full description. A system that cannot be read is
            // passed over and the current projection stays.
            if (child->name() == "crs") {
                CoordinateSystem system;
                if (system.init(child->text()) && system.isValid())
                    setProjection(OrthoProjection(system, matrix4x4<double>::identity()));
            } else if (child->name() == "projection") {
                const OrthoProjection read = readProjectionElement(*child);
                if (read.isValid()) setProjection(read);
            }
        }
        if (const DocNode* metadata = root->findChild("meta")) setMeta(asset_container::readMeta(*metadata));
        {
            // Starts from empty collections, so that a load repeated after a failed one does not
            // meet the keys it had already added, which addShapeWithKey would refuse as
            // duplicates.
            std::lock_guard<std::mutex> lock(mutex());
            shapes_.clear();
            groups_.clear();
            unreadGeometries_.clear();
        }
        if (const DocNode* list = root->findChild("groups")) {
            const int next = list->attributeVariant("next_id", Variant(-1)).toInt32();
            if (next == -1) throw std::runtime_error("Missing shape group id");
            // Groups come before shapes because readShapeElement looks up its group by key and
            // throws when it is missing.
            for (const DocNode* node : list->findChildren("group")) readGroupElement(*node);
            std::lock_guard<std::mutex> lock(mutex());
            // Set after the elements so that the stored counter has the last word. With groups 0
            // and 1 left and a next_id of 5, the next new group gets 5, not the key of a removed
            // group.
            groups_.setNextKey(static_cast<std::uint32_t>(next));
        }
        if (const DocNode* list = root->findChild("shapes")) {
            const int next = list->attributeVariant("next_id", Variant(-1)).toInt32();
            if (next == -1) throw std::runtime_error("Missing shape id");
            for (const DocNode* node : list->findChildren("shape")) readShapeElement(*node);
            std::lock_guard<std::mutex> lock(mutex());
            shapes_.setNextKey(static_cast<std::uint32_t>(next));
        }
        if (!geometryMember.empty()) {
            std::string bytes;
            reader.readMember(geometryMember, bytes);
            readGeometryStore(bytes);
        }
    }
    if (const std::string contours = contoursPath(); !contours.empty()) {
        ContoursConverter converter;
        {
            std::lock_guard<std::mutex> lock(converterMutex());
            // The converter is copied and then called without the lock, so a long conversion does
            // not block a registration, and a converter that registers another one does not
            // deadlock.
            converter = contoursConverter();
        }
        // A contours container that cannot be read stops the load, and the asset stays unloaded so
        // that a later call tries again. Other failures, a missing converter included, cost only
        // the contours: a warning is printed and the shapes already read are kept.
        try {
            if (!converter) throw std::runtime_error("No contours reader is registered");
            const std::shared_ptr<Shapes> converted = converter(contours);
            if (!converted) throw project_io_error("Can't read project: " + contours);
            merge(*converted, false);
        } catch (const project_io_error&) {
            throw;
        } catch (const std::exception& e) {
            std::cerr << "Warning: discarded contours, " << e.what() << std::endl;
        }
    }
    setLoaded(true);
    // Comes last because reading goes through the same changing methods as editing; any mark they
    // leave is cleared here.
    setModified(false, 0);
}

void Shapes::readGroupElement(const DocNode& element) {
    if (element.name() != "group") throw std::runtime_error("Invalid node name");
    const int id = element.attributeVariant("id", Variant(-1)).toInt32();
    if (id == -1) throw std::runtime_error("Missing shape group id");
    const GroupPtr g = addGroupWithKey(id);
    if (element.hasAttribute("label")) g->setLabel(element.attribute("label"));
    g->setEnabled(element.attributeVariant("enabled", Variant(true)).toBool());
    ShapeStyle style;
    bool styled = false;
    if (element.hasAttribute("labels_enabled")) {
        style.setDisplayLabel(element.attributeVariant("labels_enabled").toBool());
        styled = true;
    }
    if (element.hasAttribute("line_color")) {
        std::uint8_t rgb[3];
        ShapeStyle::parseColor(element.attribute("line_color"), rgb);
        style.setColor(rgb[0], rgb[1], rgb[2]);
        styled = true;
    }
    if (element.hasAttribute("alpha")) {
        style.setOpacity(std::min(1.0, std::max(0.0, element.attributeVariant("alpha").toDouble())));
        styled = true;
    }
    if (styled) {
        // The style is stored among the group's meta attributes, so it is added to a copy of them
        // and set back, which keeps the other attributes. Without any style attribute the meta is
        // left untouched.
        MetaData attributes = g->meta();
        style.toAttributes(attributes);
        g->setMeta(attributes);
    }
    if (const DocNode* metadata = element.findChild("meta")) g->setMeta(asset_container::readMeta(*metadata));
}

// Adds one shape from its element. In the newer layouts a plain shape leaves here without a
// geometry, which readGeometryStore supplies later; an attached one is complete.
void Shapes::readShapeElement(const DocNode& element) {
    if (element.name() != "shape") throw std::runtime_error("Invalid node name");
    const int id = element.attributeVariant("id", Variant(-1)).toInt32();
    if (id == -1) throw std::runtime_error("Missing shape id");
    const ShapePtr s = addShapeWithKey(id);
    // Without a group_id the shape stays where addShapeWithKey put it; a key that names no group
    // makes the document invalid.
    const int groupId = element.attributeVariant("group_id", Variant(-1)).toInt32();
    if (groupId != -1) {
        const GroupPtr g = group(groupId);
        if (!g) throw std::runtime_error("Invalid shape group id");
        s->setGroup(g);
    }
    int type = shapeTypeCode(element.attribute("type"));
    const std::string boundary = element.attribute("boundary");
    if (boundary == "true" || boundary == "outer")
        s->setBoundaryType(Shape::OuterBoundary);
    else if (boundary == "inner")
        s->setBoundaryType(Shape::InnerBoundary);
    s->setLabel(element.attribute("label"));
    const bool hasZ = element.attributeVariant("has_z", Variant(false)).toBool();
    if (const DocNode* vertices = element.findChild("vertices")) {
        const std::vector<std::string> tokens = split(vertices->text(), " ", false);
        // The step is two or three numbers per point, and an incomplete tail is ignored: seven
        // numbers with has_z give two points and the last number is dropped.
        const std::size_t k = hasZ ? 3 : 2;
        std::vector<vector3<double>> points;
        for (std::size_t i = 0; i + k <= tokens.size(); i += k)
            points.push_back({Variant(tokens[i]).toDouble(), Variant(tokens[i + 1]).toDouble(),
                              hasZ ? Variant(tokens[i + 2]).toDouble() : 0.0});
        // The count may overrule the written type: a "polygon" with two points becomes a polyline,
        // and with one a point. Fewer numbers than one point needs give type 0.
        type = tokens.size() < k ? 0 : typeForCount(points.size(), type);
        s->setGeometry(Geometry::fromType(type, points, hasZ));
    }
    if (const DocNode* ids = element.findChild("vertex_ids")) {
        std::vector<std::uint32_t> keys;
        for (const std::string& token : split(ids->text(), " ", false)) keys.push_back(Variant(token).toUInt32());
        s->setAttachedGeometry(AttachedGeometry::fromType(typeForCount(keys.size(), type), keys));
    }
    if (const DocNode* attached = element.findChild("attached_geometry"))
        s->setAttachedGeometry(AttachedGeometry::fromWkt(attached->text()));
    if (const DocNode* geometry = element.findChild("geometry")) s->setGeometry(Geometry::fromWkt(geometry->text()));
    if (const DocNode* metadata = element.findChild("meta")) s->setMeta(asset_container::readMeta(*metadata));
}

// Builds the database in a memory buffer and returns its bytes. The inner block closes the
// connection before the buffer is copied, so that the image is complete by then.
std::string Shapes::writeGeometryStore() const {
    MemoryBuffer image;
    {
        GeoPackageDatabase db;
        db.openMemory(image);
        const CoordinateSystem wgs84(4326);
        const CoordinateSystem own = projection().crs;
        const bbox3<double> box = boundingBox();
        // The image is built from scratch and thrown away on an error, so a rollback journal and
        // disk syncing would bring nothing.
        db.exec("PRAGMA journal_mode = off;");
        db.exec("PRAGMA synchronous = off;");
        db.exec("PRAGMA locking_mode = exclusive;");
        db.createBaseTables();
        db.createGeometryColumnsTable();
        db.exec("CREATE TABLE vector_features (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,geometry GEOMETRY);");
        // GeoPackage requires the rows -1, 0 and 4326. The asset's own system takes id 1, and the
        // contents row, the geometry column and each encoded blob must all refer to that same id.
        db.insertSpatialRefSys("Undefined Cartesian", -1, "NONE", -1, "undefined");
        db.insertSpatialRefSys("Undefined Geographic", 0, "NONE", 0, "undefined");
        db.insertSpatialRefSys(own.name, 1, own);
        db.insertSpatialRefSys(wgs84.name, 4326, wgs84);
        db.insertContents("vector_features", "features", "vector_features",
                          bbox2<double>(box.min.x, box.min.y, box.max.x, box.max.y), 1);
        // In GeoPackage terms the 2 makes z values optional, as shapes with and without heights
        // share the table, and the 0 prohibits m values.
        db.insertGeometryColumns("vector_features", "geometry", "GEOMETRY", 1, 2, 0);
        std::map<key_t, std::string, KeyLess> unread;
        {
            // Copied under the lock and used without it, because shapes() in the loop below takes
            // the asset's mutex itself.
            std::lock_guard<std::mutex> lock(mutex());
            unread = unreadGeometries_;
        }
        for (const ShapePtr& s : shapes()) {
            if (s->attached()) continue;
            const Geometry geometry = s->geometry();
            // The kept blob is used only while the shape still has no geometry; one that was set
            // since then takes precedence.
            const auto kept = unread.find(s->key());
            // A geometry that could not be read is written back as it came, not as an empty one.
            const std::string blob =
                kept != unread.end() && geometry.isNull() ? kept->second : encodeGeoPackageGeometry(geometry, 1);
            sqlite3_stmt* statement = nullptr;
            db.check(sqlite3_prepare_v2(db.handle(), "INSERT INTO vector_features (id,geometry) VALUES (?1,?2);", -1,
                                        &statement, nullptr));
            const auto finalize = [&statement]() { sqlite3_finalize(statement); };
            try {
                db.check(sqlite3_reset(statement));
                db.check(sqlite3_bind_int64(statement, 1, s->key()));
                // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the binding
                // does not depend on how long the local string lives.
                db.check(sqlite3_bind_blob(statement, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
                db.check(sqlite3_step(statement));
            } catch (...) {
                // The statement has to be finalized on the error path too, since an open statement
                // keeps SQLite from closing the connection.
                finalize();
                throw;
            }
            finalize();
        }
        db.close();
    }
    return std::string(image.begin(), image.end());
}

// Fills in the geometries of plain shapes already made by readShapeElement; it never adds a shape.
// Rows without an integer id, with an unknown key or for an attached shape are passed over.
void Shapes::readGeometryStore(const std::string& bytes) {
    MemoryBuffer image(bytes.begin(), bytes.end());
    GeoPackageDatabase db;
    db.openMemory(image);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT * FROM vector_features;", -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        Geometry geometry;
        key_t id = -1;
        bool idFound = false;
        std::string blob;
        bool decoded = true;
        const int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; ++c) {
            // Columns are found by name and type, so their order in the table does not matter. A
            // NULL geometry is not decoded and leaves the shape with an empty one.
            const std::string name = sqlite3_column_name(statement, c);
            const int kind = sqlite3_column_type(statement, c);
            if (name == "id" && kind == SQLITE_INTEGER) {
                id = static_cast<key_t>(sqlite3_column_int64(statement, c));
                idFound = true;
            } else if (name == "geometry" && kind == SQLITE_BLOB) {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, c));
                // Copied at once, as SQLite's pointer is valid only until the next step, and the
                // bytes may have to outlive the statement in unreadGeometries_.
                blob.assign(data, data + sqlite3_column_bytes(statement, c));
                try {
                    std::int32_t srsId = 0;
                    decodeGeoPackageGeometry(blob, geometry, srsId);
                } catch (const std::exception& e) {
                    printException(e);
                    // One bad blob must not stop the load: the error is printed and the remaining
                    // rows are still read.
                    decoded = false;
                }
            }
        }
        if (!idFound) continue;
        const ShapePtr s = shape(id);
        if (!s || s->attached()) continue;
        if (!decoded) {
            std::lock_guard<std::mutex> lock(mutex());
            // Kept under the shape's key so that writeGeometryStore can put the same bytes back
            // while the shape has no geometry.
            unreadGeometries_[id] = blob;
            continue;
        }
        s->setGeometry(geometry);
    }
    sqlite3_finalize(statement);
    db.close();
}
