// The projection kernels against the worked examples of the EPSG guidance on coordinate conversions, and
// the projection wrappers' false origins and orientations.

#include <gtest/gtest.h>

#include <GeographicLib/Constants.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/map_projections.h"
#include "crs/projection_methods.h"
#include "crs/projection_kernels.h"
#include "crs/projection_surface.h"

namespace {

using namespace CoordinateOperation;

// The three parts are simply added, so they must share one sign. dms(52, 9, 22.178) is 52 + 0.15 +
// 0.0061606 = 52.1561606 degrees.
double dms(double d, double m, double s) {
    return d + m / 60.0 + s / 3600.0;
}

// The kernel is built from the major radius, the inverse flattening and the origin latitude. The
// central meridian comes first in each call, before latitude and longitude, and the results are
// relative to the projection centre, which is why the published offsets are added by hand.
TEST(ProjectionKernels, LambertAzimuthalEqualAreaWorkedExample) {
    // ETRS89 / LAEA Europe with its false easting and northing added here.
    const LambertAzimuthalEqualAreaKernel k(6378137.0, 298.257222101, 52.0);
    double x = 0, y = 0;
    k.forward(10.0, 50.0, 5.0, x, y);
    EXPECT_NEAR(x + 4321000.0, 3962799.45, 0.005);
    EXPECT_NEAR(y + 3210000.0, 2999718.85, 0.005);
    double lat = 0, lon = 0;
    k.reverse(10.0, x, y, lat, lon);
    EXPECT_NEAR(lat, 50.0, 1e-8);
    EXPECT_NEAR(lon, 5.0, 1e-12);
    // The centre itself comes back without dividing by zero.
    k.reverse(10.0, 0.0, 0.0, lat, lon);
    // Compared exactly, not within a tolerance: the centre must return the constructor's latitude
    // and the call's meridian themselves.
    EXPECT_EQ(lat, 52.0);
    EXPECT_EQ(lon, 10.0);
}

TEST(ProjectionKernels, LambertAzimuthalEqualAreaPolarAspectAndSphere) {
    double x90 = 0, y90 = 0, x = 0, y = 0;
    LambertAzimuthalEqualAreaKernel(6378137.0, 298.257223563, 90.0).forward(0.0, 80.0, 30.0, x90, y90);
    LambertAzimuthalEqualAreaKernel(6378137.0, 298.257223563, 89.999995).forward(0.0, 80.0, 30.0, x, y);
    // An origin 0.000005 degrees from the pole is treated as the pole itself, so the results are
    // identical to the last bit.
    EXPECT_EQ(x, x90);
    EXPECT_EQ(y, y90);
    for (double lat0 : {89.9999, 89.99999}) {
        LambertAzimuthalEqualAreaKernel(6378137.0, 298.257223563, lat0).forward(0.0, 80.0, 30.0, x, y);
        // From 0.00001 degrees off the pole the oblique formulas must apply again. That distance
        // is about 1.1 m on the ground, so a result within 0.5 m of the polar one would mean the
        // origin had been snapped to the pole.
        EXPECT_GT(std::hypot(x - x90, y - y90), 0.5) << lat0;
    }
    // On a sphere the kernel is the spherical projection, not NaN.
    const double r = 6371000.0;
    // An inverse flattening of 0 stands for a sphere; taken literally, 1 / 0 would spoil every
    // later term.
    const LambertAzimuthalEqualAreaKernel sphere(r, 0.0, 40.0);
    sphere.forward(-10.0, 30.0, 5.0, x, y);
    const double p0 = 40.0 * M_PI / 180, p = 30.0 * M_PI / 180, dl = 15.0 * M_PI / 180;
    // The textbook spherical formula, worked out independently of the kernel. The longitude
    // difference is 5 - (-10) = 15 degrees.
    const double kp = std::sqrt(2.0 / (1.0 + std::sin(p0) * std::sin(p) + std::cos(p0) * std::cos(p) * std::cos(dl)));
    EXPECT_NEAR(x, r * kp * std::cos(p) * std::sin(dl), 1e-6);
    EXPECT_NEAR(y, r * kp * (std::cos(p0) * std::sin(p) - std::sin(p0) * std::cos(p) * std::cos(dl)), 1e-6);
    double lat = 0, lon = 0;
    sphere.reverse(-10.0, x, y, lat, lon);
    EXPECT_NEAR(lat, 30.0, 1e-12);
    EXPECT_NEAR(lon, 5.0, 1e-12);
}

// Here the scale comes before the origin latitude in the constructor. The tolerance of half a
// millimetre matches the three decimals of the published coordinates, and the reverse call has a
// form without convergence and scale.
TEST(ProjectionKernels, ObliqueStereographicWorkedExample) {
    // Amersfoort / RD New.
    const ObliqueStereographicKernel k(6377397.155, 299.1528128, 0.9999079, dms(52, 9, 22.178));
    double x = 0, y = 0, gamma = 0, scale = 0;
    k.forward(dms(5, 23, 15.5), 53.0, 6.0, x, y, gamma, scale);
    EXPECT_NEAR(x + 155000.0, 196105.283, 0.0005);
    EXPECT_NEAR(y + 463000.0, 557057.739, 0.0005);
    double lat = 0, lon = 0;
    k.reverse(dms(5, 23, 15.5), x, y, lat, lon);
    EXPECT_NEAR(lat, 53.0, 1e-10);
    EXPECT_NEAR(lon, 6.0, 1e-10);
}

// The kernel returns westing first and southing second, both positive, while the published example
// is usually read southing first. Swapping the two outputs would exchange values near 569 km and
// 1050 km.
TEST(ProjectionKernels, KrovakWorkedExample) {
    const ObliqueConformalConicKernel k(6377397.155, 299.15281, 49.5, 78.5, 0.9999, dms(30, 17, 17.3031));
    const double lat = dms(50, 12, 32.442), lon = dms(16, 50, 59.179);
    double westing = 0, southing = 0, gamma = 0, scale = 0;
    k.forward(dms(24, 50, 0), lat, lon, westing, southing, gamma, scale);
    EXPECT_NEAR(southing, 1050538.63, 0.005);
    EXPECT_NEAR(westing, 568991.00, 0.005);
    double la = 0, lo = 0;
    k.reverse(dms(24, 50, 0), westing, southing, la, lo);
    EXPECT_NEAR(la, lat, 1e-9);
    EXPECT_NEAR(lo, lon, 1e-9);
}

TEST(ProjectionKernels, HotineObliqueMercatorWorkedExample) {
    // Timbalai 1948 / RSO Borneo (m), variant B: the kernel, then the wrapper's rotation and centre.
    const double azimuth = dms(53, 18, 56.9537), gridAngle = dms(53, 7, 48.3685);
    const double lat = dms(5, 23, 14.1129), lon = dms(115, 48, 19.8196);
    // Kernels take the inverse flattening 300.8017, but ProjectionParameters below holds the
    // flattening itself, 1 / 300.8017. Mixing the two up gives a completely different ellipsoid.
    const ObliqueMercatorKernel k(6377298.556, 300.8017, 0.99984, 4.0, azimuth);
    double u = 0, v = 0, gamma = 0, scale = 0;
    k.forward(115.0, lat, lon, u, v, gamma, scale);
    ProjectionParameters p;
    p.a = 6377298.556;
    p.f = 1.0 / 300.8017;
    p.k0 = 0.99984;
    p.lat0 = 4.0;
    p.lon0 = 115.0;
    p.azimuth = azimuth;
    p.gridAngle = gridAngle;
    p.fe = 590476.87;
    p.fn = 442857.65;
    // The flag true selects variant B, where fe and fn of the parameters belong to the projection
    // centre; false selects variant A.
    const ObliqueMercatorProjection b(p, true);
    double e = 0, n = 0;
    b.forward(lat, lon, e, n, gamma, scale);
    EXPECT_NEAR(e, 679245.73, 0.005);
    EXPECT_NEAR(n, 596562.78, 0.005);
    const double c = std::cos(gridAngle * M_PI / 180), s = std::sin(gridAngle * M_PI / 180);
    // The kernel's u runs along the skew axis and v across it; the wrapper turns them by the grid
    // angle. The sum uses b.fe and not p.fe, because variant B shifts its stored offsets so that
    // the centre, and not the origin of u and v, receives the given values.
    EXPECT_NEAR(e - b.fe, v * c + u * s, 1e-6);
    EXPECT_NEAR(n - b.fn, u * c - v * s, 1e-6);
    // The projection centre lands on the given easting and northing; variant A leaves them as they are.
    b.forward(4.0, 115.0, e, n, gamma, scale);
    EXPECT_NEAR(e, 590476.87, 1e-6);
    EXPECT_NEAR(n, 442857.65, 1e-6);
    const ObliqueMercatorProjection a(p, false);
    EXPECT_EQ(a.fe, 590476.87);
    EXPECT_EQ(a.fn, 442857.65);
    double la = 0, lo = 0;
    // The input is the published pair, rounded to a centimetre, so the angles can only agree to
    // about 1e-7 degrees, which is roughly 1 cm on the ground.
    b.reverse(679245.73, 596562.78, la, lo, gamma, scale);
    EXPECT_NEAR(la, lat, 1e-7);
    EXPECT_NEAR(lo, lon, 1e-7);
}

// This kernel takes and returns the longitude as a difference from the central meridian, so no
// meridian is passed. The samples reach both sides of the origin latitude -41 and of the meridian.
TEST(ProjectionKernels, NewZealandMapGridRoundTripAndScale) {
    const NewZealandMapGridKernel k(6378388.0, 297.0, -41.0);
    for (double lat : {-35.0, -41.0, -46.5}) {
        for (double dlon : {-5.0, 0.0, 4.0}) {
            double x = 0, y = 0, gamma = 0, scale = 0;
            k.forward(lat, dlon, x, y, gamma, scale);
            double la = 0, dl = 0;
            k.reverse(x, y, la, dl);
            EXPECT_NEAR(la, lat, 1e-9);
            EXPECT_NEAR(dl, dlon, 1e-9);
            // Convergence and scale from differences along the parallel.
            const double h = 1e-6;
            double x2 = 0, y2 = 0, g2 = 0, k2 = 0;
            k.forward(lat, dlon + h, x2, y2, g2, k2);
            const double dx = (x2 - x) / (h * M_PI / 180), dy = (y2 - y) / (h * M_PI / 180);
            // The squared eccentricity is f * (2 - f) with f = 1/297, about 0.0067227.
            const double e2 = (2.0 - 1.0 / 297.0) / 297.0, sp = std::sin(lat * M_PI / 180);
            // Metres on the ground per radian of longitude at this latitude. Dividing the
            // projected length per radian by it gives the scale.
            const double parallelRadius = 6378388.0 / std::sqrt(1.0 - e2 * sp * sp) * std::cos(lat * M_PI / 180);
            EXPECT_NEAR(scale, std::hypot(dx, dy) / parallelRadius, 1e-6);
            // Convergence is in degrees and positive where the image of the parallel climbs
            // towards the east.
            EXPECT_NEAR(gamma, std::atan2(dy, dx) * 180 / M_PI, 1e-5);
        }
    }
}

TEST(ProjectionKernels, PseudoMercatorTakesTheShortWayAcrossTheAntimeridian) {
    const double a = 6378137.0;
    const PseudoMercatorKernel k(a);
    double x = 0, y = 0, gamma = 0, scale = 0;
    // The plain difference of -340 degrees has to be reduced to +20, giving x of about 2226390 m
    // instead of a large negative value.
    k.forward(170.0, 0.0, -170.0, x, y, gamma, scale);
    EXPECT_NEAR(x, a * 20.0 * GeographicLib::Math::degree(), 1e-6);
    EXPECT_EQ(scale, 1.0);
    double lat = 0, lon = 0;
    // The central meridian 540 is brought into range as +180, not as -180.
    k.reverse(540.0, 0.0, 0.0, lat, lon, gamma, scale);
    EXPECT_EQ(lon, 180.0);
}

TEST(ProjectionKernels, ConstructorsNameTheFirstBadParameter) {
    // Runs a constructor and returns the text of its exception, or an empty string if it succeeds.
    auto message = [](auto make) {
        try {
            make();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message([] { PseudoMercatorKernel(0.0); }), "Major radius is not positive");
    // An inverse flattening of 1 makes the minor radius a * (1 - 1) = 0.
    EXPECT_EQ(message([] { LambertAzimuthalEqualAreaKernel(6378137.0, 1.0, 0.0); }), "Minor radius is not positive");
    // NaN fails every comparison, so a test written as "radius <= 0" would let it through; the
    // check has to demand a positive radius.
    EXPECT_EQ(message([] { LambertAzimuthalEqualAreaKernel(6378137.0, std::nan(""), 0.0); }),
              "Minor radius is not positive");
    EXPECT_EQ(message([] { LambertAzimuthalEqualAreaKernel(6378137.0, 298.257223563, 91.0); }),
              "Standard latitude not in [-90d, 90d]");
    // The latitude 120 is out of range as well, but the scale is checked first and its message
    // wins.
    EXPECT_EQ(message([] { ObliqueConformalConicKernel(6377397.155, 299.15281, 120.0, 78.5, 0.0, 30.0); }),
              "Scale is not positive");
    EXPECT_EQ(message([] { ObliqueStereographicKernel(6377397.155, 299.1528128, 1.0, 52.0); }), "");
}

// ---------------------------------------------------------------------------------------------------------
// Map projections of whole systems

vector3<double> project(const CoordinateSystem& projected, double lon, double lat) {
    // Takes longitude before latitude, the reverse of the kernels. Starting from the system's own
    // base keeps datum shifts out of the result.
    return CoordinateSystem::transform({lon, lat, 0.0}, CoordinateSystem(projected.baseOrEmpty()), projected);
}

TEST(MapProjections, FalseOriginsAndOrientations) {
    // Transverse Mercator with latitude of origin 49 and false northing -100000.
    vector3<double> p = project(CoordinateSystem(27700), -2.0, 49.0);
    EXPECT_NEAR(p.x, 400000.0, 1e-6);
    EXPECT_NEAR(p.y, -100000.0, 1e-6);
    // South orientated: the origin keeps its false easting and northing; x grows westwards.
    const CoordinateSystem lo15(2046);
    p = project(lo15, 15.0, 0.0);
    EXPECT_NEAR(p.x, 0.0, 1e-6);
    EXPECT_NEAR(p.y, 0.0, 1e-6);
    // Longitude 14 lies west of the meridian 15, so a positive x shows the turned axis.
    EXPECT_GT(project(lo15, 14.0, -30.0).x, 0.0);
    // Lambert 2SP and Albers: the false origin lands on the false easting and northing.
    p = project(CoordinateSystem(2154), 3.0, 46.5);
    EXPECT_NEAR(p.x, 700000.0, 1e-6);
    EXPECT_NEAR(p.y, 6600000.0, 1e-6);
    p = project(CoordinateSystem(5070), -96.0, 23.0);
    EXPECT_NEAR(p.x, 0.0, 1e-6);
    EXPECT_NEAR(p.y, 0.0, 1e-6);
    // Polar stereographic (variant C): the false origin lies on the standard parallel.
    p = project(CoordinateSystem(2985), 140.0, -67.0);
    EXPECT_NEAR(p.x, 300000.0, 1e-6);
    EXPECT_NEAR(p.y, 200000.0, 1e-6);
    // Krovak north orientated is Krovak negated.
    const vector3<double> south = project(CoordinateSystem(5513), 16.85, 50.2);
    const vector3<double> north = project(CoordinateSystem(5514), 16.85, 50.2);
    EXPECT_NEAR(north.x, -south.x, 1e-6);
    EXPECT_NEAR(north.y, -south.y, 1e-6);
}

TEST(MapProjections, EveryProjectedSystemStaysInMetres) {
    // The spherical Mercator converts metres as metres: a point a thousand kilometres out is an ordinary
    // longitude and latitude, not a million degrees.
    CrsDefinition d;
    d.kind = CrsProjected;
    d.name = "Spherical Mercator test";
    d.conversion.method = MethodMercatorSpherical;
    crsdb::unitByCode(9001, d.unit);
    d.setBase(CoordinateSystem(4326).definition());
    const CoordinateSystem spherical(d);
    const vector3<double> g = CoordinateSystem::transform({1.0e6, 1.0e6, 0.0}, spherical, CoordinateSystem(4326));
    // At the equator's scale x becomes 1000000 / 6378137 radians, about 8.98 degrees. The latitude
    // for the same y comes out slightly smaller, near 8.95, hence the bounds 8 and 9.
    EXPECT_NEAR(g.x, 1.0e6 / 6378137.0 * 180.0 / M_PI, 1e-9);
    EXPECT_GT(g.y, 8.0);
    EXPECT_LT(g.y, 9.0);
    d.conversion.method = MethodMercatorC;
    const vector3<double> c = CoordinateSystem::transform({1.0e6, 1.0e6, 0.0}, CoordinateSystem(d), CoordinateSystem(4326));
    EXPECT_LT(std::fabs(c.x), 10.0);
    EXPECT_LT(std::fabs(c.y), 10.0);
}

TEST(MapProjections, SphericalOnlyAndLocalProjections) {
    // Equidistant cylindrical refuses an ellipsoid at every use.
    try {
        project(CoordinateSystem(4087), 10.0, 10.0);
        // FAIL returns from the test at once, so the orthographic checks below run only after the
        // expected exception.
        FAIL() << "no error on an ellipsoid";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Non zero flattening is not supported for equidistant cylindrical projection");
    }
    ProjectionParameters p;
    p.a = 6378137.0;
    p.f = 1.0 / 298.257223563;
    p.lat0 = 45.0;
    p.lon0 = 5.0;
    p.azimuth = 30.0;
    p.k0 = 0.99;
    p.fe = 1000.0;
    p.fn = 2000.0;
    const LocalOrthographic ortho(p);
    double x = 0, y = 0, gamma = 0, k = 0;
    ortho.forward(45.0, 5.0, x, y, gamma, k);
    // The offsets are added after turning and scaling, so the origin lands on them exactly
    // whatever the azimuth and k0 are.
    EXPECT_NEAR(x, 1000.0, 1e-6);
    EXPECT_NEAR(y, 2000.0, 1e-6);
    ortho.forward(45.3, 5.4, x, y, gamma, k);
    double lat = 0, lon = 0;
    ortho.reverse(x, y, lat, lon, gamma, k);
    EXPECT_NEAR(lat, 45.3, 1e-10);
    EXPECT_NEAR(lon, 5.4, 1e-10);
}

TEST(ProjectionSurfaces, CylinderAndSphere) {
    auto near = [](const vector3<double>& a, const vector3<double>& b) {
        return std::fabs(a.x - b.x) < 1e-12 && std::fabs(a.y - b.y) < 1e-12 && std::fabs(a.z - b.z) < 1e-12;
    };
    // The second argument picks the surface: 0 leaves points as they are, 1 is a cylinder around
    // z, 2 a sphere. On the cylinder x is an arc length, y the height along the axis and z the
    // distance off the surface, so {0, 5, 0} at radius 10 becomes {10, 0, 5}.
    EXPECT_TRUE(near(surfaceToCartesian({0, 5, 0}, 1, false, 10), {10, 0, 5}));
    // 5 * pi along a radius of 10 is a quarter turn. The flag true makes it clockwise seen from
    // +z, which ends at y = -10; false turns the other way.
    EXPECT_TRUE(near(surfaceToCartesian({5 * M_PI, 0, 0}, 1, true, 10), {0, -10, 0}));
    EXPECT_TRUE(near(cartesianToSurface({0, -10, 3}, 1, false, 10), {-5 * M_PI, 3, 0}));
    EXPECT_TRUE(near(cartesianToSurface({0, -10, 3}, 1, true, 10), {5 * M_PI, 3, 0}));
    // A point on the axis has no direction: its arc length is 0 and it lies a full radius inside
    // the surface, giving z = -10.
    EXPECT_TRUE(near(cartesianToSurface({0, 0, 4}, 1, false, 10), {0, 4, -10}));
    // On the sphere x and y are longitude and latitude in radians. Radius 1 plus height 1 at the
    // pole gives z = 2.
    EXPECT_TRUE(near(surfaceToCartesian({0, M_PI / 2, 1}, 2, false, 1), {0, 0, 2}));
    EXPECT_TRUE(near(cartesianToSurface({0, 0, 2}, 2, false, 1), {0, M_PI / 2, 1}));
    EXPECT_TRUE(near(surfaceToCartesian({1, 2, 3}, 0, true, 5), {1, 2, 3}));
}

}  // namespace
