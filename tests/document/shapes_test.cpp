/*
 * Exercises the shapes asset in memory and on disk: how shapes and layers get their keys and lose
 * them, which layout a saved container takes, and what a load makes of good, odd and damaged
 * content. Small helpers write a container by hand, load one, or pull one member out of it, so
 * that a test can set the stored XML or bytes beside the loaded objects. For the geometry store
 * the judge is an outside reader: ogrinfo, sqlite3 or Python run on the saved file. Tests that
 * touch the disk work in a TempDir of their own, and the constants they share are not changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/text_utils.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/coordinate_system.h"
#include "document/geopackage_database.h"
#include "document/shapes.h"
#include "saved_project_fixture.h"

using testing_support::TempDir;

namespace {

using P = vector3<double>;
const ProgressCallback silent;

// Turns a throw into its message so that a refusal can be tested with one comparison. An action
// that ends normally gives an empty string, so a missing throw fails the comparison just as a
// wrong message does. Something thrown that is not a std::exception passes through to the test
// framework.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Opens the archive anew on each call, so it sees what is on disk now and not what an asset still
// holds in memory.
std::string member(const std::string& archive, const std::string& name) {
    ZipReader reader;
    reader.open(archive);
    std::string bytes;
    reader.readMember(name, bytes);
    return bytes;
}

// Binds a new asset to the path and loads it at once. Errors are not caught here: a container that
// should be refused has to go through errorOf instead.
std::shared_ptr<Shapes> loaded(const std::string& path) {
    auto shapes = std::make_shared<Shapes>(path, "");
    shapes->load(silent);
    return shapes;
}

// The exit code is checked with EXPECT and not ASSERT because an ASSERT macro returns without a
// value and so cannot stand in a function that returns a string. After a failure the caller goes
// on with whatever output there is.
std::string run(const std::string& command) {
    const auto result = testing_support::runCommand(command);
    EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.output;
    return result.output;
}

// A shapes container holding only the document text.
void writeDocument(const std::string& path, const std::string& xml) {
    ZipWriter writer;
    writer.open(path);
    writer.addFile("doc.xml", xml, true);
    // The directory of a ZIP archive stands at its end, so the container can be loaded once the
    // writer has closed it.
    writer.close();
}

// A triangle of area 8 with a triangular hole of area 0.5, given without repeating the first
// corner of either ring. The last argument is false for a flat geometry; outside readers therefore
// see a POLYGON without Z. The hole is what forces the geometry store in the container tests.
const Geometry holed =
    Geometry::Polygon({P(0, 0, 0), P(4, 0, 0), P(4, 4, 0)}, {{P(1, 1, 0), P(2, 1, 0), P(2, 2, 0)}}, false);

}  // namespace

// Follows the bookkeeping of one collection: the layer made on demand, the next free key, and what
// counts as a vertex or as part of the bounding box.
TEST(Shapes, FirstShapeMakesTheDefaultLayerAndKeysFollowTheCollection) {
    auto shapes = std::make_shared<Shapes>();
    const auto first = shapes->addShape();
    ASSERT_EQ(shapes->groupCount(), 1u);
    // No group was added by hand, so this layer can only have come from the first addShape().
    const auto layer = shapes->defaultGroup();
    EXPECT_EQ(layer->label(), "Layer");
    EXPECT_EQ(layer->key(), 0);
    EXPECT_EQ(first->key(), 0);
    EXPECT_EQ(first->group(), layer);

    // A key given by the caller moves the counter along: after 7 the next automatic key is 8, not
    // 1. The refused second 7 adds nothing, which leaves the three shapes 0, 7 and 8.
    shapes->addShapeWithKey(7);
    EXPECT_EQ(shapes->addShape()->key(), 8);
    EXPECT_EQ(errorOf([&] { shapes->addShapeWithKey(7); }), "Duplicate element keys not allowed");
    EXPECT_EQ(shapes->shapeCount(), 3u);

    // A layer bound to a model image takes no new shapes: they get a layer of their own.
    layer->setMetaValue("AssignModelImage/model_key", "2");
    // The bound layer also stops being the default one. Later shapes go to the new layer, which
    // carries the same label, so the two differ by identity and not by name.
    const auto other = shapes->addShape();
    EXPECT_NE(other->group(), layer);
    EXPECT_EQ(other->group(), shapes->defaultGroup());
    EXPECT_EQ(other->group()->label(), "Layer");

    first->setGeometry(Geometry::Polygon({P(0, 0, 0), P(1, 0, 0), P(1, 1, 0)}, {}, false));
    // The ring was given open. vertexCount() counts its 3 corners, while coordinateCount()
    // includes the closing point that repeats the first corner and gives 4.
    EXPECT_EQ(first->vertexCount(), 3u);
    EXPECT_EQ(first->coordinateCount(), 4u);

    // Only attached shapes: nothing to bound.
    auto attachedOnly = std::make_shared<Shapes>();
    attachedOnly->addShape()->setAttachedGeometry(AttachedGeometry::LineString({1, 2}));
    // An attached shape refers to markers by key and has no coordinates of its own. The box keeps
    // its starting values, the minimum at the largest double and the maximum at the lowest, so it
    // is inverted; callers must expect this instead of a box at the origin.
    const bbox3<double> box = attachedOnly->boundingBox();
    EXPECT_EQ(box.min.x, std::numeric_limits<double>::max());
    EXPECT_EQ(box.max.z, -std::numeric_limits<double>::max());
}

// Covers the ways a group can go away: removed with its shapes, removed without them, or dropped
// by a reordering. In each case no shape may keep pointing to a group that the collection no
// longer has.
TEST(Shapes, RemovedAndDroppedGroupsLeaveNoShapeBehindThem) {
    auto shapes = std::make_shared<Shapes>();
    const auto a = shapes->addShape();
    const auto kept = shapes->defaultGroup();
    const auto extra = shapes->addGroup();
    const auto b = shapes->addShape();
    b->setGroup(extra);
    // Clears the flag set by the setup, so that the later check shows that removing groups is
    // itself a change.
    shapes->setModified(false, 0);

    // The default group survives; the shapes of a removed group move to it.
    shapes->removeGroups({kept->key(), extra->key()}, false);
    EXPECT_EQ(shapes->groupKeys(), KeySet({kept->key()}));
    EXPECT_EQ(b->group(), kept);
    EXPECT_TRUE(shapes->isModified());
    // With true the shapes of the named groups are deleted instead of moved. The default group is
    // named again and stays, but it is emptied: a and b were both in it by now.
    shapes->removeGroups({kept->key()}, true);
    EXPECT_EQ(shapes->groupCount(), 1u);
    EXPECT_EQ(shapes->shapeCount(), 0u);

    // Without a default group the first group takes its place.
    const auto second = shapes->addGroup();
    shapes->setDefaultGroup(nullptr);
    // Both groups are named and neither is the default. The first one is kept, so removal does not
    // leave the collection without a group.
    shapes->removeGroups(shapes->groupKeys(), false);
    EXPECT_EQ(shapes->groupKeys(), KeySet({kept->key()}));
    (void)second;

    // Dropping every group leaves the shapes in none, and the asset must be saved again.
    const auto c = shapes->addShape();
    shapes->setModified(false, 0);
    // The list is the complete new order: a group that is not in it is dropped. An empty list thus
    // drops them all, which removeGroups() refuses to do.
    shapes->reorderGroups({});
    EXPECT_EQ(shapes->groupCount(), 0u);
    EXPECT_EQ(c->group(), nullptr);
    EXPECT_TRUE(shapes->isModified());
    shapes->setModified(false, 0);
    // A shape without a group must still report its changes to the collection; a notice sent by
    // way of the group would be lost here.
    c->setLabel("loose");
    EXPECT_TRUE(shapes->isModified());

    // Cloning is where loose shapes get a home again: the copy has one new layer that holds both,
    // and the keys 4 and 9 are kept instead of being numbered afresh.
    auto twoLoose = std::make_shared<Shapes>();
    twoLoose->addShapeWithKey(4)->setGroup(nullptr);
    twoLoose->addShapeWithKey(9)->setGroup(nullptr);
    twoLoose->reorderGroups({});
    const auto copy = twoLoose->clone();
    ASSERT_EQ(copy->groupCount(), 1u);
    EXPECT_EQ(copy->groupAt(0)->label(), "Layer");
    EXPECT_EQ(copy->shapeKeys(), KeySet({4, 9}));
    for (const auto& s : copy->shapes()) EXPECT_EQ(s->group(), copy->groupAt(0));
}

// The layout follows the content: simple shapes in the document itself, anything with holes or parts in the
// geometry store, interior projections in the newest layout.
TEST(ShapesContainer, LayoutFollowsTheContentAndReadsBack) {
    TempDir dir;
    // One content and the layout expected for it. The name also serves as the folder of the saved
    // file, fill() builds the content in an empty asset, and store tells whether the container
    // must hold geometry.gpkg.
    struct Case {
        const char* name;
        std::function<void(Shapes&)> fill;
        const char* version;
        bool store;
    };
    // The version and the store are decided separately. A hole made of marker keys needs the 1.7.0
    // layout but no store, since it has no coordinates to put there. An interior projection raises
    // a single plain point to 2.3.0 and brings the store with it.
    const Case cases[] = {
        {"simple",
         [](Shapes& s) {
             s.addShapeWithKey(2)->setGeometry(Geometry::Polygon({P(0, 0, 1), P(3, 0, 1), P(3, 3, 1)}, {}, true));
             s.addShapeWithKey(5)->setAttachedGeometry(AttachedGeometry::LineString({11, 12, 13}));
         },
         "1.2.0", false},
        {"holed",
         [](Shapes& s) {
             s.addShapeWithKey(2)->setGeometry(holed);
             s.addShapeWithKey(5)->setAttachedGeometry(AttachedGeometry::LineString({11, 12, 13}));
         },
         "1.7.0", true},
        {"attached hole",
         [](Shapes& s) {
             s.addShapeWithKey(5)->setAttachedGeometry(AttachedGeometry::Polygon({1, 2, 3}, {{4, 5, 6}}));
         },
         "1.7.0", false},
        {"interior",
         [](Shapes& s) {
             OrthoProjection projection(CoordinateSystem(std::string("LOCAL")), matrix4x4<double>::identity());
             projection.setInterior(true);
             s.setProjection(projection);
             s.addShapeWithKey(2)->setGeometry(Geometry::Point(P(1, 2, 0), false));
         },
         "2.3.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shapes = std::make_shared<Shapes>();
        c.fill(*shapes);
        // Quotes, angle brackets and an ampersand have to be escaped in XML. The label is compared
        // after loading, so an escape missed or applied twice would show.
        shapes->shapeAt(0)->setLabel("a \"quoted\" <label> & more");
        const std::string path = dir.file(std::string(c.name) + "/shapes.zip");
        shapes->save(path, silent);
        EXPECT_FALSE(shapes->isModified());

        const std::string members = saved_project::zipMembers(path);
        // The member and the geometry element of the document must agree: a reader learns from the
        // document whether there is a store to open.
        EXPECT_EQ(members.find("geometry.gpkg") != std::string::npos, c.store) << members;
        const auto root = parseXml(member(path, "doc.xml"));
        EXPECT_EQ(root->attribute("version"), c.version);
        EXPECT_EQ(root->findChild("geometry") != nullptr, c.store);

        const auto back = loaded(path);
        // Fatal, because the loop below looks each original key up in the loaded asset and uses
        // the result without a null check.
        ASSERT_EQ(back->shapeKeys(), shapes->shapeKeys());
        for (const auto& original : shapes->shapes()) {
            const auto read = back->shape(original->key());
            EXPECT_EQ(read->label(), original->label());
            EXPECT_EQ(read->attached(), original->attached());
            // A shape has either marker keys or coordinates, so the comparison uses the accessor
            // that fits its kind.
            if (original->attached())
                EXPECT_EQ(read->attachedGeometry(), original->attachedGeometry());
            else
                EXPECT_EQ(read->geometry(), original->geometry());
            EXPECT_EQ(read->group()->key(), original->group()->key());
        }
        EXPECT_EQ(back->projection().interior, shapes->projection().interior);
    }
    // The simple layout lists a closed ring's corners once.
    const auto simple = parseXml(member(dir.file("simple/shapes.zip"), "doc.xml"));
    // Index 0 is shape 2, the polygon; the other shape is attached and has no coordinates to list.
    // Three corners with x, y and z make 9 numbers, where a repeated closing corner would make 12.
    // The loop above has shown that the ring is closed again on loading.
    const DocNode* vertices = simple->findChild("shapes")->findChildren("shape")[0]->findChild("vertices");
    ASSERT_NE(vertices, nullptr);
    EXPECT_EQ(split(vertices->text(), " ", false).size(), 9u);
}

// Reads the store with tools that share no code with the writer, so an error made alike in writing
// and reading cannot hide. The tools must be installed: the test fails without them instead of
// being skipped.
TEST(ShapesContainer, GeometryStoreIsAGeoPackageThatOtherToolsRead) {
    ASSERT_TRUE(testing_support::haveTool("ogrinfo"));
    ASSERT_TRUE(testing_support::haveTool("sqlite3"));
    TempDir dir;
    auto shapes = std::make_shared<Shapes>();
    shapes->setProjection(OrthoProjection(CoordinateSystem(4326), matrix4x4<double>::identity()));
    shapes->addShapeWithKey(3)->setGeometry(holed);
    shapes->addShapeWithKey(6)->setGeometry(Geometry::LineString({P(10, 20, 30), P(11, 21, 31)}, true));
    shapes->addShapeWithKey(8)->setAttachedGeometry(AttachedGeometry::Point(4));
    const std::string path = dir.file("shapes.zip");
    shapes->save(path, silent);
    const std::string gpkg = dir.file("geometry.gpkg");
    // SQLite opens plain files, so the database is first taken out of the container.
    testing_support::writeFileBytes(gpkg, member(path, "geometry.gpkg"));

    const std::string features = run("ogrinfo -ro -al " + gpkg);
    // Three shapes give two features, because the attached point has no coordinates and stays in
    // the document. Feature ids are the shape keys 3 and 6, which is how a feature finds its shape
    // again.
    EXPECT_NE(features.find("Feature Count: 2"), std::string::npos) << features;
    EXPECT_NE(features.find("OGRFeature(vector_features):3"), std::string::npos) << features;
    // Both rings come out closed, as WKB wants it: 4 points for 3 corners. The flat polygon has no
    // Z, while the line string, made with true, keeps its heights.
    EXPECT_NE(features.find("POLYGON ((0 0,4 0,4 4,0 0),(1 1,2 1,2 2,1 1))"), std::string::npos) << features;
    EXPECT_NE(features.find("OGRFeature(vector_features):6"), std::string::npos) << features;
    EXPECT_NE(features.find("LINESTRING Z (10 20 30,11 21 31)"), std::string::npos) << features;
    // Sorted by id, so that the comparison does not depend on the order in which the rows were
    // inserted.
    EXPECT_EQ(run("sqlite3 " + gpkg + " 'SELECT srs_id FROM gpkg_spatial_ref_sys ORDER BY srs_id;'"),
              "-1\n0\n1\n4326\n");

    // The blob is the 40-byte header of a flat geometry and its WKB.
    const std::string shapely = run(std::string(testing_support::systemPython()) +
                                    " -c \"import sqlite3, shapely.wkb\n"
                                    "row = sqlite3.connect('" +
                                    gpkg +
                                    "').execute('SELECT geometry FROM vector_features WHERE id = 3').fetchone()\n"
                                    "p = shapely.wkb.loads(bytes(row[0][40:]))\n"
                                    "print(p.geom_type, len(p.interiors), p.area)\"");
    // The area shows that the inner ring is taken as a hole: 8 for the outer triangle less 0.5 for
    // the inner one. A wrong header length would make the WKB start at the wrong byte and fail to
    // parse.
    EXPECT_EQ(shapely, "Polygon 1 7.5\n");
}

TEST(ShapesContainer, GeoPackageRegistryRowsKeepTheirTextExactly) {
    ASSERT_TRUE(testing_support::haveTool("sqlite3"));
    TempDir dir;
    // Holds both kinds of quotes, a statement separator and a comment mark. Text pasted into a
    // statement would break on it; the row must give it back unchanged.
    const std::string name = "Grid 'north' \"zone\"; DROP TABLE x; --";
    {
        // The database lives in a block of its own and is closed before sqlite3 opens the same
        // file from another process.
        GeoPackageDatabase db;
        db.open(dir.file("registry.gpkg"));
        db.writeHeader();
        db.createBaseTables();
        db.insertSpatialRefSys(name, 7, "O'Neil", 7, "it's \"defined\"");
        // A table name cannot be bound as a parameter in SQL, so this one has to be refused with
        // an error. The query below counts the rows of gpkg_contents and so also shows that the
        // table is still there.
        EXPECT_EQ(errorOf([&] { db.createTileTable("tiles; DROP TABLE gpkg_contents"); }).empty(), false);
        db.close();
    }
    EXPECT_EQ(run("sqlite3 -separator '|' " + dir.file("registry.gpkg") +
                  " \"SELECT srs_name, organization, definition FROM gpkg_spatial_ref_sys WHERE srs_id = 7;"
                  " PRAGMA application_id; PRAGMA user_version; SELECT count(*) FROM gpkg_contents;\""),
              name + "|O'Neil|it's \"defined\"\n1196444487\n10200\n0\n");
}

// The first half feeds documents that must be refused as a whole, the second half one whose shapes
// are incomplete but still accepted. Together they mark the line between an error and leniency.
TEST(ShapesContainer, RefusedDocumentsAndLenientVertexLists) {
    TempDir dir;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    struct Refused {
        const char* body;
        const char* message;
    };
    // Each body is wrong in one respect, so that the message can be tied to it. The group in the
    // third has an id but its list has no next_id; in the fifth the list has one, and the load
    // gets as far as the shape, whose group 4 does not exist. The sixth uses the id 1 twice.
    const Refused refused[] = {
        {"<points version=\"1.2.0\"><params/></points>", "Invalid shapes document"},
        {"<shapes version=\"1.2.0\"/>", "Missing shapes parameters"},
        {"<shapes version=\"1.2.0\"><params/><groups><group id=\"0\"/></groups></shapes>", "Missing shape group id"},
        {"<shapes version=\"1.2.0\"><params/><shapes next_id=\"2\"><shape/></shapes></shapes>", "Missing shape id"},
        {"<shapes version=\"1.2.0\"><params/><groups next_id=\"1\"><group id=\"0\"/></groups>"
         "<shapes next_id=\"2\"><shape id=\"1\" group_id=\"4\"/></shapes></shapes>",
         "Invalid shape group id"},
        {"<shapes version=\"1.2.0\"><params/><shapes next_id=\"2\"><shape id=\"1\"/><shape "
         "id=\"1\"/></shapes></shapes>",
         "Duplicate element keys not allowed"},
        {"<shapes version=\"99.0.0\"><params/></shapes>", "Unsupported project version"},
    };
    for (const Refused& r : refused) {
        const std::string path = dir.file("refused.zip");
        writeDocument(path, head + r.body);
        auto shapes = std::make_shared<Shapes>(path, "");
        EXPECT_EQ(errorOf([&] { shapes->load(silent); }), r.message) << r.body;
        // A refused document must not leave the asset looking loaded, or its partial content could
        // be taken for the real one.
        EXPECT_FALSE(shapes->isLoaded());
    }

    // Vertex lists are taken as far as they go; the count decides the type.
    const std::string path = dir.file("lenient.zip");
    // Shape 1 has five numbers: two pairs, with the odd 7 dropped, and two points make a line
    // string whatever the type attribute says. Shape 2 has no full pair and ends up empty. Shape 3
    // has three pairs and becomes a ring of 4 coordinates with its closing point. Shape 4 names a
    // single marker and becomes a point.
    writeDocument(path,
                  head +
                      "<shapes version=\"1.2.0\"><params/><groups next_id=\"1\"><group id=\"0\" label=\"L\"/></groups>"
                      "<shapes next_id=\"9\">"
                      "<shape id=\"1\" type=\"polygon\"><vertices>0 0 1 1 7</vertices></shape>"
                      "<shape id=\"2\" type=\"polygon\"><vertices>5</vertices></shape>"
                      "<shape id=\"3\" type=\"polygon\"><vertices>0 0 3 0 3 3</vertices></shape>"
                      "<shape id=\"4\" type=\"polyline\"><vertex_ids>7</vertex_ids></shape>"
                      "</shapes></shapes>");
    const auto shapes = loaded(path);
    EXPECT_EQ(shapes->shape(1)->geometry().type(), Geometry::LineStringType);
    EXPECT_EQ(shapes->shape(1)->coordinateCount(), 2u);
    EXPECT_EQ(shapes->shape(2)->coordinateCount(), 0u);
    EXPECT_EQ(shapes->shape(3)->coordinateCount(), 4u);
    EXPECT_EQ(shapes->shape(4)->attachedGeometry().type(), Geometry::PointType);
    // None of the shapes names a group; they are put in the one the document has.
    EXPECT_EQ(shapes->shape(1)->group(), shapes->group(0));
    // The stored next_id decides and not the highest key in use, which would give 5. Keys of
    // shapes deleted before the save are thus not handed out again.
    EXPECT_EQ(shapes->addShape()->key(), 9);
}

// Geometries the store cannot read stay as they were: a short blob gives no geometry, an undecodable one is
// written back byte for byte instead of being replaced by an empty geometry.
TEST(ShapesContainer, UnreadableGeometriesAreKeptAndWrittenBack) {
    TempDir dir;
    auto shapes = std::make_shared<Shapes>();
    shapes->addShapeWithKey(1)->setGeometry(holed);
    shapes->addShapeWithKey(2)->setGeometry(holed);
    shapes->addShapeWithKey(3)->setGeometry(holed);
    const std::string original = dir.file("original.zip");
    shapes->save(original, silent);

    // Python's sqlite3 and zipfile damage two blobs: a truncated header, and a polygon without rings.
    const std::string damaged = dir.file("damaged.zip");
    // The escapes pass through three readers: four backslashes here are two for the shell, which
    // leaves one for Python. Blob 1 has 8 + 10 = 18 bytes, fewer than the 40 of the header. Blob 2
    // has the full 40 and then 9 bytes of WKB: byte order, polygon type and a ring count of zero.
    run(std::string(testing_support::systemPython()) +
        " -c \"import sqlite3, zipfile, sys\n"
        "src = zipfile.ZipFile('" +
        original +
        "')\n"
        "open('" +
        dir.file("g.gpkg") +
        "', 'wb').write(src.read('geometry.gpkg'))\n"
        "db = sqlite3.connect('" +
        dir.file("g.gpkg") +
        "')\n"
        "db.execute('UPDATE vector_features SET geometry = ? WHERE id = 1', "
        "(b'GP\\\\x00\\\\x03\\\\x01\\\\x00\\\\x00\\\\x00' + bytes(10),))\n"
        "bad = b'GP\\\\x00\\\\x03\\\\x01\\\\x00\\\\x00\\\\x00' + bytes(32) + b'\\\\x01\\\\x03' + bytes(7)\n"
        "db.execute('UPDATE vector_features SET geometry = ? WHERE id = 2', (bad,))\n"
        "db.commit(); db.close()\n"
        "out = zipfile.ZipFile('" +
        damaged +
        "', 'w')\n"
        "out.writestr('doc.xml', src.read('doc.xml'))\n"
        "out.write('" +
        dir.file("g.gpkg") +
        "', 'geometry.gpkg')\n"
        "out.close()\"");

    const auto back = loaded(damaged);
    // In memory the two look the same, a null geometry. Neither stops the load, and the intact
    // shape 3 next to them is read as usual.
    EXPECT_TRUE(back->shape(1)->geometry().isNull());
    EXPECT_TRUE(back->shape(2)->geometry().isNull());
    EXPECT_EQ(back->shape(3)->geometry(), holed);
    // An edit to one shape makes the asset worth saving while the unreadable neighbours have not
    // been touched.
    back->shape(3)->setLabel("touched");
    const std::string rewritten = dir.file("rewritten.zip");
    back->save(rewritten, silent);
    testing_support::writeFileBytes(dir.file("r.gpkg"), member(rewritten, "geometry.gpkg"));
    const std::string blobs =
        run("sqlite3 " + dir.file("r.gpkg") + " 'SELECT id, hex(geometry) FROM vector_features WHERE id = 2;'");
    // The 8 leading bytes, 32 zero bytes shown as 64 digits, and the 9 bytes of WKB: exactly the
    // 49 bytes put in by the script. An empty geometry encoded afresh would not match.
    EXPECT_EQ(blobs, "2|4750000301000000" + std::string(64, '0') + "010300000000000000\n");

    // An unmodified asset is not written again at its own path; elsewhere it always is.
    const auto reread = loaded(rewritten);
    // With the file gone, its absence after the save proves that nothing was written.
    filesystem::removeFile(rewritten);
    reread->save(rewritten, silent);
    EXPECT_FALSE(testing_support::pathExists(rewritten));
    reread->save(dir.file("elsewhere.zip"), silent);
    EXPECT_TRUE(testing_support::pathExists(dir.file("elsewhere.zip")));
}

// Shows where a new asset goes: its first save picks a folder beside the frame, a copy for a frame
// without a folder gets no path yet, and an asset without a frame cannot be stored at all.
TEST(ShapesContainer, FirstStoreMakesTheFolderAndCopiesFollowTheTargetFrame) {
    TempDir dir;
    saved_project::Project project(dir);
    auto shapes = std::make_shared<Shapes>();
    shapes->addShape()->setGeometry(holed);
    project.frame->setShapes(shapes);
    // Saving the document stores the shapes as well, and this is when their path is set.
    project.document->save(silent);
    EXPECT_EQ(shapes->path(), project.frameFolder() + "/shapes/shapes.zip");
    EXPECT_TRUE(testing_support::pathExists(shapes->path()));

    auto detached = Chunk::createDetached();
    const auto frame = detached->addFrame();
    // copy() returns a base type, hence the cast. It also attaches the copy to the target frame,
    // as the check on frame->shapes() shows, and the geometry comes along although there is no
    // file behind the copy.
    const auto copied = std::dynamic_pointer_cast<Shapes>(shapes->copy(frame, 0, silent));
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(copied->path().empty());
    EXPECT_EQ(frame->shapes(), copied);
    EXPECT_EQ(copied->shape(0)->geometry(), holed);

    EXPECT_EQ(errorOf([&] { std::make_shared<Shapes>()->store(silent); }), "Null frame");
}
