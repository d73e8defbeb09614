/*
 * Builds a projection object from the definition of a projected system and converts between
 * latitude/longitude and x/y with it. The stored parameters are first brought to degrees and
 * metres, then the conversion method picks the class and its variant. A class hands the curved
 * part to GeographicLib or a kernel, or computes it itself, and adds false origin and axis
 * orientation around it. Some variants move the false origin once after construction, which has to
 * happen before the first conversion. Each reverse undoes the steps of its forward in the opposite
 * order, so the two must be changed together.
 */
#include "crs/map_projections.h"

#include <GeographicLib/AlbersEqualArea.hpp>
#include <GeographicLib/CassiniSoldner.hpp>
#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/LambertConformalConic.hpp>
#include <GeographicLib/PolarStereographic.hpp>
#include <GeographicLib/TransverseMercator.hpp>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "crs/projection_methods.h"

namespace CoordinateOperation {

namespace {

// Brings a unit factor given in radians to degrees. A unit of 0.015707963 rad gives 0.9, so an
// angle stored as 55 becomes 49.5 degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRho = std::numbers::pi / 180.0;

}  // namespace

ProjectionParameters projectionParameters(const CrsDefinition& projected) {
    const CrsDefinition& base = projected.baseOrEmpty();
    ProjectionParameters p;
    p.a = base.datum.ellipsoid.semiMajorAxis;
    p.f = base.datum.ellipsoid.flattening();
    // Angles are kept in the base's angular unit, lengths in the system's own unit.
    const double angle = base.unit.factor * kDegreesPerRadian;
    // Metres per unit of the projected system: with a unit of 0.3048 m, a false easting of 1000
    // becomes 304.8. The scale factor k0 is a ratio and stays unconverted.
    const double length = projected.unit.factor;
    const auto& s = projected.conversion.parameters;
    // The slots have fixed positions for all methods, and slot 2 is not read here. The use of a
    // value still depends on the method: lat0 is the origin latitude for a transverse Mercator but
    // the standard parallel for polar stereographic B and C.
    p.lat0 = s[0] * angle;
    p.lon0 = s[1] * angle;
    p.k0 = s[3];
    p.fe = s[4] * length;
    p.fn = s[5] * length;
    p.lat1 = s[6] * angle;
    p.lat2 = s[7] * angle;
    p.azimuth = s[8] * angle;
    p.gridAngle = s[9] * angle;
    return p;
}

// Each call builds a new object. Variants whose false origin lies elsewhere than the library's own
// origin get a second step here, while the concrete type is still known; afterwards only the base
// class is visible to the caller.
std::shared_ptr<Projection> makeProjection(const CrsDefinition& projected) {
    const ProjectionParameters p = projectionParameters(projected);
    switch (projected.conversion.method) {
        case MethodPseudoMercator:
        // The spherical Mercator is the same mapping on the semi-major axis: its metres must not be read as
        // degrees.
        case MethodMercatorSpherical:
            return std::make_shared<PseudoMercatorProjection>(p);
        case MethodEquidistantCylindrical:
            return std::make_shared<EquidistantCylindrical>(p);
        case MethodKrovakNorth:
            return std::make_shared<ObliqueConformalConicProjection>(p, true);
        case MethodKrovak:
            return std::make_shared<ObliqueConformalConicProjection>(p, false);
        // A conformal cone with its standard parallel on the equator degenerates to the Mercator
        // cylinder, so the conic class serves here with k0 as the scale on the equator.
        case MethodMercatorA:
            return std::make_shared<LambertConformalConicProjection>(p, 0.0, p.k0, false);
        // Two parallels mirrored about the equator also turn the cone into a cylinder, with scale
        // 1 at lat1 and -lat1. The false origin belongs on the equator.
        case MethodMercatorB: {
            auto lcc = std::make_shared<LambertConformalConicProjection>(p, p.lat1, -p.lat1);
            lcc->setFalseOrigin(0.0);
            return lcc;
        }
        case MethodMercatorC: {
            // Variant B with its false origin on the latitude of false origin.
            auto lcc = std::make_shared<LambertConformalConicProjection>(p, p.lat1, -p.lat1);
            lcc->setFalseOrigin(p.lat0);
            return lcc;
        }
        // With a single standard parallel the library puts y = 0 on that parallel, which is lat0
        // itself, so no shift of the false origin is needed.
        case MethodLambertConic1SP:
            return std::make_shared<LambertConformalConicProjection>(p, p.lat0, p.k0, false);
        case MethodLambertConicWest:
            return std::make_shared<LambertConformalConicProjection>(p, p.lat0, p.k0, true);
        // The library chooses its own origin latitude from the two parallels, so FE and FN have to
        // be moved to lat0 explicitly.
        case MethodLambertConic2SP: {
            auto lcc = std::make_shared<LambertConformalConicProjection>(p, p.lat1, p.lat2);
            lcc->setFalseOrigin(p.lat0);
            return lcc;
        }
        case MethodCassiniSoldner:
            return std::make_shared<CassiniSoldnerProjection>(p);
        case MethodTransverseMercator:
            return std::make_shared<TransverseMercatorProjection>(p, false);
        case MethodTransverseMercatorSouth:
            return std::make_shared<TransverseMercatorProjection>(p, true);
        case MethodObliqueStereographic:
            return std::make_shared<ObliqueStereographicProjection>(p);
        case MethodPolarStereographicA:
            return std::make_shared<PolarStereographicProjection>(p, false);
        case MethodPolarStereographicB:
            return std::make_shared<PolarStereographicProjection>(p, true);
        case MethodPolarStereographicC: {
            // The false origin of variant C lies on the standard parallel, not at the pole.
            auto ps = std::make_shared<PolarStereographicProjection>(p, true);
            double x = 0.0, y = 0.0, gamma = 0.0, k = 0.0;
            ps->forward(p.lat0, p.lon0, x, y, gamma, k);
            // forward has already added fe and fn, so they are taken off to get the raw position
            // of the parallel on lon0. If that is y = -2000000 with FN 0, fn becomes 2000000 and
            // the parallel maps to 0.
            const double x0 = x - ps->fe, y0 = y - ps->fn;
            ps->fe -= x0;
            ps->fn -= y0;
            return ps;
        }
        case MethodNewZealandMapGrid:
            return std::make_shared<NewZealandMapGridProjection>(p);
        // Variants A and B share one class and differ only in where FE and FN apply: at the
        // kernel's own zero point for A, at the projection centre for B.
        case MethodHotineA:
            return std::make_shared<ObliqueMercatorProjection>(p, false);
        case MethodHotineB:
            return std::make_shared<ObliqueMercatorProjection>(p, true);
        case MethodLambertAzimuthalEqualArea:
            return std::make_shared<LambertAzimuthalEqualAreaProjection>(p);
        case MethodAlbersEqualArea: {
            auto aea = std::make_shared<AlbersEqualAreaProjection>(p, p.lat1, p.lat2);
            aea->setFalseOrigin(p.lat0);
            return aea;
        }
        // The equal-area cone with mirrored parallels becomes a cylinder, as with Mercator variant
        // B above.
        case MethodLambertCylindricalEqualArea: {
            auto aea = std::make_shared<AlbersEqualAreaProjection>(p, p.lat1, -p.lat1);
            aea->setFalseOrigin(0.0);
            return aea;
        }
        case MethodLocalOrthographic:
            return std::make_shared<LocalOrthographic>(p);
        default:
            return nullptr;
    }
}

// -------------------------------------------------------------------------------------------------------------

TransverseMercatorProjection::TransverseMercatorProjection(const ProjectionParameters& p, bool south)
    : Projection(p.a, p.f),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      southOrientated(south),
      tm_(std::make_unique<GeographicLib::TransverseMercator>(p.a, p.f, p.k0)) {
    // The library measures y from the equator, so the distance to lat0 is folded into fn once.
    // With y0 = 5000000 and FN 0, fn becomes -5000000 and lat0 maps to 0. In the south-orientated
    // case y is negated before fn is added, so y0 enters with the opposite sign.
    double x = 0.0, y0 = 0.0, gamma = 0.0, k = 0.0;
    tm_->Forward(lon0, p.lat0, lon0, x, y0, gamma, k);
    fn = south ? fn + y0 : fn - y0;
}

// Defined here because the header only forward-declares the GeographicLib class, and unique_ptr
// needs the complete type to delete it. The same holds for the other classes below that own a
// GeographicLib object.
TransverseMercatorProjection::~TransverseMercatorProjection() = default;

void TransverseMercatorProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                           double& k) const {
    tm_->Forward(lon0, lat, lon, x, y, gamma, k);
    // South-orientated axes are the usual ones turned by half a circle, so both signs flip and the
    // convergence gains 180 degrees without being reduced to a range. The flip has to precede the
    // offsets, otherwise fe and fn would be negated as well.
    if (southOrientated) {
        x = -x;
        y = -y;
        gamma += 180.0;
    }
    x += fe;
    y += fn;
}

void TransverseMercatorProjection::reverse(double x, double y, double& lat, double& lon, double& gamma,
                                           double& k) const {
    // The offsets come off before the signs are flipped back, mirroring forward.
    double u = x - fe, v = y - fn;
    if (southOrientated) {
        u = -u;
        v = -v;
    }
    tm_->Reverse(lon0, u, v, lat, lon, gamma, k);
}

// -------------------------------------------------------------------------------------------------------------

PolarStereographicProjection::PolarStereographicProjection(const ProjectionParameters& p, bool standardParallel)
    : Projection(p.a, p.f),
      lat0(p.lat0),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      ps_(std::make_unique<GeographicLib::PolarStereographic>(p.a, p.f, standardParallel ? 1.0 : p.k0)) {
    // GeographicLib sets the scale for the northern aspect; the southern one is its mirror image, so the
    // standard parallel is given by its distance from the equator.
    if (standardParallel) ps_->SetScale(std::fabs(p.lat0), 1.0);
}

PolarStereographicProjection::~PolarStereographicProjection() = default;

void PolarStereographicProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                           double& k) const {
    // The sign of lat0 selects the pole, be it the pole's own latitude or a standard parallel: -71
    // gives the southern aspect, and 0 counts as southern too. The library class has no central
    // meridian, so it receives the longitude relative to lon0.
    ps_->Forward(lat0 > 0.0, lat, lon - lon0, x, y, gamma, k);
    x += fe;
    y += fn;
}

void PolarStereographicProjection::reverse(double x, double y, double& lat, double& lon, double& gamma,
                                           double& k) const {
    ps_->Reverse(lat0 > 0.0, x - fe, y - fn, lat, lon, gamma, k);
    // The sum is not wrapped: a relative longitude of -170 with lon0 = -45 comes out as -215.
    lon += lon0;
}

// -------------------------------------------------------------------------------------------------------------

LambertConformalConicProjection::LambertConformalConicProjection(const ProjectionParameters& p,
                                                                 double standardParallel, double scale, bool west)
    : Projection(p.a, p.f),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      westOrientated(west),
      lcc_(std::make_unique<GeographicLib::LambertConformalConic>(p.a, p.f, standardParallel, scale)) {}

// The scale is 1 on both parallels. Until setFalseOrigin is called, fe and fn refer to the origin
// latitude chosen by the library.
LambertConformalConicProjection::LambertConformalConicProjection(const ProjectionParameters& p,
                                                                 double standardParallel1, double standardParallel2)
    : Projection(p.a, p.f),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      westOrientated(false),
      lcc_(std::make_unique<GeographicLib::LambertConformalConic>(p.a, p.f, standardParallel1, standardParallel2,
                                                                 1.0)) {}

LambertConformalConicProjection::~LambertConformalConicProjection() = default;

// Subtracts the raw coordinates of the point from the offsets, so forward later yields FE and FN
// there. With a raw y0 of -150000 and FN 0, fn becomes 150000. The shift is applied to the current
// fe and fn, so a second call would add to the first instead of replacing it.
void LambertConformalConicProjection::setFalseOrigin(double latitude) {
    double x0 = 0.0, y0 = 0.0, gamma = 0.0, k = 0.0;
    lcc_->Forward(lon0, latitude, lon0, x0, y0, gamma, k);
    fe -= x0;
    fn -= y0;
}

void LambertConformalConicProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                              double& k) const {
    lcc_->Forward(lon0, lat, lon, x, y, gamma, k);
    // Mirrored before the offset is added, so x grows westwards from fe: a point 100 m east of
    // lon0 with fe = 500000 gets 499900.
    if (westOrientated) x = -x;
    x += fe;
    y += fn;
}

void LambertConformalConicProjection::reverse(double x, double y, double& lat, double& lon, double& gamma,
                                              double& k) const {
    double u = x - fe;
    if (westOrientated) u = -u;
    lcc_->Reverse(lon0, u, y - fn, lat, lon, gamma, k);
}

// -------------------------------------------------------------------------------------------------------------

AlbersEqualAreaProjection::AlbersEqualAreaProjection(const ProjectionParameters& p, double standardParallel1,
                                                     double standardParallel2)
    : Projection(p.a, p.f),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      aea_(std::make_unique<GeographicLib::AlbersEqualArea>(p.a, p.f, standardParallel1, standardParallel2, 1.0)) {}

AlbersEqualAreaProjection::~AlbersEqualAreaProjection() = default;

// Same technique as for the conformal cone, with the same limit of one call per object, since the
// offsets are changed in place.
void AlbersEqualAreaProjection::setFalseOrigin(double latitude) {
    double x0 = 0.0, y0 = 0.0, gamma = 0.0, k = 0.0;
    aea_->Forward(lon0, latitude, lon0, x0, y0, gamma, k);
    fe -= x0;
    fn -= y0;
}

void AlbersEqualAreaProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                        double& k) const {
    // k is the scale along the parallel; as areas are preserved, the scale across it is 1 / k.
    aea_->Forward(lon0, lat, lon, x, y, gamma, k);
    x += fe;
    y += fn;
}

void AlbersEqualAreaProjection::reverse(double x, double y, double& lat, double& lon, double& gamma,
                                        double& k) const {
    aea_->Reverse(lon0, x - fe, y - fn, lat, lon, gamma, k);
}

// -------------------------------------------------------------------------------------------------------------

CassiniSoldnerProjection::CassiniSoldnerProjection(const ProjectionParameters& p)
    : Projection(p.a, p.f),
      fe(p.fe),
      fn(p.fn),
      geodesic_(std::make_unique<GeographicLib::Geodesic>(p.a, p.f)),
      cs_(std::make_unique<GeographicLib::CassiniSoldner>(p.lat0, p.lon0, *geodesic_)) {}

// Members are built in the order of their declaration and destroyed in reverse. geodesic_ must
// therefore stay declared before cs_, which is constructed from it.
CassiniSoldnerProjection::~CassiniSoldnerProjection() = default;

void CassiniSoldnerProjection::forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const {
    double azimuth = 0.0, rk = 0.0;
    cs_->Forward(lat, lon, x, y, azimuth, rk);
    x += fe;
    y += fn;
    // The library reports the azimuth of the easting direction, which is 90 on the central
    // meridian, so the convergence is 0 there; an azimuth of 91.2 gives 1.2.
    gamma = azimuth - 90.0;
    k = rk;
}

void CassiniSoldnerProjection::reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const {
    cs_->Reverse(x - fe, y - fn, lat, lon, gamma, k);
}

// -------------------------------------------------------------------------------------------------------------

PseudoMercatorProjection::PseudoMercatorProjection(const ProjectionParameters& p)
    : Projection(p.a, 0.0), lon0(p.lon0), fe(p.fe), fn(p.fn), kernel_(p.a) {}

// The kernel knows only the semi-major axis and the base class was given a flattening of 0, so the
// flattening of the system's ellipsoid has no influence on the result.
void PseudoMercatorProjection::forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const {
    kernel_.forward(lon0, lat, lon, x, y, gamma, k);
    x += fe;
    y += fn;
}

void PseudoMercatorProjection::reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const {
    kernel_.reverse(lon0, x - fe, y - fn, lat, lon, gamma, k);
}

// -------------------------------------------------------------------------------------------------------------

ObliqueStereographicProjection::ObliqueStereographicProjection(const ProjectionParameters& p)
    : Projection(p.a, p.f), lon0(p.lon0), fe(p.fe), fn(p.fn), kernel_(p.a, p.f, p.k0, p.lat0) {}

// lon0, fe and fn are read on each call, while lat0 and k0 were handed to the kernel at
// construction. Changing the public members later moves the grid but not the latitude of its
// centre.
void ObliqueStereographicProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                             double& k) const {
    kernel_.forward(lon0, lat, lon, x, y, gamma, k);
    x += fe;
    y += fn;
}

// gamma and k are not computed in this direction; the caller's variables keep whatever they held.
void ObliqueStereographicProjection::reverse(double x, double y, double& lat, double& lon, double&, double&) const {
    kernel_.reverse(lon0, x - fe, y - fn, lat, lon);
}

// -------------------------------------------------------------------------------------------------------------

NewZealandMapGridProjection::NewZealandMapGridProjection(const ProjectionParameters& p)
    : Projection(p.a, p.f), lon0(p.lon0), fe(p.fe), fn(p.fn), kernel_(p.a, p.f, p.lat0) {}

void NewZealandMapGridProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                          double& k) const {
    // This kernel takes the longitude relative to the central meridian, unlike those that receive
    // lon0 as an argument. The difference is formed here and lon0 is added back in reverse.
    kernel_.forward(lat, lon - lon0, x, y, gamma, k);
    x += fe;
    y += fn;
}

// Leaves gamma and k untouched.
void NewZealandMapGridProjection::reverse(double x, double y, double& lat, double& lon, double&, double&) const {
    kernel_.reverse(x - fe, y - fn, lat, lon);
    lon += lon0;
}

// -------------------------------------------------------------------------------------------------------------

LambertAzimuthalEqualAreaProjection::LambertAzimuthalEqualAreaProjection(const ProjectionParameters& p)
    : Projection(p.a, p.f), lon0(p.lon0), fe(p.fe), fn(p.fn), kernel_(p.a, p.f, p.lat0) {}

// Neither direction computes gamma or k, so a caller must not read them after the call unless it
// set them itself.
void LambertAzimuthalEqualAreaProjection::forward(double lat, double lon, double& x, double& y, double&,
                                                  double&) const {
    kernel_.forward(lon0, lat, lon, x, y);
    x += fe;
    y += fn;
}

void LambertAzimuthalEqualAreaProjection::reverse(double x, double y, double& lat, double& lon, double&,
                                                  double&) const {
    kernel_.reverse(lon0, x - fe, y - fn, lat, lon);
}

// -------------------------------------------------------------------------------------------------------------

ObliqueMercatorProjection::ObliqueMercatorProjection(const ProjectionParameters& p, bool centreOrigin)
    : Projection(p.a, p.f),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      gridAngle(p.gridAngle),
      kernel_(p.a, p.f, p.k0, p.lat0, p.azimuth) {
    // Projects the centre, turns it into the grid axes with the same formulas as forward and
    // subtracts it, so the point (lat0, lon0) ends up exactly at (FE, FN). A change to the
    // rotation in forward must be repeated here.
    if (centreOrigin) {
        double uc = 0.0, vc = 0.0, gamma = 0.0, k = 0.0;
        kernel_.forward(lon0, p.lat0, lon0, uc, vc, gamma, k);
        const double c = std::cos(gridAngle * kRho), s = std::sin(gridAngle * kRho);
        fe -= vc * c + uc * s;
        fn -= uc * c - vc * s;
    }
}

void ObliqueMercatorProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                        double& k) const {
    double u = 0.0, v = 0.0;
    kernel_.forward(lon0, lat, lon, u, v, gamma, k);
    // The convergence turns by the same angle as the axes.
    gamma -= gridAngle;
    const double c = std::cos(gridAngle * kRho), s = std::sin(gridAngle * kRho);
    // Rotates the kernel's u and v into the grid. An angle of 0 gives x = v and y = u, an angle of
    // 90 gives x = u and y = -v.
    x = v * c + u * s + fe;
    y = u * c - v * s + fn;
}

void ObliqueMercatorProjection::reverse(double x, double y, double& lat, double& lon, double&, double&) const {
    const double dx = x - fe, dy = y - fn;
    const double c = std::cos(gridAngle * kRho), s = std::sin(gridAngle * kRho);
    // Inverse rotation: inserting forward's x and y, the mixed terms cancel and u and v remain.
    kernel_.reverse(lon0, dx * s + dy * c, dx * c - dy * s, lat, lon);
}

// -------------------------------------------------------------------------------------------------------------

ObliqueConformalConicProjection::ObliqueConformalConicProjection(const ProjectionParameters& p, bool north)
    : Projection(p.a, p.f),
      lon0(p.lon0),
      fe(p.fe),
      fn(p.fn),
      northOrientated(north),
      kernel_(p.a, p.f, p.lat0, p.lat1, p.k0, p.azimuth) {}

void ObliqueConformalConicProjection::forward(double lat, double lon, double& x, double& y, double& gamma,
                                              double& k) const {
    kernel_.forward(lon0, lat, lon, x, y, gamma, k);
    x += fe;
    y += fn;
    // Here the signs flip after the offsets are added, the reverse of the order in the transverse
    // Mercator. The north-orientated result is thus the exact negative of the plain one, offsets
    // included: a kernel x of 700000 with fe = 5000000 gives -5700000.
    if (northOrientated) {
        x = -x;
        y = -y;
        gamma += 180.0;
    }
}

void ObliqueConformalConicProjection::reverse(double x, double y, double& lat, double& lon, double&, double&) const {
    double u = x, v = y;
    // The sign goes first and the offsets follow in the kernel call, matching the order in
    // forward.
    if (northOrientated) {
        u = -u;
        v = -v;
    }
    kernel_.reverse(lon0, u - fe, v - fn, lat, lon);
}

// -------------------------------------------------------------------------------------------------------------

EquidistantCylindrical::EquidistantCylindrical(const ProjectionParameters& p)
    : Projection(p.a, p.f), lon0(p.lon0), cosLat1(std::cos(p.lat1 * kRho)), fe(p.fe), fn(p.fn) {}

// The check runs on conversion and not in the constructor, so makeProjection succeeds for an
// ellipsoid and the first use throws. k is set to 0, not computed, and gamma is left alone.
void EquidistantCylindrical::forward(double lat, double lon, double& x, double& y, double&, double& k) const {
    if (f != 0.0)
        throw std::runtime_error("Non zero flattening is not supported for equidistant cylindrical projection");
    // Longitude differences shrink by the cosine of the standard parallel. On a sphere of 6371000
    // m one degree is about 111195 m in y, and with lat1 = 60 about 55597 m in x. y counts from
    // the equator; lat0 plays no part.
    x = a * kRho * (lon - lon0) * cosLat1 + fe;
    y = a * kRho * lat + fn;
    k = 0.0;
}

void EquidistantCylindrical::reverse(double x, double y, double& lat, double& lon, double&, double& k) const {
    if (f != 0.0)
        throw std::runtime_error("Non zero flattening is not supported for equidistant cylindrical projection");
    lat = (y - fn) / (a * kRho);
    // Needs a cosLat1 other than 0, so the standard parallel must not be at a pole.
    lon = lon0 + (x - fe) / (a * kRho * cosLat1);
    k = 0.0;
}

// -------------------------------------------------------------------------------------------------------------

LocalOrthographic::LocalOrthographic(const ProjectionParameters& p) : Projection(p.a, p.f) {
    // Terms that depend only on the parameters are computed once. e2_ is the squared eccentricity
    // of the ellipsoid, 0 for a sphere.
    e2_ = (2.0 - p.f) * p.f;
    sinAlpha_ = std::sin(p.azimuth * kRho);
    cosAlpha_ = std::cos(p.azimuth * kRho);
    sinPhi0_ = std::sin(p.lat0 * kRho);
    cosPhi0_ = std::cos(p.lat0 * kRho);
    // Radius of curvature in the prime vertical at lat0; it fixes the origin's position on the
    // ellipsoid.
    n0_ = p.a / std::sqrt(1.0 - e2_ * sinPhi0_ * sinPhi0_);
    lon0_ = p.lon0;
    fe_ = p.fe;
    fn_ = p.fn;
    k0_ = p.k0;
}

void LocalOrthographic::forward(double lat, double lon, double& x, double& y, double&, double&) const {
    const double phi = lat * kRho;
    const double sp = std::sin(phi), cp = std::cos(phi);
    const double n = a / std::sqrt(1.0 - e2_ * sp * sp);
    const double dl = (lon - lon0_) * kRho;
    // u and v are the east and north components of the straight line from the origin to the point
    // on the ellipsoid; the component along the vertical is dropped. At the origin both are 0, so
    // it maps to (fe_, fn_).
    const double u = n * cp * std::sin(dl);
    const double v = (1.0 - e2_) * (n * sp - n0_ * sinPhi0_) * cosPhi0_ - (n * cp * std::cos(dl) - n0_ * cosPhi0_) * sinPhi0_;
    // Turns the axes by the azimuth and scales about the origin before the offsets are added.
    // gamma and k are not touched in either direction.
    x = (u * cosAlpha_ - v * sinAlpha_) * k0_ + fe_;
    y = (v * cosAlpha_ + u * sinAlpha_) * k0_ + fn_;
}

void LocalOrthographic::reverse(double x, double y, double& lat, double& lon, double&, double&) const {
    const double dx = x - fe_, dy = y - fn_;
    // Undoes offset, scale and rotation in that order, so k0_ must not be 0.
    const double u = (dx * cosAlpha_ + dy * sinAlpha_) / k0_;
    const double v = (dy * cosAlpha_ - dx * sinAlpha_) / k0_;
    // From here the viewing line through (u, v) is intersected with the ellipsoid in closed form,
    // without iteration. yy is v measured from the ellipsoid's centre instead of the origin.
    const double m = 1.0 - e2_ * cosPhi0_ * cosPhi0_;
    const double yy = v - e2_ * n0_ * sinPhi0_ * cosPhi0_;
    const double d = ((a * a - u * u) * m - yy * yy) * (1.0 - e2_);
    // The positive root picks the intersection on the side facing the viewer, where the origin
    // lies. Outside the outline of the ellipsoid d is negative, and the NaN of the root carries
    // through to lat and lon.
    const double s = std::sqrt(d);
    const double xx = (s * cosPhi0_ - yy * sinPhi0_) / m;
    const double z = (yy * cosPhi0_ * (1.0 - e2_) + s * sinPhi0_) / m;
    // The point lies on the surface, so dividing by 1 - e2_ gives the geodetic latitude directly.
    // atan2 also copes with a distance of 0 from the axis, at the poles.
    lat = std::atan2(z, std::sqrt(xx * xx + u * u) * (1.0 - e2_)) / kRho;
    lon = std::atan2(u, xx) / kRho + lon0_;
}

}  // namespace CoordinateOperation
