// Conversions between whole systems, datum matrices and local frames, and the companion systems.

#include <gtest/gtest.h>

#include <GeographicLib/TransverseMercator.hpp>

#include <cmath>
#include <memory>
#include <string>

#include "crs/coordinate_operation.h"
#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"
#include "crs/matrix_ops.h"
#include "crs/projection_methods.h"

namespace {

// All seven TOWGS84 values are non-zero: three shifts in metres, three rotations in arc seconds
// and a scale difference in parts per million. A dropped, swapped or sign-flipped term therefore
// shows up in the comparisons that use this system.
const char* kUserDatum =
    "GEOGCS[\"Custom\",DATUM[\"Custom_Datum\",SPHEROID[\"International 1924\",6378388,297],"
    "TOWGS84[-87,-98,-121,0.1,-0.2,0.3,1.5]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]";

// Compares exactly, without a tolerance, so it suits matrices that should be the identity or a
// plain translation. Results of longer arithmetic need EXPECT_NEAR instead, as in the matrix
// product test below.
bool sameMatrix(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    for (int i = 0; i < 16; ++i)
        if (a[static_cast<std::size_t>(i)] != b[static_cast<std::size_t>(i)]) return false;
    return true;
}

TEST(CrsTransforms, PointsAndBoxes) {
    const vector3<double> p{1.5, -2.25, 3.0};
    // A default-constructed system on either side turns the conversion into a pass-through, so the
    // point has to come back unchanged and no tolerance is given.
    EXPECT_EQ(CoordinateSystem::transform(p, CoordinateSystem(), CoordinateSystem(4326)), p);
    EXPECT_EQ(CoordinateSystem::transform(p, CoordinateSystem(4326), CoordinateSystem()), p);
    const CoordinateSystem wgs84(4326), utm(32633);
    // The box has no extent, so its image must shrink to the image of the single point. The exact
    // comparisons below would fail if the box conversion padded its result or computed the corner
    // differently.
    const bbox3<double> point({15.0, 45.0, 10.0}, {15.0, 45.0, 10.0});
    const bbox3<double> b = CoordinateSystem::transformBox(point, wgs84, utm);
    const vector3<double> q = CoordinateSystem::transform({15.0, 45.0, 10.0}, wgs84, utm);
    EXPECT_EQ(b.min, q);
    EXPECT_EQ(b.max, q);
    const bbox2<double> b2 = CoordinateSystem::transformBox2D(bbox2<double>(14.0, 44.0, 16.0, 46.0), wgs84, utm);
    // The central meridian of zone 33 is 15 degrees, where the easting is 500000. A box from 14 to
    // 16 degrees must therefore have its edges on both sides of that value.
    EXPECT_LT(b2.x0, 500000.0);
    EXPECT_GT(b2.x1, 500000.0);
    // The lower bound equals the northing of the south-west corner. On this projection a parallel
    // bends northward away from the central meridian, so the point at 15 degrees on the same edge
    // has a smaller northing, and sampling along the edge would change this value.
    EXPECT_NEAR(b2.y0, CoordinateSystem::transform({14.0, 44.0, 0.0}, wgs84, utm).y, 1e-6);
}

TEST(CrsTransforms, DatumMatricesAndLinearConversions) {
    const CoordinateSystem custom(kUserDatum);
    const CoordinateSystem customGeocentric = custom.geoccs();
    ASSERT_EQ(customGeocentric.kind, CrsGeocentric);
    ASSERT_TRUE(customGeocentric.towgs84Set);
    const CoordinateSystem wgs84Geocentric(4978);
    const matrix4x4<double> m = CoordinateSystem::datumTransform(customGeocentric, wgs84Geocentric);
    // The right-hand factor acts first: custom to WGS 84, then WGS 84 to the target through the
    // inverse. The shift is read from the geographic system while the tested call gets its
    // geocentric companion, so the companion must have inherited all seven values.
    const matrix4x4<double> expected = crsmath::mul(crsmath::inv(wgs84Geocentric.towgs84.matrix()), custom.towgs84.matrix());
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)], 1e-9) << i;
    try {
        // Geographic coordinates are not a linear function of geocentric ones, so a matrix could
        // hold only near some origin. None is passed here, hence the throw.
        CoordinateSystem::datumTransform(wgs84Geocentric, CoordinateSystem(4326));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unspecified origin for non-linear transformation");
    }
    // The two Mars 2000 datums count as one.
    EXPECT_TRUE(sameMatrix(CoordinateSystem::datumMatrix(CoordinateSystem(104905), CoordinateSystem(104971)),
                           matrix4x4<double>::identity()));
    // This system has no matrix to WGS 84, so the identity above cannot have come from a route
    // through WGS 84. It depends on the two datums being recognised as one.
    EXPECT_THROW(CoordinateSystem::towgs84Matrix(CoordinateSystem(104905)), unsupported_datum_transform);
}

TEST(CrsTransforms, LocalFrames) {
    const CoordinateSystem geocentric(4978), utm(32633);
    // On a local datum the geodetic frame is a plain translation.
    const vector3<double> p{10.0, 20.0, 30.0};
    // Subtracting p sends (10, 20, 30) to zero and leaves the axis directions alone.
    EXPECT_TRUE(sameMatrix(CoordinateSystem::localFrame(p, geocentric, CoordinateSystem("LOCAL"), false),
                           crsmath::translation(-p)));
    // Along a projected system's axes: orthonormal where the projection is conformal, turned from true east
    // by the meridian convergence.
    const double lon = 17.5, lat = 48.0;
    // The frame takes its origin in geocentric coordinates, so the point is converted first. It
    // lies 2.5 degrees east of the zone's central meridian, which turns the grid by about 2.5 *
    // sin(48) = 1.86 degrees, far above the tolerance used below.
    const vector3<double> gp = CoordinateSystem::transform({lon, lat, 200.0}, CoordinateSystem(4979), geocentric);
    const matrix4x4<double> axes = CoordinateSystem::localFrame(gp, geocentric, utm, true);
    const matrix4x4<double> enu = CoordinateSystem::localFrame(gp, geocentric, utm, false);
    // The matrix maps geocentric coordinates to the frame, so its rows, not its columns, hold the
    // frame's axes as geocentric directions.
    const vector3<double> x{axes(0, 0), axes(0, 1), axes(0, 2)}, y{axes(1, 0), axes(1, 1), axes(1, 2)};
    EXPECT_NEAR(x.norm(), 1.0, 1e-6);
    EXPECT_NEAR(y.norm(), 1.0, 1e-6);
    EXPECT_NEAR(x.dot(y), 0.0, 1e-6);
    const vector3<double> east{enu(0, 0), enu(0, 1), enu(0, 2)}, north{enu(1, 0), enu(1, 1), enu(1, 2)};
    double tx = 0, ty = 0, gamma = 0, k = 0;
    // GeographicLib supplies the convergence independently, from the WGS 84 ellipsoid, the zone's
    // scale 0.9996 and its central meridian 15. The angle of x is measured from east towards
    // north, so a clockwise turn comes out negative and is compared with -gamma.
    GeographicLib::TransverseMercator(6378137.0, 1 / 298.257223563, 0.9996).Forward(15.0, lat, lon, tx, ty, gamma, k);
    // Grid north lies clockwise of true north by the convergence, and grid east with it.
    EXPECT_NEAR(std::atan2(x.dot(north), x.dot(east)) * 180 / M_PI, -gamma, 1e-4);
    // The frame's origin is the point itself.
    const vector3<double> origin = crsmath::apply(axes, gp);
    EXPECT_NEAR(origin.norm(), 0.0, 1e-6);
}

TEST(CompanionSystems, GeodeticCompanionsAndTheWorldSystem) {
    EXPECT_EQ(CoordinateSystem(32633).geoccs().code, 4978);
    EXPECT_EQ(CoordinateSystem(32633).geogcs().code, 4326);
    EXPECT_EQ(CoordinateSystem(4326).geogcs3D().code, 4979);
    // A local system and a height system have no geodetic base to derive a companion from, and the
    // result is an invalid system rather than an exception.
    EXPECT_FALSE(CoordinateSystem("LOCAL").geoccs().isValid());
    EXPECT_FALSE(CoordinateSystem(5773).geoccs().isValid());
    const CoordinateSystem custom(kUserDatum);
    const CoordinateSystem companion = custom.geoccs();
    EXPECT_TRUE(companion.towgs84Set);
    EXPECT_EQ(companion.towgs84.dx, -87.0);

    // Unlike geoccs, this call may leave the system's own datum: the British compound system on
    // OSGB36 is given the ETRS89 geocentric system. It also answers for a local system, where
    // geoccs returns an invalid one.
    EXPECT_EQ(CoordinateSystem(7405).geocentricCrs().code, 4936);
    EXPECT_EQ(CoordinateSystem(104971).geocentricCrs().definition().datum.code, crsdb::mars2000().datum.code);
    EXPECT_EQ(CoordinateSystem("LOCAL").geocentricCrs().name, crsdb::localCoordinates().name);

    // With no world system given, the geocentric companion of the first argument is taken. A given
    // one that is geographic is refused below, and an invalid first argument gives an invalid
    // result even with a usable world system.
    EXPECT_EQ(CoordinateSystem::resolveWorldCrs(CoordinateSystem(32633), CoordinateSystem()).code, 4978);
    try {
        CoordinateSystem::resolveWorldCrs(CoordinateSystem(32633), CoordinateSystem(4326));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid global crs: WGS 84 (EPSG::4326) for ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(CoordinateSystem::resolveWorldCrs(CoordinateSystem(), CoordinateSystem(4978)).isValid());
}

TEST(CompanionSystems, UtmZonesPseudoMercatorAndTopocentricSystems) {
    const CoordinateSystem wgs84(4326);
    struct Zone {
        double lon, lat;
        int code;
    };
    // The zone is floor((lon + 180) / 6) + 1: longitude 9 gives 31.5, so zone 32. Longitude 180
    // would give 61 and has to stay in zone 60, while -180 starts zone 1. Latitude 0 counts as
    // south, hence 32731 and not 32631.
    for (const Zone& z : {Zone{9.0, 45.0, 32632}, Zone{-0.1, -10.0, 32730}, Zone{3.0, 0.0, 32731},
                          Zone{180.0, 10.0, 32660}, Zone{-180.0, 10.0, 32601}, Zone{179.99, -5.0, 32760}})
        EXPECT_EQ(CoordinateSystem::utmZone(wgs84, {z.lon, z.lat, 0.0}).code, z.code) << z.lon << " " << z.lat;

    // Only the horizontal part is exchanged; the height part of the compound system is carried
    // over.
    const CoordinateSystem web = CoordinateSystem::pseudoMercator(CoordinateSystem("EPSG::4326+5773"), true);
    EXPECT_TRUE(web.isCompound());
    EXPECT_EQ(web.horizontalOrEmpty().code, 3857);
    EXPECT_EQ(web.name, "WGS 84 / Pseudo-Mercator + EGM96 height");
    const CoordinateSystem etrs = CoordinateSystem::pseudoMercator(CoordinateSystem(25832), true);
    EXPECT_EQ(etrs.name, "ETRS89 / Pseudo-Mercator");
    EXPECT_EQ(etrs.conversion.method, MethodPseudoMercator);

    // From a geographic system through its geocentric companion; the origin maps to zero.
    const CoordinateSystem topo = CoordinateSystem::topocentric(wgs84, {15.0, 45.0, 0.0}, true);
    ASSERT_TRUE(topo.isTopocentric());
    EXPECT_EQ(topo.name, CoordinateSystem(4978).name);
    const vector3<double> origin = CoordinateSystem::transform({15.0, 45.0, 0.0}, CoordinateSystem(4979), topo);
    EXPECT_NEAR(origin.norm(), 0.0, 1e-6);
    const vector3<double> up = CoordinateSystem::transform({15.0, 45.0, 100.0}, CoordinateSystem(4979), topo);
    EXPECT_NEAR(up.z, 100.0, 1e-6);
    // The same kind of geographic input was accepted above with the last argument true; with false
    // it is refused.
    EXPECT_THROW(CoordinateSystem::topocentric(wgs84, {0, 0, 0}, false), std::runtime_error);

    // East at the equator and Greenwich is geocentric Y.
    const matrix4x4<double> f = wgs84.localframe({6378137.0, 0.0, 0.0}, false, true);
    EXPECT_NEAR(f(0, 1), 1.0, 1e-12);
}

TEST(CompanionSystems, GridInspections) {
    auto context = std::make_shared<CoordinateOperationContext>();
    ScopedGeoidContext scoped(context);
    const CoordinateSystem compound("EPSG::4326+5773");
    EXPECT_TRUE(compound.hasMissingGrid());
    EXPECT_EQ(compound.verticalGrid(), nullptr);
    // The compound system was built before this grid existed, yet the answers below change. The
    // grid is thus looked up at the time of the call in the installed context, not stored when the
    // system is built.
    auto geoid = context->addConstantGeoidFor(compound, 40.0);
    ASSERT_TRUE(geoid);
    EXPECT_FALSE(compound.hasMissingGrid());
    EXPECT_EQ(compound.verticalGrid(), geoid);
    // Without a height part no grid is needed, so none counts as missing.
    EXPECT_FALSE(CoordinateSystem(32633).hasMissingGrid());
}

}  // namespace
