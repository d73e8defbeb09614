/*
 * Checks geometries through their whole life: building, measuring, editing, and conversion to and
 * from binary, text and GeoPackage blobs. Coordinate geometries and attached ones, which hold
 * integer indices in place of coordinates, go through the same kind of builders. Most tests
 * compare a result with a count or text worked out by hand, or write a value and read it back.
 * Rings are given open in most cases, and the checks rely on the builders repeating the first
 * point at the end.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "document/attached_geometry.h"
#include "document/geometry.h"
#include "document/geopackage_database.h"

namespace {

using P = vector3<double>;

// Turns a thrown exception into its message, so a table of cases can compare failures as text. An
// exception not derived from std::exception passes through.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The four corners become five stored points once the builder closes the ring.
Geometry square(double size, bool is3d = false) {
    return Geometry::Polygon({P(0, 0, 1), P(size, 0, 1), P(size, size, 1), P(0, size, 1)}, {}, is3d);
}

}  // namespace

TEST(Geometry, BuildersValidateAndCloseRings) {
    const Geometry ring = Geometry::LinearRing({P(0, 0, 0), P(1, 0, 0), P(1, 1, 0)}, false);
    EXPECT_EQ(ring.coordinates().size(), 4u);
    EXPECT_EQ(ring.coordinates().back(), P(0, 0, 0));
    // Three points that already end where they start still gain one more closing point, since a
    // stored ring has at least four. The attached builder below refuses the same shape, {1, 2, 1}.
    EXPECT_EQ(Geometry::LinearRing({P(0, 0, 0), P(1, 0, 0), P(0, 0, 0)}, false).coordinates().size(), 4u);
    struct Case {
        std::function<void()> build;
        const char* message;
    };
    // Each case gives a builder too few points or a member of the wrong kind: two points for a
    // ring, one for a line, none for a point, a line inside a multipoint.
    const Case cases[] = {
        {[] {
             Geometry::LinearRing({P(), P(1, 0, 0)}, false);
         },
         "Invalid LinearRing size"},
        {[] { Geometry::LineString(std::vector<P>{P()}, false); }, "Invalid LineString size"},
        {[] { Geometry::fromType(1, {}, false); }, "Invalid Point geometry"},
        {[] {
             Geometry::MultiPoint(std::vector<Geometry>{Geometry::LineString({P(), P(1, 1, 1)}, false)});
         },
         "Invalid MultiPoint element"},
        {[] {
             AttachedGeometry::LinearRing({1, 2, 1});
         },
         "Invalid LinearRing size"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.build), c.message);
    // Type 5 with plain points yields a null geometry, where type 1 without points throws.
    EXPECT_TRUE(Geometry::fromType(5, {P()}, false).isNull());
    // A collection is 3D when all its members are, which holds for one without members. A single
    // 2D member makes it 2D.
    EXPECT_TRUE(Geometry::MultiPoint(std::vector<Geometry>{}).is3d());
    EXPECT_FALSE(Geometry::MultiPoint({Geometry::Point(P(), true), Geometry::Point(P(), false)}).is3d());
    EXPECT_EQ(AttachedGeometry::LinearRing({1, 2, 3}).coordinates(), (std::vector<std::uint32_t>{1, 2, 3, 1}));
    EXPECT_EQ(AttachedGeometry().type(), 2);
    // Type 6 cannot be built from plain indices and falls back to the type of a default attached
    // geometry.
    EXPECT_EQ(AttachedGeometry::fromType(6, {1}).type(), 2);

    // Counting without closing repeats, area and length.
    const Geometry holed = Geometry::Polygon({P(0, 0, 0), P(4, 0, 0), P(4, 4, 0), P(0, 4, 0)},
                                             {{P(1, 1, 0), P(2, 1, 0), P(2, 2, 0), P(1, 2, 0)}}, false);
    // Points include the closing repeats, 5 + 5 = 10, while vertices leave them out, 4 + 4 = 8.
    EXPECT_EQ(holed.countPoints(), 10u);
    EXPECT_EQ(holed.countVertices(), 8u);
    // The hole is subtracted from the area, 16 - 1 = 15, but its outline adds to the length, 16 +
    // 4 = 20.
    EXPECT_DOUBLE_EQ(holed.area(), 15.0);
    EXPECT_DOUBLE_EQ(holed.length(), 20.0);
    // The area of a ring is signed: this counter-clockwise unit square gives -1. The ring may be
    // left open.
    EXPECT_DOUBLE_EQ(ringArea({P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0)}, false), -1.0);
    EXPECT_EQ(Geometry().boundingBox().min.x, Geometry::kMissing);
    const Geometry line =
        Geometry::LineString({P(0, 0, 0), Geometry::missingCoordinate(), P(3, 4, 0), P(6, 8, 0)}, false);
    // A missing coordinate splits the line. Only the piece from (3, 4) to (6, 8) counts, with
    // length 5; the lone first point adds nothing.
    EXPECT_DOUBLE_EQ(line.length(), 5.0);
    // The line has indices 0 to 3. Reading past them returns the missing coordinate and does not
    // throw.
    EXPECT_EQ(line.vertex(4), Geometry::missingCoordinate());
}

TEST(Geometry, EditingKeepsRingsClosedAndDropsWhatBecomesEmpty) {
    Geometry polygon = Geometry::Polygon({P(0, 0, 0), P(4, 0, 0), P(4, 4, 0), P(0, 4, 0), P(2, 5, 0)},
                                         {{P(1, 1, 0), P(2, 1, 0), P(2, 2, 0)}}, false);
    // The first vertex is also the closing point, so both copies have to move together.
    polygon.setVertex(0, P(-1, -1, 0));
    EXPECT_EQ(polygon.coordinates().back(), P(-1, -1, 0));
    // Numbering runs through the outer ring before the hole, so 6 falls in the hole. A triangle
    // cannot lose a vertex, so the whole hole goes.
    polygon.removeVertex(6);
    EXPECT_TRUE(polygon.geometries().empty());
    // The outer ring shrinks from five vertices to three, stored as four points.
    polygon.removeVertex(1);
    polygon.removeVertex(1);
    // A closed triangle is the smallest ring left standing.
    EXPECT_EQ(polygon.coordinates().size(), 4u);
    EXPECT_EQ(polygon.coordinates().front(), polygon.coordinates().back());
    // Losing one more vertex removes the outer ring, and the polygon becomes null with it.
    polygon.removeVertex(1);
    EXPECT_TRUE(polygon.isNull());

    Geometry points = Geometry::MultiPoint({P(1, 2, 3)}, false);
    // Inserting a vertex does not add a member to a multipoint, so the count stays at 1.
    points.insertVertex(0, P());
    EXPECT_EQ(points.countPoints(), 1u);
    points.removeVertex(0);
    EXPECT_TRUE(points.isNull());

    Geometry redistributed = square(2);
    // The square stores five points for four vertices, so six fit neither count. The refusal must
    // leave the geometry unchanged.
    EXPECT_EQ(errorOf([&] { redistributed.setAllCoordinates(std::vector<P>(6)); }), "Invalid vertex count");
    EXPECT_EQ(redistributed, square(2));
    Geometry flat = square(2);
    flat.fillZ(7);
    EXPECT_TRUE(flat.is3d());
    EXPECT_EQ(flat.vertex(2).z, 7.0);
}

TEST(Geometry, WellKnownBinaryAndTextForms) {
    // A point takes one byte for the byte order, four for the type and eight per coordinate: 5 +
    // 24 = 29, or 5 + 16 = 21 in 2D.
    EXPECT_EQ(Geometry::Point(P(1, 2, 3), true).toWkb().size(), 29u);
    EXPECT_EQ(Geometry::Point(P(1, 2, 3), false).toWkb().size(), 21u);
    const Geometry empty = Geometry::GeometryCollection({});
    const std::string emptyBytes = Geometry::GeometryCollection({}).toWkb();
    // Byte order, type and a member count of zero: 1 + 4 + 4.
    ASSERT_EQ(emptyBytes.size(), 9u);
    // Read back, an empty collection counts as 3D (all of its none members are).
    EXPECT_TRUE(Geometry::fromWkb(emptyBytes).is3d());
    EXPECT_TRUE(Geometry().toWkb().empty());
    EXPECT_TRUE(Geometry::fromWkb("").isNull());
    Geometry pointless;
    // Setting the type alone adds no coordinate; the gap is found only on writing.
    pointless.setType(Geometry::PointType);
    EXPECT_EQ(errorOf([&] { pointless.toWkb(); }), "Invalid point geometry");
    Geometry mixed = Geometry::MultiPoint({Geometry::Point(P(), false)});
    // This marks the collection as 3D but leaves its member 2D, and a collection must agree with
    // its members to be written.
    mixed.setIs3d(true);
    EXPECT_EQ(errorOf([&] { mixed.toWkb(); }), "Invalid geometry collection");
    const Geometry holed =
        Geometry::Polygon({P(0, 0, 5), P(4, 0, 5), P(4, 4, 5)}, {{P(1, 1, 5), P(2, 1, 5), P(2, 2, 5)}}, true);
    EXPECT_EQ(Geometry::fromWkb(holed.toWkb()), holed);
    // A count beyond the data is refused before anything is allocated for it.
    std::string truncated = Geometry::LineString({P(), P(1, 1, 0)}, false).toWkb();
    // The point count follows the five bytes of byte order and type, lowest byte first. Raising
    // two of its bytes turns 2 into 65535 points, far more than the data holds.
    truncated[5] = '\xff';
    truncated[6] = '\xff';
    EXPECT_EQ(errorOf([&] { Geometry::fromWkb(truncated); }), "Truncated geometry data");

    struct Case {
        const char* text;
        const char* written;
    };
    // Keywords are read in any case, but Z must stand apart from the name. A third number without
    // Z is dropped, and numbers are written with six significant digits. Text that cannot be read
    // gives a null geometry, written as "()", and one unknown member makes the whole collection
    // null.
    const Case cases[] = {
        {"point z (1 2 3)", "Point Z (1 2 3)"},
        {"POINT (1 2 3)", "Point (1 2)"},
        {"POINT EMPTY", "()"},
        {"POINTZ (1 2 3)", "()"},
        {"POLYGON ((0 0, 4 0, 4 4))", "Polygon ((0 0, 4 0, 4 4, 0 0))"},
        {"POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))",
         "Polygon ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))"},
        {"MULTIPOINT (1 2, 3 4)", "MultiPoint ((1 2), (3 4))"},
        {"MULTIPOINT ((1 2), (3 4))", "MultiPoint ((1 2), (3 4))"},
        {"MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))", "MultiLineString ((0 0, 1 1), (2 2, 3 3))"},
        {"GEOMETRYCOLLECTION (POINT (1 2), LINESTRING (0 0, 1 1))",
         "GeometryCollection (Point (1 2), LineString (0 0, 1 1))"},
        {"GEOMETRYCOLLECTION (POINT (1 2), FOO (1))", "()"},
        // Without members a collection counts as 3D.
        {"GEOMETRYCOLLECTION ()", "GeometryCollection Z ()"},
        {"LINESTRING (123456.789 1, 2 2)", "LineString (123457 1, 2 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Geometry::fromWkt(c.text).toWkt(), c.written) << c.text;

    const std::vector<AttachedGeometry> attached = {
        AttachedGeometry::Point(12),
        AttachedGeometry::Polygon({1, 2, 3}, {{4, 5, 6}}),
        AttachedGeometry::MultiPoint({4u, 7u}),
        AttachedGeometry::GeometryCollection({AttachedGeometry::LineString({10, 11, 12}), AttachedGeometry::Point(3)}),
        AttachedGeometry(),
    };
    for (const AttachedGeometry& g : attached) EXPECT_EQ(AttachedGeometry::fromWkt(g.toWkt()), g) << g.toWkt();
    EXPECT_EQ(attached[1].toWkt(), "Polygon ((1, 2, 3, 1), (4, 5, 6, 4))");
}

TEST(GeoPackageBlob, EncodesTheEnvelopeAndReadsEveryHeaderSize) {
    const Geometry holed =
        Geometry::Polygon({P(0, 0, 0), P(4, 0, 0), P(4, 4, 0)}, {{P(1, 1, 0), P(2, 1, 0), P(2, 2, 0)}}, false);
    const std::string blob = encodeGeoPackageGeometry(holed, 1);
    // The fourth byte holds the flags: bit 0 set for little-endian, and the next three bits for
    // the envelope kind, here 1. Then comes the reference system id, 1. The explicit length keeps
    // the zero bytes in the string.
    EXPECT_EQ(blob.substr(0, 8), std::string("GP\x00\x03\x01\x00\x00\x00", 8));
    // Kind 1 is four doubles, so the header takes 8 + 32 = 40 bytes.
    EXPECT_EQ(blob.size(), 40 + holed.toWkb().size());
    const std::string raised = encodeGeoPackageGeometry(square(1, true), 1);
    // Flags 5 mean envelope kind 2, with z: six doubles and a header of 56 bytes. The geometry's
    // byte order sits at 56 and its type at 57, where EB 03 is 1003, a polygon with z.
    EXPECT_EQ(raised[3], '\x05');
    EXPECT_EQ(raised.substr(57, 4), std::string("\xEB\x03\x00\x00", 4));
    EXPECT_EQ(encodeGeoPackageGeometry(Geometry(), 1).size(), 40u);

    Geometry read;
    std::int32_t srs = 0;
    ASSERT_TRUE(decodeGeoPackageGeometry(blob, read, srs));
    EXPECT_EQ(read, holed);
    EXPECT_EQ(srs, 1);
    // The envelope indicator sets the header length: 4 gives 72 bytes, 5 to 7 count as none.
    const std::string wkb = Geometry::Point(P(1, 2, 0), false).toWkb();
    struct Case {
        unsigned char flags;
        std::size_t header;
    };
    // Shifted right by one, the low flag bits give the envelope kinds 4, 5 and 7.
    for (const Case& c : {Case{0x09, 72}, Case{0x0B, 8}, Case{0x0F, 8}}) {
        std::string custom =
            std::string("GP\x00", 3) + char(c.flags) + std::string(4, '\0') + std::string(c.header - 8, '\0') + wkb;
        ASSERT_TRUE(decodeGeoPackageGeometry(custom, read, srs));
        // The y value comes out right only if the geometry was read from just behind the header.
        EXPECT_EQ(read.coordinates().front().y, 2.0);
    }
    // The flags promise a 40 byte header, but the blob has only 14 bytes.
    EXPECT_FALSE(decodeGeoPackageGeometry(std::string("GP\x00\x03", 4) + std::string(10, '\0'), read, srs));
    EXPECT_FALSE(decodeGeoPackageGeometry("XY", read, srs));
}
