#include <gtest/gtest.h>

#include <functional>

#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "crs/wkt2.h"

namespace {

bool readText(const std::string& text, CoordinateSystem& system, std::string* errors = nullptr) {
    testing::internal::CaptureStderr();
    bool ok = system.initFromWkt(text);
    std::string captured = testing::internal::GetCapturedStderr();
    if (errors) *errors = captured;
    return ok;
}

const char* const base =
    "BASEGEOGCRS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",ELLIPSOID[\"WGS_1984\",6378137,298.257223563]],"
    "ANGLEUNIT[\"degree\",0.0174532925199433]]";

std::string projcrs(const std::string& method, const std::string& parameters) {
    return std::string("PROJCRS[\"p\",") + base + ",CONVERSION[\"c\",METHOD[" + method + "]" + parameters +
           "],CS[Cartesian,2],LENGTHUNIT[\"metre\",1]]";
}

TEST(Wkt2, ReadsGeodeticSystemsWithDefaults) {
    CoordinateSystem s;
    ASSERT_TRUE(readText("GEOGCRS[\"x\",DATUM[\"y\",ELLIPSOID[\"z\",6378137,298.257223563]],CS[ellipsoidal,3]]", s));
    EXPECT_EQ(s.kind, CrsGeographic3D);
    EXPECT_EQ(s.datum.primeMeridian.code, 8901);
    EXPECT_EQ(s.unit.code, 9102);
    ASSERT_TRUE(readText("GEODCRS[\"x\",DATUM[\"y\",ELLIPSOID[\"z\",6378137,298.257223563]],CS[Cartesian,3]]", s));
    EXPECT_EQ(s.kind, CrsGeocentric);
    EXPECT_EQ(s.unit.code, 9001);
    ASSERT_TRUE(readText("VERTCRS[\"v\",VDATUM[\"EGM96 geoid\"]]", s));
    EXPECT_EQ(s.kind, CrsVertical);
    EXPECT_EQ(s.unit.code, 9102);
    ASSERT_TRUE(readText("VERTCRS[\"v\",VDATUM[\"EGM96 geoid\"],CS[vertical,1]]", s));
    EXPECT_EQ(s.unit.code, 9001);
    EXPECT_EQ(s.datum.code, 5171);
    ASSERT_TRUE(readText("GEOGCRS[\"anything\",DATUM[\"y\"],ID[\"EPSG\",4326]]", s));
    EXPECT_EQ(s.code, 4326);
    ASSERT_TRUE(readText("ENGCRS[\"e\",EDATUM[\"Local Datum\"],CS[Cartesian,2],LENGTHUNIT[\"metre\",1]]", s));
    EXPECT_EQ(s.kind, CrsLocal);
    EXPECT_EQ(s.datum.row, 0);
}

TEST(Wkt2, ConversionMethodsAndParameters) {
    CoordinateSystem s;
    std::string errors;
    ASSERT_TRUE(readText(projcrs("\"not an EPSG name\",ID[\"EPSG\",9807]",
                                 ",PARAMETER[\"latitude of natural origin\",0],PARAMETER[\"x\",15,ID[\"EPSG\",8802]]"),
                         s));
    EXPECT_EQ(s.conversion.method, MethodTransverseMercator);
    EXPECT_EQ(s.conversion.parameterValue(8802), 15);
    EXPECT_EQ(s.baseOrEmpty().code, 4326);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case failures[] = {
        {projcrs("", ""), "Unsupported conversion method: \n"},
        {projcrs("\"Bonne\"", ""), "Unsupported conversion method: Bonne\n"},
        {projcrs("\"Transverse Mercator\"", ",PARAMETER[\"Zone width\",6]"), "Unsupported conversion parameter: Zone width\n"},
        {projcrs("\"Transverse Mercator\"", ",PARAMETER[\"False easting\"]"), ""},
        {"PROJCRS[\"p\",CS[Cartesian,2]]", ""},
        {std::string("COMPOUNDCRS[\"c\",") + projcrs("\"Transverse Mercator\"", "") + "]", ""},
        {"COMPOUNDCRS[\"c\",ENGCRS[\"e\",EDATUM[\"d\"]],VERTCRS[\"v\",VDATUM[\"EGM96 geoid\"]]]", ""},
        {"GEODCRS[\"x\",CS[ellipsoidal,2]]", ""},
        {"GEODCRS[\"x\",DATUM[\"y\"]]", ""},
        {"BOUNDCRS[\"x\"]", ""},
        {"", ""},
    };
    for (const Case& c : failures) {
        CoordinateSystem target(4978);
        EXPECT_FALSE(readText(c.text, target, &errors)) << c.text;
        EXPECT_EQ(errors, c.error) << c.text;
        EXPECT_EQ(target.code, 4978) << c.text;
    }
}

TEST(Wkt2, RoundTrips) {
    for (int code : {4326, 4979, 4978, 32633, 27572, 2227, 5773, 7405, 104971, 103884}) {
        CoordinateSystem system(code);
        ASSERT_TRUE(system.isValid()) << code;
        const std::string text = system.wkt2();
        EXPECT_EQ(text.find("TOWGS84"), std::string::npos);
        // Read back without the identifiers, so that the content itself must carry the system.
        CrsDefinition stripped = system;
        std::function<void(CrsDefinition&)> strip = [&](CrsDefinition& d) {
            d.authority.clear();
            d.row = -1;
            if (d.baseMutable()) strip(*d.baseMutable());
            if (d.horizontalMutable()) strip(*d.horizontalMutable());
            if (d.verticalMutable()) strip(*d.verticalMutable());
        };
        strip(stripped);
        CoordinateSystem back;
        ASSERT_TRUE(readText(toWktText(wkt2Tree(stripped)), back)) << text;
        EXPECT_EQ(back.kind, system.kind) << code;
        EXPECT_EQ(back.projectionMethod(), system.projectionMethod()) << code;
        EXPECT_TRUE(back.conversion.matches(system.conversion, 1e-12)) << code;
        EXPECT_EQ(back.unit.code, system.unit.code) << code;
        EXPECT_EQ(back.baseDatum().code, system.baseDatum().code) << code;
        EXPECT_EQ(back.code, system.code) << text;
    }
    CoordinateSystem compound("EPSG::3857+5773");
    EXPECT_NE(compound.wkt2().find("COMPOUNDCRS[\"WGS 84 / Pseudo-Mercator + EGM96 height\",PROJCRS["), std::string::npos);

    CrsDefinition fitted;
    fitted.kind = CrsLocal;
    fitted.name = "fitted";
    fitted.unit = Unit::fromCode(9001);
    fitted.conversion.method = MethodAffine;
    fitted.conversion.parameter(8624) = 1;
    fitted.conversion.parameter(8640) = 1;
    fitted.conversion.parameter(8623) = 100;
    fitted.setBase(crsdb::crsDefinition(crsdb::findCrs(4326)));
    const std::string text = toWktText(wkt2Tree(fitted));
    EXPECT_EQ(text.rfind("ENGCRS[\"fitted\",BASEGEODCRS[\"WGS 84\",", 0), 0u) << text;
    EXPECT_NE(text.find("DERIVINGCONVERSION[\"\",METHOD[\"Affine parametric transformation\",ID[\"EPSG\",9624]],"
                        "PARAMETER[\"A0\",100,LENGTHUNIT[\"metre\",1,ID[\"EPSG\",9001]],ID[\"EPSG\",8623]]"),
              std::string::npos)
        << text;
    CoordinateSystem back;
    ASSERT_TRUE(readText(text, back)) << text;
    EXPECT_EQ(back.kind, CrsLocal);
    EXPECT_EQ(back.conversion.method, MethodAffine);
    EXPECT_EQ(back.conversion.parameterValue(8623), 100);
    EXPECT_EQ(back.baseOrEmpty().code, 4326);
}

}  // namespace
