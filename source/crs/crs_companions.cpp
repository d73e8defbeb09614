// Systems derived from another one: the geographic and geocentric systems on its datum, the geocentric world
// system of a chunk, topocentric, Pseudo-Mercator and UTM companions, and the local frame at a point.

#include <GeographicLib/Geocentric.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"
#include "crs/matrix_ops.h"
#include "crs/operation_chain.h"
#include "crs/projection_methods.h"

namespace {

// An empty definition from geodeticCompanion makes an invalid system, which is returned as it is,
// so callers learn of a lacking companion from isValid or kind and not from an exception.
CoordinateSystem companion(const CoordinateSystem& s, std::int32_t kind) {
    CoordinateSystem c(CrsDefinition::geodeticCompanion(s, kind));
    // A shift the user gave travels with the companion.
    if (c.isValid() && s.hasTowgs84() && !s.baseDatum().isWgs84() && s.towgs84Set) c.setTowgs84(s.towgs84);
    return c;
}

// GeographicLib gives lat and lon in degrees and h in the length unit of the semi-major axis. Its
// constructor throws for an ellipsoid it can't use, such as one with a zero radius; the outputs
// are then all zero and the result is false.
bool geocentricToGeodetic(const Ellipsoid& e, const vector3<double>& p, double& lat, double& lon, double& h) {
    try {
        GeographicLib::Geocentric earth(e.semiMajorAxis, e.flattening());
        earth.Reverse(p.x, p.y, p.z, lat, lon, h);
        return true;
    } catch (const GeographicLib::GeographicErr&) {
        lat = lon = h = 0.0;
        return false;
    }
}

}  // namespace

// Walks down to the definition that carries the datum, then relabels a copy of it. A projected
// system asked for CrsGeocentric passes to its geographic base, which is copied with the new kind.
// An absent child reads as the empty definition, fails the kind test below and comes back empty.
CrsDefinition CrsDefinition::geodeticCompanion(const CrsDefinition& d, std::int32_t kind) {
    switch (d.kind) {
        case CrsCompound:
            return geodeticCompanion(d.horizontalOrEmpty(), kind);
        case CrsProjected:
            return geodeticCompanion(d.baseOrEmpty(), kind);
        case CrsLocal:
            if (d.conversion.method == MethodAffine) return geodeticCompanion(d.baseOrEmpty(), kind);
            return CrsDefinition();
        default:
            break;
    }
    if (d.kind == kind) return d;
    if (d.kind != CrsGeographic && d.kind != CrsGeographic3D && d.kind != CrsGeocentric) return CrsDefinition();
    CrsDefinition c = d;
    c.kind = kind;
    // The axis unit must follow the kind, linear for geocentric and angular for the geographic
    // kinds, and it must be set before identify, which compares unit rows.
    crsdb::unitByCode(kind == CrsGeocentric ? 9001 : 9102, c.unit);
    // The copied row and authority belong to the source system, and identify returns at once while
    // either is set. Clearing them lets it search the table for the new kind; if nothing matches,
    // the copy stays valid without a code.
    c.row = -1;
    c.authority.clear();
    c.code = 0;
    c.identify();
    return c;
}

CoordinateSystem CoordinateSystem::geogcs() const {
    return companion(*this, CrsGeographic);
}

CoordinateSystem CoordinateSystem::geogcs3D() const {
    return companion(*this, CrsGeographic3D);
}

CoordinateSystem CoordinateSystem::geoccs() const {
    return companion(*this, CrsGeocentric);
}

CoordinateSystem CoordinateSystem::geocentricCrs() const {
    if (!isValid()) return CoordinateSystem();
    // The local datum is tested first because such a system has no geocentric companion to derive.
    // The codes below take the geocentric system of another datum in place of their own.
    if (hasLocalDatum()) return crsdb::localCoordinates();
    if (code == 7405 || code == 7415) return crsdb::etrs89().geoccs();
    if (code == 104971) return crsdb::mars2000().geoccs();
    return geoccs();
}

// An invalid crs gives an empty system even when a world is passed. A given world is checked but
// not converted, so a geographic one throws; without a valid world the choice falls to
// geocentricCrs and must pass the same check.
CoordinateSystem CoordinateSystem::resolveWorldCrs(const CoordinateSystem& crs, const CoordinateSystem& world) {
    if (!crs.isValid()) return CoordinateSystem();
    const CoordinateSystem w = world.isValid() ? world : crs.geocentricCrs();
    if (w.isValid() && (w.hasLocalDatum() || w.kind == CrsGeocentric) && w.unit.code == 9001) return w;
    throw std::runtime_error("Invalid global crs: " + w.title() + " for " + crs.title());
}

bool CoordinateSystem::hasMissingGrid() const {
    const OperationChain chain = makeSystemChain(geocentricCrs(), *this, nullptr);
    for (const GridShiftEntry& entry : listGridShifts(chain))
        if (!entry.grid) return true;
    return false;
}

// Null can mean that the chain has no vertical shift or that the grid of one is absent;
// hasMissingGrid reports absent grids, though for horizontal shifts as well.
std::shared_ptr<GeodeticGrid> CoordinateSystem::verticalGrid() const {
    const OperationChain chain = makeSystemChain(geocentricCrs(), *this, nullptr);
    for (const GridShiftEntry& entry : listGridShifts(chain))
        if (entry.target.kind == CrsVertical && entry.grid) return entry.grid;
    return nullptr;
}

// The rows of the result are the frame's axes in world coordinates, with east first and north
// second. A world system without a geodetic datum gives the identity. With gridNorth on a
// projected system, the first two axes are turned about the third until the second one follows the
// grid.
matrix4x4<double> CoordinateSystem::localframe(const vector3<double>& p, bool gridNorth, bool zeroHeight) const {
    const CoordinateSystem w = geocentricCrs();
    if (w.baseDatum().type != DatumGeodetic) return matrix4x4<double>::identity();
    double lat = 0.0, lon = 0.0, h = 0.0;
    geocentricToGeodetic(w.baseDatum().ellipsoid, p, lat, lon, h);
    if (zeroHeight) h = 0.0;
    const matrix4x4<double> f = w.baseDatum().topocentricFrame(lat, lon, h);
    if (!gridNorth || !isProjected()) return f;
    OperationOptions options;
    options.skipVerticalShifts = true;
    options.skipHorizontalShifts = true;
    // The matrix leads from world to projected coordinates around p, so column 1 of its inverse is
    // the world displacement for one unit along the second projected axis, which is the direction
    // of grid north.
    const matrix4x4<double> j = crsmath::inv(transformationMatrix(p, w, *this, options, nullptr));
    const vector3<double> g{j(0, 1), j(1, 1), j(2, 1)};
    const vector3<double> e{f(0, 0), f(0, 1), f(0, 2)};
    const vector3<double> n{f(1, 0), f(1, 1), f(1, 2)};
    // Only the east and north parts of that direction count. With x = 3 and y = 4, r is 5 and d is
    // 0.2, so the new second row is 0.6 east + 0.8 north and the first is 0.8 east - 0.6 north,
    // still at right angles.
    const double x = e.dot(g), y = n.dot(g);
    const double r = std::sqrt(x * x + y * y);
    const double d = r < 1e-20 ? 0.0 : 1.0 / r;
    matrix4x4<double> rot = matrix4x4<double>::identity();
    rot(0, 0) = y * d;
    rot(0, 1) = -x * d;
    rot(1, 0) = x * d;
    rot(1, 1) = y * d;
    return crsmath::mul(rot, f);
}

CoordinateSystem CoordinateSystem::topocentric(const CoordinateSystem& s, const vector3<double>& p, bool allowed) {
    if (!allowed) throw std::runtime_error("Topocentric crs with non zero height are not supported");
    if (s.kind != CrsGeocentric) {
        const CoordinateSystem g = s.geoccs();
        if (g.kind != CrsGeocentric) return CoordinateSystem();
        // The point is given in s, so it has to move to g together with the system. The recursion
        // goes one level deep, since g is geocentric by now.
        return topocentric(g, transform(p, s, g, {}, nullptr), true);
    }
    double lat = 0.0, lon = 0.0, h = 0.0;
    if (!geocentricToGeodetic(s.datum.ellipsoid, p, lat, lon, h)) return CoordinateSystem();
    CrsDefinition d;
    d.kind = CrsProjected;
    d.conversion.method = MethodTopocentric;
    d.name = s.name;
    // The result's own datum stays empty and is reached through this base. The height h is not
    // stored; latitude and longitude alone fix the origin.
    d.setBase(s.definition());
    d.unit = s.unit;
    d.conversion.parameters[0] = lat;
    d.conversion.parameters[1] = lon;
    CoordinateSystem result(d);
    // The definition passed to the constructor carries no user shift, so it is handed over here
    // under the same condition as in companion.
    if (s.hasTowgs84() && !s.baseDatum().isWgs84() && s.towgs84Set) result.setTowgs84(s.towgs84);
    return result;
}

// A WGS 84 datum takes the registry's own system, so the result has a code; for other datums one
// is assembled on the geographic companion. withVertical has no effect unless s is compound, in
// which case its vertical part is kept beside the new horizontal one.
CoordinateSystem CoordinateSystem::pseudoMercator(const CoordinateSystem& s, bool withVertical) {
    CrsDefinition h;
    if (s.baseDatum().isWgs84()) {
        h.initFromCode(3857);
    } else {
        const CoordinateSystem g = s.geogcs();
        h.kind = CrsProjected;
        h.name = g.name + " / Pseudo-Mercator";
        h.conversion.method = MethodPseudoMercator;
        crsdb::unitByCode(9001, h.unit);
        h.setBase(g.definition());
    }
    if (withVertical && s.kind == CrsCompound) {
        CrsDefinition c;
        c.kind = CrsCompound;
        c.name = h.name + " + " + s.verticalOrEmpty().name;
        c.setHorizontal(h);
        c.setVertical(s.verticalOrEmpty());
        return CoordinateSystem(c);
    }
    return CoordinateSystem(h);
}

// Longitude 9 and latitude 48 give band floor(189 / 6) = 31 and so code 32601 + 31 = 32632.
// Latitude 0 counts as south.
CoordinateSystem CoordinateSystem::utmZone(const CoordinateSystem& s, const vector3<double>& p) {
    const vector3<double> q = transform(p, s, CoordinateSystem(4326), {}, nullptr);
    double lon = q.x;
    // Wraps into -180..180: 190 becomes 190 - 360 * 1 = -170. Exactly 180 is left alone for the
    // clamp below.
    if (lon > 180.0 || lon < -180.0) lon -= 360.0 * std::floor((lon + 180.0) / 360.0);
    // Longitude 180 is the eastern edge of the last zone, not the start of a 61st one (whose codes would
    // be the polar systems).
    const double band = std::floor((lon + 180.0) / 6.0);
    // Casting a NaN or an infinity to int is undefined, so a longitude that isn't finite takes
    // zone index 0.
    const int zone = std::isfinite(band) ? static_cast<int>(std::clamp(band, 0.0, 59.0)) : 0;
    const int code = (q.y > 0.0 ? 32601 : 32701) + zone;
    return CoordinateSystem("EPSG::" + std::to_string(code));
}
