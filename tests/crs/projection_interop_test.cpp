// Every supported map projection method, one or more systems each, projected and inverted by us and compared
// with PROJ (through pyproj) in one batch.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// One system to check. The start of reference tells its form: a registry code (EPSG:), a PROJ
// string (proj:), a PROJ pipeline (pipeline:), or false_origin: followed by the longitude,
// latitude, easting and northing of a fixed point, a bar and a PROJ string without offsets.
struct Case {
    std::string label;
    CoordinateSystem system;
    // The definition handed to the comparison script.
    std::string reference;
    // Longitude in x and latitude in y. With an empty list the system's method still counts as
    // covered, but no row reaches the script.
    std::vector<vector2<double>> points;
};

// Builds a projected system in metres from slot numbers instead of registry codes. As the cases
// below use them, slot 0 is the origin latitude, 1 the origin longitude, 3 the scale, 4 and 5 the
// false easting and northing, 6 the standard parallel and 8 the azimuth. Slots not listed keep the
// zero of a new conversion.
CoordinateSystem customProjected(int method, const CoordinateSystem& base, std::initializer_list<std::pair<int, double>> slots) {
    CrsDefinition d;
    d.kind = CrsProjected;
    d.name = "Test projection " + std::to_string(method);
    d.conversion.method = method;
    for (const auto& [slot, value] : slots) d.conversion.parameters[static_cast<std::size_t>(slot)] = value;
    crsdb::unitByCode(9001, d.unit);
    d.setBase(base.definition());
    return CoordinateSystem(d);
}

// The orthographic projection turned by the azimuth, scaled and shifted.
std::string orthographicReference(double lat0, double lon0, double azimuth, double k0, double fe, double fn) {
    // The affine step computes easting = c*x - s*y + fe and northing = s*x + c*y + fn. Azimuth 30
    // with scale 0.99 gives c = 0.85737 and s = 0.495.
    const double c = std::cos(azimuth * M_PI / 180.0) * k0, s = std::sin(azimuth * M_PI / 180.0) * k0;
    char text[512];
    // %.17g carries a double through text unchanged, so PROJ is given the same numbers as our
    // side.
    std::snprintf(text, sizeof text,
                  "pipeline:+proj=ortho +lat_0=%.17g +lon_0=%.17g +ellps=WGS84 +step +proj=affine +s11=%.17g "
                  "+s12=%.17g +s21=%.17g +s22=%.17g +xoff=%.17g +yoff=%.17g",
                  lat0, lon0, c, -s, s, c, fe, fn);
    return text;
}

// The origin and two points around it, in the base's units.
std::vector<vector2<double>> aroundOrigin(const CoordinateSystem& s) {
    const double lat0 = s.conversion.parameters[0], lon0 = s.conversion.parameters[1];
    // At a pole the longitude has no value to compare.
    if (std::fabs(lat0) == 90.0) return {};
    // The offsets are unequal in both axes, so swapping the axes or losing a sign changes the
    // result.
    return {{lon0, lat0}, {lon0 + 0.7, lat0 + 0.4}, {lon0 - 1.1, lat0 - 0.6}};
}

Case registryCase(int code, std::vector<vector2<double>> extra = {}) {
    Case c;
    c.system = CoordinateSystem(code);
    c.label = std::to_string(code);
    c.reference = "EPSG:" + std::to_string(code);
    c.points = aroundOrigin(c.system);
    // A system whose slot 0 holds a pole gets nothing from aroundOrigin and depends on the points
    // passed in extra.
    c.points.insert(c.points.end(), extra.begin(), extra.end());
    return c;
}

TEST(ProjectionInterop, EveryMethodAgreesWithProj) {
    std::vector<Case> cases;
    for (int code : {3857, 5514, 3395, 3388, 27572, 2101, 2154, 2227, 3068, 32633, 27700, 2046, 28992, 27200, 3375,
                     3078, 29873, 2056, 5513, 3035, 5070, 6933})
        cases.push_back(registryCase(code));
    cases.push_back(registryCase(5041, {{30.0, 75.0}, {-100.0, 82.0}}));
    cases.push_back(registryCase(3031, {{30.0, -75.0}, {-100.0, -82.0}}));
    // PROJ has no form of these two methods; their registry definitions are written out as PROJ operations.
    Case west = registryCase(2218);
    // s11=-1 negates x after the Lambert step, because this system counts x positive towards the
    // west.
    west.reference = "pipeline:+proj=lcc +lat_1=70.5 +lat_0=70.5 +lon_0=-24 +k_0=1 +ellps=intl +step +proj=affine +s11=-1";
    cases.push_back(west);
    Case polarC = registryCase(2985, {{135.0, -70.0}, {145.0, -65.0}});
    // The false origin sits on the standard parallel, not at the pole where +proj=stere has its
    // zero, so the offsets are tied to that point instead of being given as x_0 and y_0.
    polarC.reference = "false_origin:140 -67 300000 200000|+proj=stere +lat_0=-90 +lat_ts=-67 +lon_0=140 +ellps=intl";
    cases.push_back(polarC);

    const CoordinateSystem wgs84(4326);
    // The base of the registry's Mars system supplies the sphere. Its radius also goes into the
    // PROJ strings, so that both sides use the same figure.
    const CoordinateSystem marsSphere(CoordinateSystem(103885).baseOrEmpty());
    ASSERT_TRUE(marsSphere.isValid());
    const double marsRadius = marsSphere.datum.ellipsoid.semiMajorAxis;
    const std::string sphere = " +R=" + std::to_string(marsRadius);

    // Methods without a system in the registry, and the spherical cases.
    cases.push_back({"mercator spherical",
                     customProjected(MethodMercatorSpherical, wgs84, {{1, 10.0}, {4, 100.0}, {5, 200.0}}),
                     "proj:+proj=merc +a=6378137 +b=6378137 +lon_0=10 +x_0=100 +y_0=200 +units=m",
                     {{10.0, 0.0}, {12.5, 40.0}, {-30.0, -60.0}}});
    cases.push_back({"mercator C",
                     customProjected(MethodMercatorC, wgs84, {{6, 42.0}, {1, 51.0}, {0, 42.0}, {4, 1000.0}, {5, 2000.0}}),
                     "false_origin:51 42 1000 2000|+proj=merc +lat_ts=42 +lon_0=51 +ellps=WGS84",
                     {{51.0, 42.0}, {49.0, 40.0}, {53.5, 46.0}}});
    cases.push_back({"local orthographic",
                     customProjected(MethodLocalOrthographic, wgs84,
                                     {{0, 45.0}, {1, 5.0}, {8, 30.0}, {3, 0.99}, {4, 1000.0}, {5, 2000.0}}),
                     orthographicReference(45.0, 5.0, 30.0, 0.99, 1000.0, 2000.0),
                     {{5.0, 45.0}, {5.3, 45.2}, {4.6, 44.7}}});
    cases.push_back({"equidistant cylindrical", CoordinateSystem(103885), "proj:+proj=eqc" + sphere,
                     {{0.0, 0.0}, {120.0, 30.0}, {-60.0, -45.0}}});
    // For the point 140, 30 this means x = R * cos(30) * (120 degrees in radians) + 500 and y = R
    // * (30 degrees in radians) - 700.
    cases.push_back({"equidistant cylindrical lat1",
                     customProjected(MethodEquidistantCylindrical, marsSphere, {{6, 30.0}, {1, 20.0}, {4, 500.0}, {5, -700.0}}),
                     "proj:+proj=eqc +lat_ts=30 +lon_0=20 +x_0=500 +y_0=-700" + sphere,
                     {{20.0, 0.0}, {140.0, 30.0}, {-60.0, -45.0}}});
    cases.push_back({"laea sphere",
                     customProjected(MethodLambertAzimuthalEqualArea, marsSphere, {{0, 40.0}, {1, -10.0}, {4, 100.0}, {5, 50.0}}),
                     "proj:+proj=laea +lat_0=40 +lon_0=-10 +x_0=100 +y_0=50" + sphere,
                     {{-10.0, 40.0}, {5.0, 30.0}, {-40.0, 60.0}}});
    cases.push_back({"laea sphere polar",
                     customProjected(MethodLambertAzimuthalEqualArea, marsSphere, {{0, 90.0}, {1, 0.0}}),
                     "proj:+proj=laea +lat_0=90 +lon_0=0" + sphere, {{10.0, 80.0}, {-120.0, 60.0}}});

    std::set<int> methods;
    TempDir dir;
    const std::string input = dir.file("projections.tsv");
    std::ofstream out(input);
    out.precision(17);
    for (const Case& c : cases) {
        ASSERT_TRUE(c.system.isValid()) << c.label;
        methods.insert(c.system.conversion.method);
        const CoordinateSystem base(c.system.baseOrEmpty());
        for (const vector2<double>& p : c.points) {
            const vector3<double> projected = CoordinateSystem::transform({p.x, p.y, 0.0}, base, c.system);
            // Inverts our own result rather than PROJ's, so back should equal the starting point
            // whatever PROJ computes.
            const vector3<double> back = CoordinateSystem::transform(projected, c.system, base);
            out << c.label << '\t' << c.reference << '\t' << p.x << '\t' << p.y << '\t' << projected.x << '\t'
                << projected.y << '\t' << back.x << '\t' << back.y << '\n';
        }
    }
    // Closing flushes the buffered rows to disk; without it the script started below could read a
    // short file.
    out.close();
    // Methods 3 to 27: every projection method the system supports.
    EXPECT_EQ(methods.size(), 25u);
    ASSERT_TRUE(testing_support::pathExists(testing_support::systemPython()));
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    testing_support::dataPath("crs/projection_compare.py") + " " + input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
