/*
 * Checks the reading of PROJ.4 text into coordinate systems and the writing of systems back to
 * text. Reading picks a projection method from the items present, fills its parameters and then
 * tries to identify a known code; on failure it returns false. Writing goes from a system's
 * definition to text, which is empty where no form exists. The two directions are not exact
 * inverses: some written methods read back as others, and false origins change units on the way.
 */
#include <gtest/gtest.h>

#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "crs/proj4.h"

namespace {

CoordinateSystem read(const std::string& text) {
    CoordinateSystem s;
    // A failed parse is recorded but does not stop the test, so the caller goes on with a default
    // system. The text is printed to show which input failed.
    EXPECT_TRUE(parseProj4(text, s)) << text;
    return s;
}

TEST(Proj4, ReadsUtmZones) {
    CoordinateSystem north = read("+proj=utm +zone=33 +datum=WGS84 +units=m");
    EXPECT_EQ(north.conversion.method, MethodTransverseMercator);
    // The central meridian follows from the zone as 6 * zone - 183, here 6 * 33 - 183 = 15.
    EXPECT_EQ(north.conversion.parameterValue(8802), 15);
    EXPECT_EQ(north.conversion.parameterValue(8805), 0.9996);
    EXPECT_EQ(north.conversion.parameterValue(8806), 500000);
    EXPECT_EQ(north.conversion.parameterValue(8807), 0);
    EXPECT_EQ(north.code, 32633);
    EXPECT_TRUE(north.towgs84Set);
    EXPECT_EQ(read("+proj=utm +zone=33 +south +datum=WGS84 +units=m").conversion.parameterValue(8807), 10000000);
    // A missing zone counts as 0 and gives -183. The word "true" in the next check counts as 1,
    // hence 6 - 183 = -177. Neither is refused.
    EXPECT_EQ(read("+proj=utm +datum=WGS84 +units=m").conversion.parameterValue(8802), -183);
    EXPECT_EQ(read("+proj=utm +zone=true +datum=WGS84 +units=m").conversion.parameterValue(8802), -177);
    // Values are rationals in the classic locale, absent ones 0.
    CoordinateSystem tm = read("+proj=tmerc +lon_0=1/3 +datum=NAD83 +units=m");
    EXPECT_DOUBLE_EQ(tm.conversion.parameterValue(8802), 1.0 / 3);
    // A missing scale factor stays 0; it is not replaced by the customary 1.
    EXPECT_EQ(tm.conversion.parameterValue(8805), 0);
    EXPECT_EQ(tm.baseOrEmpty().code, 4269);
    // PROJ.4 states false origins in metres; the definition holds them in its own unit.
    CoordinateSystem feet = read("+proj=lcc +lat_1=38.43333333333333 +lat_2=37.06666666666667 +lat_0=36.5 "
                                 "+lon_0=-120.5 +x_0=2000000.0001016 +y_0=500000.0001016 +datum=NAD83 +units=us-ft");
    EXPECT_EQ(feet.unit.code, 9003);
    // The US survey foot is 1200 / 3937 m, so 2000000.0001016 m become about 6561666.667 ft.
    EXPECT_NEAR(feet.conversion.parameterValue(8826), 6561666.667, 1e-3);
    EXPECT_EQ(feet.code, 2227);  // identified by its parameters: NAD83 / California zone 3 (ftUS)
}

TEST(Proj4, ReadsProjectionCases) {
    struct Case {
        const char* text;
        int method;
        // This is a direct index into conversion.parameters, unlike parameterValue, which takes
        // codes such as 8802.
        int slot;
        double value;
    };
    // The items present decide the method. For merc, "+k_0" without "+lat_ts" gives variant A, and
    // "+lat_ts" alone or neither gives B. For stere at a pole, "+k_0" wins over "+lat_ts"; away
    // from the pole it is oblique. For lcc, "+lat_2" selects two parallels even without a value,
    // and then "+axis=wn" selects the west-orientated form.
    const Case cases[] = {
        {"+proj=merc +lat_ts=0 +k_0=1 +datum=WGS84 +units=m", MethodPseudoMercator, 0, 0},
        {"+proj=merc +k_0=0.9 +datum=WGS84 +units=m", MethodMercatorA, 3, 0.9},
        {"+proj=merc +lat_ts=10 +datum=WGS84 +units=m", MethodMercatorB, 6, 10},
        {"+proj=merc +datum=WGS84 +units=m", MethodMercatorB, 6, 0},
        {"+proj=stere +lat_0=90 +lat_ts=90 +k_0=0.994 +datum=WGS84 +units=m", MethodPolarStereographicA, 3, 0.994},
        {"+proj=stere +lat_0=-90 +lat_ts=-71 +datum=WGS84 +units=m", MethodPolarStereographicB, 0, -71},
        {"+proj=stere +lat_0=52 +k_0=0.9999 +datum=WGS84 +units=m", MethodObliqueStereographic, 0, 52},
        {"+proj=lcc +lat_1=40 +lat_2=42 +datum=WGS84 +units=m", MethodLambertConic2SP, 7, 42},
        {"+proj=lcc +lat_1=40 +lat_2 +datum=WGS84 +units=m", MethodLambertConic2SP, 7, 0},
        {"+proj=lcc +lat_0=40 +axis=wn +datum=WGS84 +units=m", MethodLambertConicWest, 0, 40},
        {"+proj=lcc +lat_0=40 +datum=WGS84 +units=m", MethodLambertConic1SP, 0, 40},
        {"+proj=laea +lat_0=52 +lon_0=10 +datum=WGS84 +units=m", MethodLambertAzimuthalEqualArea, 1, 10},
        {"+proj=aea +lat_1=29.5 +lat_2=45.5 +datum=NAD83 +units=m", MethodAlbersEqualArea, 6, 29.5},
        {"+proj=omerc +no_uoff +lonc=115 +alpha=53.3 +gamma=53.1 +datum=WGS84 +units=m", MethodHotineA, 9, 53.1},
        {"+proj=omerc +lonc=115 +alpha=53.3 +x_0=590521.147 +datum=WGS84 +units=m", MethodHotineB, 4, 590521.147},
        {"+proj=cea +lat_ts=30 +datum=WGS84 +units=km", MethodLambertCylindricalEqualArea, 6, 30},
    };
    for (const Case& c : cases) {
        CoordinateSystem s = read(c.text);
        EXPECT_EQ(s.conversion.method, c.method) << c.text;
        EXPECT_EQ(s.conversion.parameters[static_cast<std::size_t>(c.slot)], c.value) << c.text;
    }
    EXPECT_EQ(read("+proj=latlong +datum=NAD27").code, 4267);
    // The unit of a geocentric system is not taken from the text: feet are accepted, but the
    // result is in metres (9001).
    EXPECT_EQ(read("+proj=geocent +datum=WGS84 +units=ft").unit.code, 9001);
    EXPECT_EQ(read("+proj=geocent +datum=WGS84").code, 4978);
}

TEST(Proj4, RefusesTextOutsideTheSubset) {
    for (const char* text : {
             "+proj=latlong +ellps=WGS84",                        // no datum
             "+proj=longlat +datum=WGS84",                        // only "latlong" is geographic
             "+proj=utm +zone=33 +datum=WGS84",                   // a projection needs a known unit
             "+proj=utm +zone=33 +datum=WGS84 +units=furlong",
             "+proj=utm +zone=33 +datum=WGS84+units=m",           // glued items
             "+proj=robin +datum=WGS84 +units=m",
             "+proj=utm +zone=33 +datum=wgs84 +units=m",          // names are case-sensitive
             "+proj=utm\t+zone=33 +datum=WGS84 +units=m",         // tabs do not separate
             "",
         }) {
        // The system starts as 4326 so that the check below can tell whether a refused text has
        // altered the output.
        CoordinateSystem s(4326);
        EXPECT_FALSE(parseProj4(text, s)) << text;
        EXPECT_EQ(s.code, 4326) << text;
    }
}

TEST(Proj4, Writes) {
    EXPECT_EQ(CoordinateSystem(4326).proj4(), "+proj=latlong +ellps=WGS84 +datum=WGS84");
    EXPECT_EQ(CoordinateSystem(4978).proj4(), "+proj=geocent +ellps=WGS84 +datum=WGS84 +units=m");
    EXPECT_EQ(CoordinateSystem(32632).proj4(), "+proj=utm +zone=32 +ellps=WGS84 +datum=WGS84 +units=m");
    EXPECT_EQ(CoordinateSystem(32732).proj4(), "+proj=utm +zone=32 +south +ellps=WGS84 +datum=WGS84 +units=m");
    // The codes are 32600 plus the zone in the north and 32700 plus the zone in the south, so the
    // loop covers the whole range of zones on both hemispheres.
    for (int zone = 1; zone <= 60; ++zone) {
        const std::string z = std::to_string(zone);
        EXPECT_EQ(CoordinateSystem(32600 + zone).proj4(), "+proj=utm +zone=" + z + " +ellps=WGS84 +datum=WGS84 +units=m");
        EXPECT_EQ(CoordinateSystem(32700 + zone).proj4(),
                  "+proj=utm +zone=" + z + " +south +ellps=WGS84 +datum=WGS84 +units=m");
    }
    EXPECT_EQ(CoordinateSystem(3857).proj4(),
              "+proj=merc +lat_ts=0 +lon_0=0 +k_0=1.0 +x_0=0 +y_0=0 +ellps=WGS84 +datum=WGS84 +units=m");
    EXPECT_EQ(CoordinateSystem(27700).proj4(),
              "+proj=tmerc +k_0=0.9996012717 +lon_0=-2 +lat_0=49 +x_0=400000 +y_0=-100000 +ellps=airy +units=m");
    // Ellipsoids outside the name list are written by their axes; a sphere has b equal to a.
    const std::string mars = CoordinateSystem(103884).proj4();
    EXPECT_EQ(mars, "+proj=stere +lon_0=0 +lat_0=-90 +lat_ts=-90 +k_0=1 +x_0=0 +y_0=0 +a=3396190 +b=3396190 +units=m");
    EXPECT_NE(CoordinateSystem(104905).proj4().find("+a=3396190 +b=3376200"), std::string::npos);

    // Polar stereographic C has no "+lat_0", and reads back as oblique stereographic.
    CrsDefinition variantC = crsdb::crsDefinition(crsdb::findCrs(32661));
    // Just the method is exchanged; the parameters of the polar system 32661 stay, which gives a
    // definition to write without a database entry of that kind.
    variantC.conversion.method = MethodPolarStereographicC;
    const std::string c = formatProj4(CoordinateSystem(variantC));
    EXPECT_EQ(c.find("+lat_0"), std::string::npos) << c;
    EXPECT_EQ(read(c).conversion.method, MethodObliqueStereographic);
    // South-orientated TM writes "+axis=ws", which the reader ignores.
    CrsDefinition south = crsdb::crsDefinition(crsdb::findCrs(32633));
    south.conversion.method = MethodTransverseMercatorSouth;
    const std::string ws = formatProj4(CoordinateSystem(south));
    EXPECT_NE(ws.find("+proj=tmerc +k_0=0.9996 +lon_0=15 +lat_0=0 +x_0=500000 +y_0=0 +axis=ws"), std::string::npos) << ws;
    EXPECT_EQ(read(ws).conversion.method, MethodTransverseMercator);

    // The compound system is written as its horizontal part, and the height part is lost. A purely
    // vertical, a local and an empty system have no PROJ.4 form and give an empty string.
    EXPECT_EQ(CoordinateSystem(7405).proj4(), CoordinateSystem(27700).proj4());
    EXPECT_EQ(CoordinateSystem(5773).proj4(), "");
    EXPECT_EQ(CoordinateSystem("LOCAL").proj4(), "");
    EXPECT_EQ(CoordinateSystem().proj4(), "");
    // False origins go out in metres for systems in feet.
    EXPECT_NE(CoordinateSystem(2227).proj4().find("+x_0=2000000.000101601 +y_0=500000.0001016002"), std::string::npos)
        << CoordinateSystem(2227).proj4();
}

}  // namespace

namespace {

TEST(Proj4, NumbersAreRationals) {
    // The division groups from the right: 1 / (2 / 4) = 2, where grouping from the left would give
    // 0.125.
    EXPECT_DOUBLE_EQ(read("+proj=tmerc +lon_0=1/2/4 +datum=WGS84 +units=m").conversion.parameterValue(8802), 2.0);
    EXPECT_EQ(read("+proj=tmerc +lon_0=abc +datum=WGS84 +units=m").conversion.parameterValue(8802), 0.0);
    std::string chain = "+proj=tmerc +lon_0=1";
    // One nested call per slash could exhaust the stack at this length, so the chain must be
    // evaluated without deep recursion.
    for (int i = 0; i < 200000; ++i) chain += "/1";
    EXPECT_EQ(read(chain + " +datum=WGS84 +units=m").conversion.parameterValue(8802), 1.0);
}

}  // namespace
