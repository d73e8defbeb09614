/*
 * Checks the readable text a coordinate system gives of itself, as whole strings or by the order
 * of its lines, so wording, indentation and the final newline all count. The text goes from the
 * system down through units, method and parameters to the base system, datum, ellipsoid and prime
 * meridian.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "crs/coordinate_system.h"

namespace {

TEST(CrsDescription, UtmZoneSystemIsDescribedLineByLine) {
    // Parameters equal to 0 are listed as well, and whole numbers print without decimals.
    const std::string expected =
        "Projected Coordinate System: WGS 84 / UTM zone 33N (EPSG::32633)\n"
        "Linear Units: metre (EPSG::9001)\n"
        "Projection Method: Transverse Mercator\n"
        "    Latitude of natural origin: 0\n"
        "    Longitude of natural origin: 15\n"
        "    Scale factor at natural origin: 0.9996\n"
        "    False easting: 500000\n"
        "    False northing: 0\n"
        "Geographic Coordinate System: WGS 84 (EPSG::4326)\n"
        "Angular Units: degree (EPSG::9102)\n"
        "Geodetic Datum: World Geodetic System 1984 ensemble (EPSG::6326)\n"
        "Ellipsoid: WGS 84 (EPSG::7030)\n"
        "Prime Meridian: Greenwich (EPSG::8901)\n";
    EXPECT_EQ(CoordinateSystem("EPSG::32633").descriptionText(), expected);
}

TEST(CrsDescription, EmptyAndPartialSystems) {
    std::ostringstream empty;
    // Called directly, describe writes the title line even when kind and name are empty, which
    // leaves only the separator; descriptionText returns nothing for an empty system.
    CrsDefinition::describe(empty, CrsDefinition());
    EXPECT_EQ(empty.str(), ": \n");
    EXPECT_EQ(CoordinateSystem().descriptionText(), "");

    // A compound system: its own title, then both parts in full, and no units line of its own.
    CoordinateSystem compound("EPSG::3857+5773");
    ASSERT_TRUE(compound.isValid());
    const std::string text = compound.descriptionText();
    // A search with rfind from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(text.rfind("Compound Coordinate System: WGS 84 / Pseudo-Mercator + EGM96 height\n"
                         "Projected Coordinate System: WGS 84 / Pseudo-Mercator (EPSG::3857)\n",
                         0),
              0u);
    EXPECT_NE(text.find("Vertical Coordinate System: EGM96 height (EPSG::5773)\nVertical Units: metre (EPSG::9001)\n"
                        "Vertical Datum: EGM96 geoid (EPSG::5171)\n"),
              std::string::npos);
    // The first units line must be the one right before the projection method. One written for the
    // compound itself would come earlier and make the two positions differ.
    EXPECT_EQ(text.find("Linear Units"), text.find("Linear Units: metre (EPSG::9001)\nProjection Method"));

    // A geographic 3D system has no units line; records without authority get no parentheses.
    CrsDefinition g3;
    g3.kind = CrsGeographic3D;
    g3.name = "g";
    g3.datum.type = DatumGeodetic;
    g3.datum.name = "d";
    g3.datum.ellipsoid.name = "e";
    g3.datum.primeMeridian.name = "p";
    std::ostringstream out;
    CrsDefinition::describe(out, g3);
    EXPECT_EQ(out.str(),
              "Geographic 3D Coordinate System: g\nGeodetic Datum: d\nEllipsoid: e\nPrime Meridian: p\n");
}

}  // namespace
