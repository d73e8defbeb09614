/*
 * Reads and writes coordinate systems as WKT1 text. Helpers assemble short definitions and catch
 * what the reader prints to the error stream, so a refusal with a message can be told from a
 * silent one. The tests go from the text written for built-in codes to defaults and lookups while
 * reading, then to projection names, fitted systems and one shared grid. Several tests read into
 * the same object again and again, which relies on a successful read replacing the earlier
 * contents.
 */
#include <gtest/gtest.h>

#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "crs/wkt1.h"

namespace {

// No AUTHORITY here, so the reader has to recognise the system by its names and numbers.
const char* const geogcs =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.0174532925199433]]";

// Wraps the base above in a PROJCS. The parameters text must bring its own leading comma; without
// the unit, the reader has to fall back on its default.
std::string projcs(const std::string& projection, const std::string& parameters, bool withUnit = true) {
    return std::string("PROJCS[\"p\",") + geogcs + ",PROJECTION[\"" + projection + "\"]" + parameters +
           (withUnit ? ",UNIT[\"Meter\",1]" : "") + "]";
}

// Reads the text; on failure returns what the reader wrote to the error stream.
bool readText(const std::string& text, CoordinateSystem& system, std::string* errors = nullptr) {
    // gtest allows one stderr capture at a time, so it must be closed before the next read.
    testing::internal::CaptureStderr();
    bool ok = system.init(text);
    std::string captured = testing::internal::GetCapturedStderr();
    if (errors) *errors = captured;
    return ok;
}

TEST(Wkt1, WritesTheBuiltInLayout) {
    EXPECT_EQ(CoordinateSystem(4326).wkt(),
              "GEOGCS[\"WGS 84\",DATUM[\"World Geodetic System 1984 ensemble\",SPHEROID[\"WGS 84\",6378137,"
              "298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],TOWGS84[0,0,0,0,0,0,0],AUTHORITY[\"EPSG\",\"6326\"]],"
              "PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.01745329251994328,"
              "AUTHORITY[\"EPSG\",\"9102\"]],AUTHORITY[\"EPSG\",\"4326\"]]");
    const std::string utm = CoordinateSystem(32633).wkt();
    EXPECT_NE(utm.find("PROJECTION[\"Transverse_Mercator\",AUTHORITY[\"EPSG\",\"9807\"]],"
                       "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",15],"
                       "PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],"
                       "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],"
                       "AUTHORITY[\"EPSG\",\"32633\"]]"),
              std::string::npos)
        << utm;
    // No WKT1 form: geographic 3D, and a projection without a WKT1 name.
    EXPECT_EQ(CoordinateSystem(4979).wkt(), "");
    CrsDefinition spherical = crsdb::crsDefinition(crsdb::findCrs(32633));
    // Just the method of a writable definition is swapped, so the empty text can only come from
    // the method.
    spherical.conversion.method = MethodMercatorSpherical;
    EXPECT_EQ(toWktText(wkt1Tree(spherical)), "");
    EXPECT_EQ(wkt1MethodName(9811), "New_Zealand_Map_Grid");
    EXPECT_EQ(wkt1MethodName(1026), "");
    EXPECT_EQ(wkt1MethodName(9624), "");
    EXPECT_EQ(wkt1ParameterName(8623), "");
    EXPECT_EQ(wkt1ParameterName(8814), "recitified_grid_angle");
}

TEST(Wkt1, ReadsDefinitionsWithDefaults) {
    CoordinateSystem s;
    ASSERT_TRUE(readText(std::string("GEOGCS[\"whatever\",DATUM[\"wrong\",SPHEROID[\"z\",1,1]],") +
                             "AUTHORITY[\"EPSG\",\"4326\"]]",
                         s));
    // The code wins over the text around it: the wrong datum name and the spheroid of 1, 1 give
    // way to the built-in definition.
    EXPECT_EQ(s.name, "WGS 84");
    EXPECT_EQ(s.datum.code, 6326);

    // Lower-case keywords are accepted. Without PRIMEM and UNIT the reader takes Greenwich (8901)
    // and degrees (9102); the ellipsoid named z keeps code 0 although its numbers are those of WGS
    // 84.
    ASSERT_TRUE(readText("geogcs[\"x\",datum[\"y\",spheroid[\"z\",6378137,298.257223563]]]", s));
    EXPECT_EQ(s.kind, CrsGeographic);
    EXPECT_EQ(s.datum.primeMeridian.code, 8901);
    EXPECT_EQ(s.unit.code, 9102);
    EXPECT_EQ(s.datum.ellipsoid.code, 0);
    // A geocentric system defaults to metres instead, and the names are enough to find code 4978.
    ASSERT_TRUE(readText("GEOCCS[\"WGS 84\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]]]", s));
    EXPECT_EQ(s.kind, CrsGeocentric);
    EXPECT_EQ(s.unit.code, 9001);
    EXPECT_EQ(s.code, 4978);

    ASSERT_TRUE(readText(geogcs, s));
    // D_WGS_1984 and WGS_1984 are recognised as EPSG 4326, and a datum shift comes along though
    // the text has no TOWGS84.
    EXPECT_EQ(s.code, 4326);
    EXPECT_TRUE(s.towgs84Set);

    ASSERT_TRUE(readText(projcs("Transverse_Mercator", ",PARAMETER[\"Central_Meridian\",15],"
                                                       "PARAMETER[\"scale_factor\",0.9996],"
                                                       "PARAMETER[\"false_easting\",500000]",
                                false),
                         s));
    // Left without a unit, a projected system falls back to metres. The mixed-case
    // Central_Meridian still reaches parameter 8802.
    EXPECT_EQ(s.kind, CrsProjected);
    EXPECT_EQ(s.unit.code, 9001);
    EXPECT_EQ(s.conversion.parameterValue(8802), 15);
    EXPECT_EQ(s.baseOrEmpty().code, 4326);

    // A shift of its own and the fixed geoid height come from the text.
    ASSERT_TRUE(readText("GEOGCS[\"x\",DATUM[\"y\",SPHEROID[\"z\",6378137,298.257223563],TOWGS84[1,2,3]]]", s));
    EXPECT_TRUE(s.towgs84Set);
    EXPECT_EQ(s.towgs84.dx, 1);
    EXPECT_EQ(s.towgs84.dz, 3);
    // Three values give only the translation; rotations and scale become 0.
    EXPECT_EQ(s.towgs84.rx, 0);
    EXPECT_EQ(s.towgs84.scale, 0);
    CoordinateSystem vertical(5773);
    vertical.setGeoidHeight(42.5);
    // The height is written only on request, and its presence does not stop the reader from
    // finding code 5773.
    EXPECT_EQ(vertical.wkt(false).find("HEIGHT"), std::string::npos);
    const std::string withHeight = vertical.wkt(true);
    EXPECT_NE(withHeight.find("VERT_DATUM[\"EGM96 geoid\",2005,HEIGHT[42.5],AUTHORITY"), std::string::npos);
    ASSERT_TRUE(readText(withHeight, s));
    EXPECT_TRUE(s.hasGeoidHeight());
    EXPECT_EQ(s.geoidHeight(), 42.5);
    EXPECT_EQ(s.code, 5773);
}

TEST(Wkt1, ProjectionNamesAndChecks) {
    struct Case {
        std::string text;
        int method;          // 0: the text is refused
        std::string error;   // what the reader reports
    };
    // Unsupported names and values are reported; the other refusals here are silent. PROJECTION
    // names are case-sensitive while parameter names are not. A second standard parallel turns
    // Lambert_Conformal_Conic into the 2SP method. Krovak takes x_scale, y_scale and
    // xy_plane_rotation as a set: -1, 1 and 90 select the north form, while -1 alone is refused.
    // An AUTHORITY code outranks an unknown projection name, so x with 9807 is read as
    // Transverse_Mercator.
    const Case cases[] = {
        {projcs("transverse_mercator", ""), 0, "Unsupported projection type: transverse_mercator\n"},
        {projcs("Transverse_Mercator", ",PARAMETER[\"bogus\",1]"), 0, "Unsupported projection parameter: bogus\n"},
        {projcs("Lambert_Conformal_Conic", ",PARAMETER[\"STANDARD_PARALLEL_2\",40]"), MethodLambertConic2SP, ""},
        {projcs("Lambert_Conformal_Conic", ",PARAMETER[\"standard_parallel_1\",40]"), MethodLambertConic1SP, ""},
        {projcs("Double_Stereographic", ""), MethodObliqueStereographic, ""},
        {projcs("Krovak", ",PARAMETER[\"x_scale\",-1],PARAMETER[\"y_scale\",1],PARAMETER[\"xy_plane_rotation\",90]"),
         MethodKrovakNorth, ""},
        {projcs("Krovak", ",PARAMETER[\"x_scale\",-1]"), 0,
         "Unsupported x_scale, y_scale or xy_plane_rotation value for selected projection\n"},
        {projcs("Mercator_Auxiliary_Sphere", ",PARAMETER[\"Auxiliary_Sphere_Type\",0]"), MethodPseudoMercator, ""},
        {projcs("Mercator_Auxiliary_Sphere", ",PARAMETER[\"Auxiliary_Sphere_Type\",1]"), 0,
         "Non zero auxiliary sphere type not supported\n"},
        {projcs("Transverse_Mercator", ",PARAMETER[\"false_easting\"]"), 0, ""},
        {std::string("PROJCS[\"p\",PROJECTION[\"Transverse_Mercator\"]]"), 0, ""},
        {std::string("PROJCS[\"p\",") + geogcs + "]", 0, ""},
        {projcs("Hotine_Oblique_Mercator", ",PARAMETER[\"rectified_grid_angle\",3]"), MethodHotineA, ""},
        {std::string("PROJCS[\"p\",") + geogcs + ",PROJECTION[\"x\",AUTHORITY[\"EPSG\",\"9807\"]]]",
         MethodTransverseMercator, ""},
        {"GEOGCS[\"x\",DATUM[\"y\"]]", 0, ""},
        {"GEOGCS[\"x\",DATUM[\"y\",SPHEROID[\"z\",6378137]]]", 0, ""},
        {"GEOGCS[\"x\"]", 0, ""},
        {"GEOGCS[]", 0, ""},
        {"GEOGCS[\"x\",DATUM[\"y\",SPHEROID[\"z\",6378137,298.257223563]],UNIT[\"u\"]]", 0, ""},
        {"COMPD_CS[\"x\",GEOGCS[\"x\"]]", 0, ""},
        {"FITTED_CS[\"x\",PARAM_MT[\"Projective\"],LOCAL_CS[\"l\",LOCAL_DATUM[\"d\",0]]]", 0, ""},
        {"SPHEROID[\"z\",6378137,298.257223563]", 0, ""},
        {"GEOGCS[\"x\",", 0, ""},
    };
    for (const Case& c : cases) {
        // None of the texts describes 4978, so a half-finished read would show.
        CoordinateSystem s(4978);
        std::string errors;
        bool ok = readText(c.text, s, &errors);
        EXPECT_EQ(ok, c.method != 0) << c.text;
        EXPECT_EQ(errors, c.error) << c.text;
        if (ok) {
            EXPECT_EQ(s.conversion.method, c.method) << c.text;
        } else {
            EXPECT_EQ(s.code, 4978) << "a failed read leaves the system as it was: " << c.text;
        }
    }
}

TEST(Wkt1, NamesWrittenBack) {
    CoordinateSystem s;
    // Double_Stereographic is understood when reading, but the writer uses Oblique_Stereographic
    // for the same method.
    ASSERT_TRUE(readText(projcs("Double_Stereographic", ",PARAMETER[\"scale_factor\",0.9999]"), s));
    EXPECT_NE(s.wkt().find("PROJECTION[\"Oblique_Stereographic\",AUTHORITY[\"EPSG\",\"9809\"]]"), std::string::npos);
    // What latitude_of_true_scale stands for depends on the projection: here it fills 8823 and
    // comes back as standard_parallel_1, while for Krovak it comes back as
    // pseudo_standard_parallel_1.
    ASSERT_TRUE(readText(projcs("Mercator_2SP", ",PARAMETER[\"latitude_of_true_scale\",45]"), s));
    EXPECT_EQ(s.conversion.parameterValue(8823), 45);
    EXPECT_NE(s.wkt().find("PARAMETER[\"standard_parallel_1\",45]"), std::string::npos);
    ASSERT_TRUE(readText(projcs("Krovak", ",PARAMETER[\"latitude_of_true_scale\",78.5]"), s));
    EXPECT_NE(s.wkt().find("PARAMETER[\"pseudo_standard_parallel_1\",78.5]"), std::string::npos);
    ASSERT_TRUE(readText(projcs("Hotine_Oblique_Mercator", ",PARAMETER[\"recitified_grid_angle\",-36.86989764584]"), s));
    EXPECT_EQ(s.conversion.parameterValue(8814), -36.86989764584);
    EXPECT_NE(s.wkt().find("PARAMETER[\"recitified_grid_angle\",-36.86989764584]"), std::string::npos);
}

TEST(Wkt1, FittedLocalSystems) {
    CrsDefinition fitted;
    fitted.kind = CrsLocal;
    fitted.name = "fitted";
    fitted.conversion.method = MethodAffine;
    // An offset and two factors for x, then the same for y. The factors have determinant 2 * 1.5 -
    // 0.5 * 0.25 = 2.875, so the matrix can be inverted.
    const double slots[] = {10, 2, 0.5, -3, 0.25, 1.5};
    const int codes[] = {8623, 8624, 8625, 8639, 8640, 8641};
    for (int i = 0; i < 6; ++i) fitted.conversion.parameter(codes[i]) = slots[i];
    fitted.setBase(crsdb::crsDefinition(crsdb::findCrs(32633)));
    // setBase comes first because the unit is taken from the base.
    fitted.unit = fitted.base()->unit;
    const std::string text = toWktText(wkt1Tree(fitted));
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("FITTED_CS[\"fitted\",PARAM_MT[\"Affine\",PARAMETER[\"num_row\",3],PARAMETER[\"num_col\",3],"
                         "PARAMETER[\"elt_0_0\",",
                         0),
              0u)
        << text;
    CoordinateSystem back;
    ASSERT_TRUE(readText(text, back));
    EXPECT_EQ(back.kind, CrsLocal);
    EXPECT_EQ(back.conversion.method, MethodAffine);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back.conversion.parameterValue(codes[i]), slots[i], 1e-12) << codes[i];
    EXPECT_EQ(back.baseOrEmpty().code, 32633);
    EXPECT_EQ(back.unit.code, 9001);
    EXPECT_EQ(back.baseDatum().code, 6326);

    ASSERT_TRUE(readText("FITTED_CS[\"singular\",PARAM_MT[\"Affine\",PARAMETER[\"elt_0_0\",0],PARAMETER[\"elt_1_1\",0]],"
                         "LOCAL_CS[\"l\",LOCAL_DATUM[\"d\",0]]]",
                         back));
    // With both diagonal elements at 0 the matrix has no inverse. The read still succeeds, with
    // all six parameters at 0.
    for (int code : codes) EXPECT_EQ(back.conversion.parameterValue(code), 0.0);
}

TEST(Wkt1, SharedBritishNationalGridOnEtrs89) {
    const CoordinateSystem& bng = crsdb::etrs89BritishNationalGrid();
    ASSERT_TRUE(bng.isProjected());
    EXPECT_EQ(bng.name, "ETRS89 / British National Grid");
    // The base is ETRS89 (4258), not the OSGB36 system the grid is usually built on. Below, 8805
    // is the scale factor at the origin and 8807 the false northing.
    EXPECT_EQ(bng.baseOrEmpty().code, 4258);
    EXPECT_EQ(bng.conversion.method, MethodTransverseMercator);
    EXPECT_EQ(bng.conversion.parameterValue(8805), 0.9996012717);
    EXPECT_EQ(bng.conversion.parameterValue(8807), -100000);
    EXPECT_TRUE(bng.towgs84Set);
}

}  // namespace
