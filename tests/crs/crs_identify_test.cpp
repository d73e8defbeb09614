/*
 * Checks how definitions with foreign names and no codes are matched to built-in records. The
 * identify call works in place: a match fills in the code, and without one the code stays 0. Names
 * are compared loosely and numbers within a relative tolerance, and a datum's parts are identified
 * along with it. A record that already has an authority text is left as it is, so tests that reuse
 * a matched record must reset it first.
 */
#include <gtest/gtest.h>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"

namespace {

// Sets no code or authority, so identification has only the name and the two numbers to go by.
Ellipsoid ellipsoidNamed(const std::string& name, double a, double rf) {
    Ellipsoid e;
    e.name = name;
    e.semiMajorAxis = a;
    e.inverseFlattening = rf;
    return e;
}

// The ellipsoid always has the WGS 84 values under a foreign spelling; the callers vary the names
// and the angular unit, 9102 for degrees and 9101 for radians.
CrsDefinition geographicOn(const std::string& name, const std::string& datumName, int unitCode) {
    CrsDefinition d;
    d.kind = CrsGeographic;
    d.name = name;
    d.datum.type = DatumGeodetic;
    d.datum.name = datumName;
    d.datum.ellipsoid = ellipsoidNamed("WGS_1984", 6378137, 298.257223563);
    d.datum.primeMeridian.name = "Greenwich";
    d.unit = Unit::fromCode(unitCode);
    return d;
}

TEST(Identification, Ellipsoids) {
    Ellipsoid wgs = ellipsoidNamed("WGS_1984", 6378137, 298.257223563);
    wgs.identify();
    EXPECT_EQ(wgs.code, 7030);
    EXPECT_EQ(wgs.name, "WGS 84");
    // The axis is the same as above and the flattening differs by only 5e-9 of its value, far
    // inside the tolerance, so the name has to tell the two ellipsoids apart.
    Ellipsoid grs = ellipsoidNamed("GRS_1980", 6378137, 298.257222101);
    grs.identify();
    EXPECT_EQ(grs.code, 7019);
    // Values must agree within 1e-7 of the table's.
    Ellipsoid off = ellipsoidNamed("GRS 1980", 6378137 * (1 + 2e-7), 298.257222101);
    // The axis is off by 2e-7 of its length, about 1.3 metres, which is twice the tolerance.
    off.identify();
    EXPECT_EQ(off.code, 0);
    // A sphere matches only an exact zero flattening.
    Ellipsoid sphere = ellipsoidNamed("Mars_2000_Sphere_IAU_IAG", 3396190, 0);
    sphere.identify();
    EXPECT_EQ(sphere.code, 107971);
    Ellipsoid almost = ellipsoidNamed("Mars_2000_Sphere_IAU_IAG", 3396190, 1e-12);
    almost.identify();
    EXPECT_EQ(almost.code, 0);
    Ellipsoid kept = ellipsoidNamed("anything", 1, 1);
    kept.setAuthority("EPSG::7030");
    kept.identify();
    EXPECT_EQ(kept.name, "anything");
}

TEST(Identification, DatumsAndPrimeMeridians) {
    Datum d;
    d.type = DatumGeodetic;
    d.name = "D_WGS_1984";
    d.ellipsoid = ellipsoidNamed("WGS_1984", 6378137, 298.257223563);
    d.identify();
    EXPECT_EQ(d.code, 6326);
    // Nothing was set in the prime meridian, yet identifying the datum settles it as Greenwich.
    EXPECT_EQ(d.primeMeridian.code, 8901);
    Datum wrongEllipsoid = d;
    // The copy carries the earlier match. Authority, row and code are reset so that the search
    // starts again.
    wrongEllipsoid.authority.clear();
    wrongEllipsoid.row = -1;
    wrongEllipsoid.code = 0;
    wrongEllipsoid.name = "D_WGS_1984";
    wrongEllipsoid.ellipsoid = ellipsoidNamed("GRS 1980", 6378137, 298.257222101);
    wrongEllipsoid.identify();
    // The datum name fits, but the ellipsoid is a different one, and that rules out the match.
    EXPECT_EQ(wrongEllipsoid.code, 0);
    Datum vertical;
    vertical.type = DatumVertical;
    vertical.name = "EGM96 geoid";
    vertical.identify();
    EXPECT_EQ(vertical.code, 5171);
    PrimeMeridian paris;
    paris.name = "PARIS";
    paris.longitude = 2.33722917;
    paris.identify();
    EXPECT_EQ(paris.code, 8903);
    PrimeMeridian elsewhere;
    elsewhere.name = "Paris";
    // This is the same meridian in grads, 2.33722917 / 0.9. The number is compared as it stands,
    // so the matching name isn't enough.
    elsewhere.longitude = 2.5969213;
    elsewhere.identify();
    EXPECT_EQ(elsewhere.code, 0);
}

TEST(Identification, GeographicSystems) {
    CrsDefinition esri = geographicOn("GCS_WGS_1984", "D_WGS_1984", 9102);
    esri.identify();
    EXPECT_EQ(esri.code, 4326);
    EXPECT_EQ(esri.name, "WGS 84");
    // There is no built-in WGS 84 in radians.
    CrsDefinition radians = geographicOn("GCS_WGS_1984", "D_WGS_1984", 9101);
    radians.identify();
    EXPECT_EQ(radians.code, 0);
    // The datum is identified even though the system as a whole is not.
    EXPECT_EQ(radians.datum.code, 6326);
    // A nameless definition takes the first system of its datum and unit that is not deprecated.
    CrsDefinition nameless = geographicOn("", "D_WGS_1984", 9102);
    nameless.identify();
    ASSERT_GE(nameless.row, 0);
    EXPECT_FALSE(nameless.deprecated);
    EXPECT_EQ(nameless.datum.code, 6326);
    // An authority text is never second-guessed.
    CrsDefinition claimed = geographicOn("GCS_WGS_1984", "D_WGS_1984", 9102);
    claimed.setAuthority("EPSG::4326");
    // The unit contradicts 4326 on purpose: if the record were reloaded from the database, it
    // would turn back into 9102.
    claimed.unit = Unit::fromCode(9101);
    claimed.identify();
    EXPECT_EQ(claimed.unit.code, 9101);
    EXPECT_EQ(claimed.name, "GCS_WGS_1984");
}

TEST(Identification, ProjectedAndCompoundSystems) {
    CrsDefinition zone9 = crsdb::crsDefinition(crsdb::findCrs(2451));  // JGD2000 / Japan Plane Rectangular CS IX
    ASSERT_EQ(zone9.name, "JGD2000 / Japan Plane Rectangular CS IX");
    CrsDefinition read = zone9;
    // Strips what marks the copy as a database record, leaving the foreign name and the parameters
    // to identify it.
    read.authority.clear();
    read.code = 0;
    read.row = -1;
    read.name = "JGD_2000_Japan_Zone_9";
    read.conversion.authority.clear();
    read.conversion.parameter(8806) += 1e-3;  // within 1e-7 of a false easting of 0 is only 0 itself
    // This copy keeps the extra 0.001, while the next line takes it off the other one again, back
    // to exactly 0. A relative tolerance leaves no room around 0, so only the other one matches.
    CrsDefinition shifted = read;
    read.conversion.parameter(8806) -= 1e-3;
    read.identify();
    EXPECT_EQ(read.code, 2451);
    shifted.identify();
    EXPECT_EQ(shifted.code, 0);
    // Equal parameters alone never identify a projected system.
    CrsDefinition unnamed = zone9;
    unnamed.authority.clear();
    unnamed.row = -1;
    unnamed.code = 0;
    unnamed.name = "my zone";
    unnamed.identify();
    EXPECT_EQ(unnamed.code, 0);

    CrsDefinition compound;
    compound.kind = CrsCompound;
    compound.name = "mine";
    compound.setHorizontal(crsdb::crsDefinition(crsdb::findCrs(27700)));
    compound.setVertical(crsdb::crsDefinition(crsdb::findCrs(5701)));
    // The parts identify the compound: 27700 with 5701 gives 7405. Its name plays no part and is
    // kept, whereas a matched ellipsoid or geographic system takes the built-in name.
    compound.identify();
    EXPECT_EQ(compound.code, 7405);
    EXPECT_EQ(compound.name, "mine");
}

}  // namespace
