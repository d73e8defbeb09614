/*
 * Checks coordinate system definitions as values: copying, ordering, authority texts and codes,
 * units, datum shifts and the matrices built from a datum. Some systems come from the built-in
 * database by code or text, others are put together here so that one field at a time can be
 * varied. Many expectations use a three-way comparison whose 0 means equal in order, not that all
 * fields agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <limits>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"

namespace {

// Builds a projected system without an authority text of its own, so a comparison has to go on to
// the parameters. In EPSG's numbering 8802 is the longitude of natural origin, 8805 the scale
// factor there and 8806 the false easting. The base is WGS 84 from the database.
CrsDefinition transverseMercator(double falseEasting) {
    CrsDefinition d;
    d.kind = CrsProjected;
    d.name = "tm";
    d.unit = Unit::fromCode(9001);
    d.conversion.method = MethodTransverseMercator;
    d.conversion.parameter(8802) = 15;
    d.conversion.parameter(8805) = 0.9996;
    d.conversion.parameter(8806) = falseEasting;
    d.setBase(crsdb::crsDefinition(crsdb::findCrs(4326)));
    return d;
}

TEST(CoordinateSystemValue, EmptySystem) {
    CoordinateSystem a, b;
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(CoordinateSystem::compare(a, b), 0);
    EXPECT_EQ(CrsDefinition::compare(a, CrsDefinition::empty()), 0);
    // An empty system is its own base; the reference leads to the object itself and lives only as
    // long as it does.
    EXPECT_EQ(&a.baseGeodetic(), &a);
    // A row of -1 means that no database row stands behind the record.
    EXPECT_EQ(a.row, -1);
    EXPECT_EQ(a.datum.row, -1);
    EXPECT_FALSE(a.towgs84Set);
}

TEST(CoordinateSystemValue, CopiesAreDeepAndSelfContained) {
    CoordinateSystem compound("EPSG::7405");
    ASSERT_TRUE(compound.isCompound());
    CoordinateSystem copy = compound;
    // The copy owns its parts: equal content at another address.
    EXPECT_NE(copy.horizontal(), compound.horizontal());
    EXPECT_EQ(CoordinateSystem::compare(copy, compound), 0);
    // Assigning a child to its own parent copies the child before anything of the parent goes.
    CrsDefinition d = compound;
    d = *d.horizontal();
    EXPECT_EQ(d.name, "OSGB36 / British National Grid");
    EXPECT_EQ(d.baseOrEmpty().name, "OSGB36");
    CrsDefinition p = *compound.horizontal();
    // The argument is the very base that the call replaces, so it must be copied before the old
    // one is released.
    p.setBase(*p.base());
    EXPECT_EQ(p.baseOrEmpty().name, "OSGB36");
}

TEST(CoordinateSystemValue, ComparisonOrder) {
    // The same authority text decides, whatever else differs; no authority sorts first.
    CrsDefinition a = crsdb::crsDefinition(crsdb::findCrs(4326));
    CrsDefinition b = a;
    b.name = "renamed";
    b.datum.ellipsoid.semiMajorAxis = 1;
    EXPECT_EQ(CrsDefinition::compare(a, b), 0);
    CrsDefinition noAuthority = a;
    noAuthority.authority.clear();
    EXPECT_EQ(CrsDefinition::compare(noAuthority, a), -1);
    EXPECT_EQ(CrsDefinition::compare(a, noAuthority), 1);

    // A parameter the method does not use takes no part.
    CrsDefinition tm1 = transverseMercator(500000), tm2 = transverseMercator(500000);
    tm2.conversion.parameter(8824) = 42;
    EXPECT_EQ(CrsDefinition::compare(tm1, tm2), 0);
    // One more metre of false easting sorts tm3 after tm1, and swapping the arguments must flip
    // the sign, or sorting would break.
    CrsDefinition tm3 = transverseMercator(500001);
    EXPECT_EQ(CrsDefinition::compare(tm1, tm3), -1);
    EXPECT_EQ(CrsDefinition::compare(tm3, tm1), 1);

    // An absent vertical part compares like the empty definition.
    CrsDefinition c1;
    c1.kind = CrsCompound;
    c1.setHorizontal(tm1);
    CrsDefinition c2 = c1;
    c2.setVertical(CrsDefinition());
    EXPECT_EQ(CrsDefinition::compare(c1, c2), 0);

    // Usable as the order of a map.
    std::vector<CrsDefinition> systems = {tm3, tm1, a, noAuthority};
    std::sort(systems.begin(), systems.end(),
              [](const CrsDefinition& x, const CrsDefinition& y) { return CrsDefinition::compare(x, y) < 0; });
    // The other three have no authority text and sort before the one that does, so a must come
    // last.
    EXPECT_EQ(CrsDefinition::compare(systems.back(), a), 0);

    // Doubles that are not ordered (a NaN) count as equal.
    CrsDefinition n1 = transverseMercator(std::numeric_limits<double>::quiet_NaN());
    // With a NaN on one side neither value is below the other, so the false easting decides
    // nothing, and everything else is the same.
    EXPECT_EQ(CrsDefinition::compare(n1, tm1), 0);
}

TEST(CoordinateSystemValue, AuthorityTexts) {
    // The number alone picks the authority. The cases sit on the edges: 1023 has no text and 1024
    // does, 199999 has one and 200000 doesn't.
    EXPECT_EQ(authorityText(1023), "");
    EXPECT_EQ(authorityText(32767), "");
    EXPECT_EQ(authorityText(1024), "EPSG::1024");
    EXPECT_EQ(authorityText(60000000), "EPSG::60000000");
    EXPECT_EQ(authorityText(33000), "ESRI::33000");
    EXPECT_EQ(authorityText(199999), "ESRI::199999");
    EXPECT_EQ(authorityText(200000), "");

    // The code must suit its authority as well as the pattern: 4326 is refused under ESRI and
    // 104905 under EPSG. Any failure gives 0, be it trailing text, lower case, a space, a sign, a
    // missing number or one too large for a 32-bit int.
    const std::pair<const char*, int> cases[] = {
        {"EPSG::4326", 4326}, {"EPSG:4326", 4326},      {"EPSG::4326x", 0},    {"epsg::4326", 0},
        {"ESRI::104905", 104905}, {"ESRI::4326", 0},    {"EPSG::", 0},          {"EPSG:: 4326", 0},
        {"EPSG::-4326", 0},    {"EPSG::99999999999", 0}, {"EPSG::104905", 0},  {"", 0},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(parseAuthorityCode(text), code) << text;
    // This parser takes EPSG only, so the ESRI text accepted above gives 0.
    EXPECT_EQ(parseEpsgCode("ESRI::104905"), 0);
    EXPECT_EQ(parseEpsgCode("EPSG::9807"), 9807);

    CrsObject o;
    o.setAuthority("ESRI::104971");
    EXPECT_EQ(o.code, 104971);
    // Text and code are kept in step in both directions. No authority covers 5, so the old text is
    // emptied instead of contradicting the new code.
    o.setCode(5);
    EXPECT_EQ(o.authority, "");
}

TEST(CoordinateSystemValue, KindsUnitsAndDatums) {
    CoordinateSystem geographic3D(4979);
    ASSERT_TRUE(geographic3D.isGeographic3D());
    EXPECT_FALSE(geographic3D.isGeographic());
    // A geographic 3D system reports an angular height unit, while the 2D system below falls back
    // to the metre, so heights can't be assumed to be in metres.
    EXPECT_EQ(geographic3D.heightUnit().kind, UnitAngular);
    CoordinateSystem geographic(4326);
    EXPECT_TRUE(geographic.isGeographic());
    EXPECT_EQ(geographic.heightUnit().code, 9001);
    EXPECT_EQ(geographic.horizontalUnit().code, 9102);
    EXPECT_EQ(geographic.title(), "WGS 84 (EPSG::4326)");

    // A text may join a horizontal and a vertical code with a plus sign. The compound then answers
    // questions about projection, units and base datum through its parts.
    CoordinateSystem compound("EPSG::3857+5773");
    EXPECT_TRUE(compound.isProjected());
    EXPECT_EQ(compound.horizontalUnit().code, 9001);
    EXPECT_EQ(compound.heightUnit().code, 9001);
    EXPECT_EQ(compound.baseDatum().code, 6326);
    EXPECT_EQ(compound.projectionMethod(), MethodPseudoMercator);

    // On the WGS 84 datum a system converts to WGS 84 even without a shift record of its own.
    CoordinateSystem utm(32633);
    utm.clearTowgs84();
    EXPECT_TRUE(utm.hasTowgs84());
    EXPECT_TRUE(CoordinateSystem(104905).isValid());
    // Compatibility is about datums, not codes: the two ESRI systems go together, but 104905
    // doesn't go with WGS 84.
    EXPECT_TRUE(CoordinateSystem::datumsCompatible(CoordinateSystem(104905), CoordinateSystem(104971)));
    EXPECT_FALSE(CoordinateSystem::datumsCompatible(CoordinateSystem(104905), CoordinateSystem(4326)));

    EXPECT_TRUE(CoordinateSystem(7405).isBritishNationalGridOdn());
    EXPECT_TRUE(CoordinateSystem(7415).isAmersfoortRdNap());
    EXPECT_TRUE(CoordinateSystem(2065).hasWestingSouthing());  // S-JTSK (Ferro) / Krovak
    EXPECT_FALSE(CoordinateSystem(5514).hasWestingSouthing());  // Krovak East North
    EXPECT_TRUE(CoordinateSystem("LOCAL").hasLocalDatum());
    EXPECT_TRUE(CoordinateSystem("LOCAL").isPredefined());
}

TEST(CoordinateSystemValue, TowgsAndGeoidHeight) {
    CoordinateSystem s(4326);
    Towgs84 t;
    t.dx = 1;
    t.name = "mine";
    s.setTowgs84(t);
    EXPECT_TRUE(s.towgs84Set);
    EXPECT_EQ(s.towgs84Params().name, "mine");
    s.clearTowgs84();
    EXPECT_FALSE(s.towgs84Set);
    // Clearing lowers the flag but leaves the values readable, so dx is still 1; towgs84Set is
    // what tells whether a shift was set.
    EXPECT_EQ(s.towgs84Params().dx, 1);
    s.setGeoidHeight(12.5);
    EXPECT_TRUE(s.hasGeoidHeight());
    EXPECT_EQ(s.geoidHeight(), 12.5);
    s.clearGeoidHeight();
    // A height of 0 doesn't show whether one was set; hasGeoidHeight does.
    EXPECT_EQ(s.geoidHeight(), 0);

    Towgs84 a, b;
    a.dx = b.dx = 1;
    EXPECT_TRUE(a == b);
    // A NaN is unequal even to itself, so two records with the same values differ here. Once both
    // carry the same authority text, that text decides and the NaN no longer matters.
    b.rz = std::numeric_limits<double>::quiet_NaN();
    a.rz = b.rz;
    EXPECT_FALSE(a == b);
    a.authority = "EPSG::1314";
    EXPECT_FALSE(a == b);
    b.authority = "EPSG::1314";
    EXPECT_TRUE(a == b);
}

}  // namespace

namespace {

// Multiplies the matrix by the column (x, y, z, 1) and divides by the resulting w, so a matrix
// that keeps a scale in its last row also gives the right point. The matrix must not map the point
// to w = 0.
std::array<double, 3> apply(const matrix4x4<double>& m, double x, double y, double z) {
    std::array<double, 3> out{};
    for (int r = 0; r < 3; ++r) out[r] = m(r, 0) * x + m(r, 1) * y + m(r, 2) * z + m(r, 3);
    double w = m(3, 0) * x + m(3, 1) * y + m(3, 2) * z + m(3, 3);
    for (double& v : out) v /= w;
    return out;
}

TEST(CoordinateSystemValue, DatumShiftMatrix) {
    // The position vector example of the EPSG guidance (WGS 72 to WGS 84), as PROJ's Helmert step gives it.
    Towgs84 t;
    t.dz = 4.5;
    t.rz = 0.554;
    t.scale = 0.219;
    auto p = apply(t.matrix(), 3657660.66, 255768.55, 5201382.11);
    // The rotation is in arc seconds and the scale in parts per million. In x the scale adds
    // 0.219e-6 * 3657660.66 = 0.801, and the rotation of 2.686e-6 radians takes off 2.686e-6 *
    // 255768.55 = 0.687, which leaves the expected 0.114.
    EXPECT_NEAR(p[0], 3657660.7741, 1e-4);
    EXPECT_NEAR(p[1], 255778.4300, 1e-4);
    EXPECT_NEAR(p[2], 5201387.7491, 1e-4);
    auto identity = apply(Towgs84().matrix(), 1, 2, 3);
    EXPECT_EQ(identity, (std::array<double, 3>{1, 2, 3}));
}

TEST(CoordinateSystemValue, TopocentricFrame) {
    // Binding the reference to a data member of the temporary keeps the whole temporary alive
    // until the end of the test. That would not hold if the datum came from a function returning a
    // reference.
    const Datum& wgs84 = CoordinateSystem(4326).datum;
    const double a = wgs84.ellipsoid.semiMajorAxis;
    matrix4x4<double> frame = wgs84.topocentricFrame(0, 0, 0);
    // At latitude and longitude 0 the surface point lies on the x axis at distance a and must
    // become the origin. East is then the geocentric y axis and north the z axis, and the frame
    // gives east, north and up in that order.
    auto origin = apply(frame, a, 0, 0);
    for (double v : origin) EXPECT_NEAR(v, 0, 1e-9);
    auto north = apply(frame, a, 0, 1);
    EXPECT_NEAR(north[1], 1, 1e-12);
    auto east = apply(frame, a, 1, 0);
    EXPECT_NEAR(east[0], 1, 1e-12);
    // Up at 45 degrees north, 90 east points along (0, cos, sin).
    matrix4x4<double> tilted = wgs84.topocentricFrame(45, 90, 100);
    // The third row is the up direction. Its x part is cos 45 * cos 90 = 0, its y part cos 45 *
    // sin 90 and its z part sin 45, both 0.7071.
    EXPECT_NEAR(tilted(2, 0), 0, 1e-15);
    EXPECT_NEAR(tilted(2, 1), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(tilted(2, 2), std::sqrt(0.5), 1e-15);
    // An ellipsoid without axes turns about the centre of the earth.
    Datum none;
    matrix4x4<double> centred = none.topocentricFrame(10, 20, 0);
    EXPECT_EQ(centred(0, 3), 0.0);
    EXPECT_EQ(centred(1, 3), 0.0);
    EXPECT_EQ(centred(2, 3), 0.0);
}

}  // namespace
