/*
 * Implements the single steps from which a coordinate conversion is built: projections, affine and
 * geocentric conversions, datum shifts, surface mappings and grid offsets. A step maps a point
 * through apply(), forwards or backwards according to options.direction, and derivative() also
 * returns the 3x3 matrix of partial derivatives while replacing the point with its image.
 * Geographic points carry longitude in x, latitude in y, both in degrees, and height in z, whereas
 * the projection and GeographicLib calls take latitude first. A grid that is missing or does not
 * cover the point ends the conversion with an exception.
 */
#include "crs/coordinate_operation.h"

#include <GeographicLib/Geocentric.hpp>

#include <cmath>
#include <numbers>

#include "crs/coordinate_operation_context.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"
#include "crs/matrix_ops.h"
#include "crs/operation_chain.h"
#include "crs/projection_surface.h"

namespace {

constexpr double kRho = std::numbers::pi / 180.0;

std::string title(const CrsDefinition& d) {
    return d.authority.empty() ? d.name : d.name + " (" + d.authority + ")";
}

// The inverse by cofactors; all zeros for a singular matrix.
matrix3x3<double> inverse3(const matrix3x3<double>& m) {
    return crsmath::inv(m);
}

bool inverseDirection(const OperationOptions& options) {
    return options.direction == 1;
}

// Copies the options so that the skip flags survive the change of direction.
OperationOptions forwardOf(const OperationOptions& options) {
    OperationOptions o = options;
    o.direction = 0;
    return o;
}

bool validEarth(const GeographicLib::Geocentric* earth) {
    return earth && earth->EquatorialRadius() > 0.0;
}

std::unique_ptr<GeographicLib::Geocentric> makeEarth(double a, double f) {
    try {
        return std::make_unique<GeographicLib::Geocentric>(a, f);
    } catch (const GeographicLib::GeographicErr&) {
        // An ellipsoid GeographicLib rejects: the step skips its geocentric conversion.
        return nullptr;
    }
}

// diag(u, u, 1, 1) with the prime meridian in [0][3]: the definition's own units to degrees from Greenwich.
matrix4x4<double> unitMatrix(const CrsDefinition& d) {
    const double u = unitScale(d);
    matrix4x4<double> m = crsmath::diagonal(u, u, 1.0, 1.0);
    // The meridian is added after scaling, so it is in degrees: with u = 0.9 and a meridian of
    // 2.5, longitude 10 becomes 11.5.
    m(0, 3) = d.datum.primeMeridian.longitude;
    return m;
}

}  // namespace

void throwVerticalDatumMissing(const CrsDefinition& source, const CrsDefinition& target) {
    const std::string prefix = target.kind == CrsVertical ? "Vertical datum missing: " : "Geodetic grid missing: ";
    throw vertical_datum_missing(prefix + title(source) + " to " + title(target), source, target);
}

void throwVerticalDatumMissingFor(const CoordinateSystem& system) {
    const bool etrs = system.isBritishNationalGridOdn() || system.isAmersfoortRdNap();
    // For these two systems the missing grid is reported as starting from ETRS89 instead of their
    // own base geodetic system.
    const CrsDefinition source = etrs ? crsdb::etrs89().definition() : system.baseGeodetic();
    throwVerticalDatumMissing(source, system.verticalOrEmpty());
}

namespace CoordinateOperation {

// -------------------------------------------------------------------------------------------------------------
// Transform and Projection

matrix3x3<double> Transform::derivative(vector3<double>& point, const OperationOptions& options) const {
    // A step that does not override this counts as having unit slope; the point is still moved.
    point = apply(point, options);
    return matrix3x3<double>::identity();
}

// Steps count as different unless a class can show otherwise, as GridShift does.
bool Transform::isSame(const Transform&) const {
    return false;
}

// These leave the outputs untouched. As apply() starts them at 0, a projection that overrides
// neither maps to (0, 0) and keeps z.
void Projection::forward(double, double, double&, double&, double&, double&) const {}
void Projection::reverse(double, double, double&, double&, double&, double&) const {}

vector3<double> Projection::apply(const vector3<double>& p, const OperationOptions& options) const {
    double gamma = 0.0, k = 0.0;
    if (inverseDirection(options)) {
        double lat = 0.0, lon = 0.0;
        reverse(p.x, p.y, lat, lon, gamma, k);
        return {lon, lat, p.z};
    }
    double x = 0.0, y = 0.0;
    forward(p.y, p.x, x, y, gamma, k);
    return {x, y, p.z};
}

matrix3x3<double> Projection::derivative(vector3<double>& p, const OperationOptions& options) const {
    if (inverseDirection(options)) {
        // The inverse's derivative is the inverted forward matrix at the geographic point. The
        // nested call overwrites g with projected coordinates, so p has to receive the result
        // first; the forward direction ends the recursion.
        vector3<double> g = apply(p, options);
        p = g;
        const matrix3x3<double> j = derivative(g, forwardOf(options));
        return inverse3(j);
    }
    const double lon = p.x, lat = p.y;
    double x = 0.0, y = 0.0, gamma = 0.0, k = 0.0;
    forward(lat, lon, x, y, gamma, k);
    p.x = x;
    p.y = y;
    matrix3x3<double> m;
    m(2, 2) = 1.0;
    if (k == 0.0) {
        // No scale from the projection: one-sided differences stepping towards zero.
        const double hLon = lon > 0.0 ? -1e-5 : 1e-5;
        const double hLat = lat > 0.0 ? -1e-5 : 1e-5;
        double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0, g = 0.0, s = 0.0;
        forward(lat, lon + hLon, x1, y1, g, s);
        g = s = 0.0;
        forward(lat + hLat, lon, x2, y2, g, s);
        m(0, 0) = (x1 - x) / hLon;
        m(0, 1) = (x2 - x) / hLat;
        m(1, 0) = (y1 - y) / hLon;
        m(1, 1) = (y2 - y) / hLat;
        return m;
    }
    const double phi = lat * kRho;
    const double e2 = (2.0 - f) * f;
    const double s = std::sin(phi);
    const double w = std::sqrt(1.0 - e2 * s * s);
    // n and mm are the ellipsoid's radii of curvature across and along the meridian. They turn a
    // degree of longitude or latitude at height h into a length, which k scales to the map: at
    // latitude 0, h = 0, k = 1 and a radius of 6378137, l is about 111319.49.
    const double n = a / w;
    const double mm = a * (1.0 - e2) / (w * w * w);
    const double h = p.z;
    const double l = (n + h) * std::cos(phi) * k * kRho;
    const double gg = (mm + h) * k * kRho;
    const double c = std::cos(gamma * kRho), sg = std::sin(gamma * kRho);
    // Columns belong to longitude and latitude, rows to x and y. The convergence gamma turns both
    // ground directions into the map's axes.
    m(0, 0) = c * l;
    m(0, 1) = -sg * gg;
    m(1, 0) = sg * l;
    m(1, 1) = c * gg;
    return m;
}

// -------------------------------------------------------------------------------------------------------------
// AffineTransform

AffineTransform::AffineTransform(const matrix4x4<double>& m) : matrix(m), inverse(crsmath::inv(m)) {}

vector3<double> AffineTransform::apply(const vector3<double>& p, const OperationOptions& options) const {
    return crsmath::apply(inverseDirection(options) ? inverse : matrix, p);
}

matrix3x3<double> AffineTransform::derivative(vector3<double>& p, const OperationOptions& options) const {
    const matrix4x4<double>& m = inverseDirection(options) ? inverse : matrix;
    p = crsmath::apply(m, p);
    // The translation drops out, so the derivative is the same at each point.
    return crsmath::upper3x3(m);
}

// -------------------------------------------------------------------------------------------------------------
// GeocentricTransform

GeocentricTransform::GeocentricTransform(double a, double f) : earth_(makeEarth(a, f)) {}

GeocentricTransform::~GeocentricTransform() = default;

vector3<double> GeocentricTransform::apply(const vector3<double>& p, const OperationOptions& options) const {
    // An ellipsoid without a usable radius never comes from a valid definition; points pass unchanged.
    if (!validEarth(earth_.get())) return p;
    if (inverseDirection(options)) {
        double lat = 0.0, lon = 0.0, h = 0.0;
        earth_->Reverse(p.x, p.y, p.z, lat, lon, h);
        return {lon, lat, h};
    }
    double x = 0.0, y = 0.0, z = 0.0;
    earth_->Forward(p.y, p.x, p.z, x, y, z);
    return {x, y, z};
}

matrix3x3<double> GeocentricTransform::derivative(vector3<double>& p, const OperationOptions& options) const {
    if (!validEarth(earth_.get())) return matrix3x3<double>::identity();
    if (!inverseDirection(options)) {
        // The forward matrix is the inverse of the backward one at the geocentric result. The
        // nested call turns its argument back into longitude and latitude, so it gets the copy q
        // and p keeps the result.
        p = apply(p, options);
        vector3<double> q = p;
        OperationOptions back = options;
        back.direction = 1;
        return inverse3(derivative(q, back));
    }
    double lat = 0.0, lon = 0.0, h = 0.0;
    earth_->Reverse(p.x, p.y, p.z, lat, lon, h);
    p = {lon, lat, h};
    if (lon >= 180.0) {
        lon -= 360.0;
    } else if (lon < -180.0) {
        lon += 360.0;
    }
    const double phi = lat * kRho, lambda = lon * kRho;
    const double f = earth_->Flattening();
    const double a = earth_->EquatorialRadius();
    const double e2 = (2.0 - f) * f;
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lambda), cl = std::cos(lambda);
    const double w = std::sqrt(1.0 - e2 * sp * sp);
    const double n = a / w;
    const double mm = a * (1.0 - e2) / (w * w * w);
    // s0 and s1 are degrees per unit of length eastwards and northwards. The rows of r are the
    // east, north and up directions, the first two scaled by them: at latitude and longitude 0, a
    // move along x changes only the height, one to one.
    const double s0 = 180.0 / (std::numbers::pi * (n + h) * cp);
    const double s1 = 180.0 / (std::numbers::pi * (mm + h));
    matrix3x3<double> r;
    r(0, 0) = -sl * s0;
    r(0, 1) = cl * s0;
    r(0, 2) = 0.0;
    r(1, 0) = -sp * cl * s1;
    r(1, 1) = -sp * sl * s1;
    r(1, 2) = cp * s1;
    r(2, 0) = cp * cl;
    r(2, 1) = cp * sl;
    r(2, 2) = sp;
    return r;
}

// -------------------------------------------------------------------------------------------------------------
// HelmertTransform

HelmertTransform::HelmertTransform(const CrsDefinition& source, const Towgs84& sourceShift, const CrsDefinition& target,
                                   const Towgs84& targetShift)
    : sourceEarth_(makeEarth(source.datum.ellipsoid.semiMajorAxis, source.datum.ellipsoid.flattening())),
      targetEarth_(makeEarth(target.datum.ellipsoid.semiMajorAxis, target.datum.ellipsoid.flattening())) {
    sourceUnits_ = unitMatrix(source);
    sourceUnitsInverse_ = crsmath::inv(sourceUnits_);
    targetUnits_ = unitMatrix(target);
    targetUnitsInverse_ = crsmath::inv(targetUnits_);
    // Read from right to left: the source shift leads to the common datum and the inverted target
    // shift leads from there to the target. Equal shifts cancel to the identity.
    shift_ = crsmath::mul(crsmath::inv(targetShift.matrix()), sourceShift.matrix());
    shiftInverse_ = crsmath::inv(shift_);
}

HelmertTransform::~HelmertTransform() = default;

vector3<double> HelmertTransform::apply(const vector3<double>& p, const OperationOptions& options) const {
    const bool inverse = inverseDirection(options);
    const auto& from = inverse ? targetEarth_ : sourceEarth_;
    const auto& to = inverse ? sourceEarth_ : targetEarth_;
    vector3<double> q = crsmath::apply(inverse ? targetUnits_ : sourceUnits_, p);
    if (validEarth(from.get())) {
        double x = 0.0, y = 0.0, z = 0.0;
        // Height enters as 0 and the input z is returned at the end, so this step moves points
        // only horizontally, independent of their height.
        from->Forward(q.y, q.x, 0.0, x, y, z);
        q = {x, y, z};
    }
    q = crsmath::apply(inverse ? shiftInverse_ : shift_, q);
    if (validEarth(to.get())) {
        double lat = 0.0, lon = 0.0, h = 0.0;
        to->Reverse(q.x, q.y, q.z, lat, lon, h);
        q = {lon, lat, h};
    }
    q = crsmath::apply(inverse ? sourceUnitsInverse_ : targetUnitsInverse_, q);
    return {q.x, q.y, p.z};
}

// -------------------------------------------------------------------------------------------------------------
// SurfaceTransform

vector3<double> SurfaceTransform::apply(const vector3<double>& p, const OperationOptions& options) const {
    if (options.direction == 0) return cartesianToSurface(p, type, interior, radius);
    return surfaceToCartesian(p, type, interior, radius);
}

// -------------------------------------------------------------------------------------------------------------
// GridShift

GridShift::GridShift(const std::shared_ptr<CoordinateOperationContext>& ctx, const CrsDefinition& src,
                     const CrsDefinition& dst, bool isVertical)
    : context(ctx), vertical(isVertical) {
    if (context) grid = context->findGrid(src, dst, true);
    // Both definitions are kept only when no grid was found, to name them in the exception that
    // apply() throws.
    if (!grid) {
        source = src;
        target = dst;
    }
}

vector3<double> GridShift::apply(const vector3<double>& p, const OperationOptions& options) const {
    // Tested before the grid, so a skipped shift passes points through even when its grid is
    // missing.
    if ((vertical && options.skipVerticalShifts) || (!vertical && options.skipHorizontalShifts)) return p;
    if (!grid) throwVerticalDatumMissing(source, target);
    vector3<double> s;
    if (!grid->sampleOffsets(p.x, p.y, s)) throw vertical_datum_range();
    // The vertical offset is subtracted forwards and added backwards: an offset of 45 takes height
    // 100 to 55, and the inverse returns 100.
    if (!inverseDirection(options)) return {p.x + s.x, p.y + s.y, p.z - s.z};
    // Each pass samples at the current estimate of the source. With an offset of 0.01 x, source
    // 100 arrives as 101; the estimates run 99.99, 100.0001 and finally 99.999999. Without a
    // horizontal offset the first sample is already at the right place.
    if (s.x != 0.0 || s.y != 0.0) {
        // The grid is indexed by the source position, which the inverse must find from the shifted one.
        for (int i = 0; i < 2; ++i) {
            if (!grid->sampleOffsets(p.x - s.x, p.y - s.y, s)) throw vertical_datum_range();
        }
    }
    return {p.x - s.x, p.y - s.y, p.z + s.z};
}

bool GridShift::isSame(const Transform& other) const {
    const auto* o = dynamic_cast<const GridShift*>(&other);
    // Two steps without a grid both hold null, so the stored definitions have to tell them apart.
    return o && o->grid == grid && CrsDefinition::compare(o->source, source) == 0 &&
           CrsDefinition::compare(o->target, target) == 0 && o->vertical == vertical;
}

}  // namespace CoordinateOperation
