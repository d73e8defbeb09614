/*
 * Turns the stored numbers of ellipsoids, meridians, datums and datum shifts into derived axes,
 * orderings and 4x4 matrices. Datum::compare falls back on the ellipsoid and meridian comparisons,
 * and datumsEqual adds one exception on top of it. The two matrices work on geocentric
 * coordinates: one moves them into a local east-north-up frame, the other onto WGS 84. Nothing is
 * cached, so a changed field takes effect at the next call.
 */
#include "crs/crs_records.h"

#include <GeographicLib/Constants.hpp>
#include <GeographicLib/Geocentric.hpp>

#include <cmath>
#include <numbers>

#include "crs/crsdb.h"

double Ellipsoid::flattening() const {
    return inverseFlattening == 0.0 ? 0.0 : 1.0 / inverseFlattening;
}

double Ellipsoid::semiMinorAxis() const {
    return inverseFlattening == 0.0 ? semiMajorAxis : semiMajorAxis * (1.0 - flattening());
}

int Ellipsoid::compare(const Ellipsoid& a, const Ellipsoid& b) {
    int result = 0;
    if (identityDecides(a, b, result)) return result;
    result = compareDoubles(a.semiMajorAxis, b.semiMajorAxis);
    if (result != 0) return result;
    return compareDoubles(a.inverseFlattening, b.inverseFlattening);
}

int PrimeMeridian::compare(const PrimeMeridian& a, const PrimeMeridian& b) {
    int result = 0;
    if (identityDecides(a, b, result)) return result;
    return compareDoubles(a.longitude, b.longitude);
}

bool Datum::isWgs84() const {
    // The code is read from the built-in table through row, so a datum without a table row is not
    // WGS 84 even if its own code is 6326.
    return row >= 0 && row < crsdb::datumRowCount && crsdb::datumRows[row].code == 6326;
}

matrix4x4<double> Datum::topocentricFrame(double latitude, double longitude, double height) const {
    double x0 = 0.0, y0 = 0.0, z0 = 0.0;
    try {
        GeographicLib::Geocentric earth(ellipsoid.semiMajorAxis, ellipsoid.flattening());
        earth.Forward(latitude, longitude, height, x0, y0, z0);
    } catch (const GeographicLib::GeographicErr&) {
        // A non-positive axis: the frame turns about the centre of the earth instead.
        x0 = y0 = z0 = 0.0;
    }
    const double phi = latitude * 0.017453292519943295;
    const double lambda = longitude * 0.017453292519943295;
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lambda), cl = std::cos(lambda);
    // The rows are the east, north and up unit vectors. At latitude 0, longitude 0 they are
    // (0,1,0), (0,0,1) and (1,0,0).
    const double r[9] = {-sl, cl, 0.0, -sp * cl, -sp * sl, cp, cp * cl, cp * sl, sp};
    matrix4x4<double> m;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) m(row, col) = r[3 * row + col];
        // The last column is minus the rotated origin, so the chosen point itself lands on zero.
        m(row, 3) = -(r[3 * row] * x0 + r[3 * row + 1] * y0 + r[3 * row + 2] * z0);
    }
    m(3, 3) = 1.0;
    return m;
}

int Datum::compare(const Datum& a, const Datum& b) {
    // As soon as one side has an authority, the authorities alone decide and the fields below are
    // not looked at.
    if (!a.authority.empty() || !b.authority.empty()) return compareStrings(a.authority, b.authority);
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.row != b.row) return a.row < b.row ? -1 : 1;
    int result = compareStrings(a.name, b.name);
    if (result != 0) return result;
    if (a.type != DatumGeodetic) return 0;
    result = Ellipsoid::compare(a.ellipsoid, b.ellipsoid);
    if (result != 0) return result;
    return PrimeMeridian::compare(a.primeMeridian, b.primeMeridian);
}

bool datumsEqual(const Datum& a, const Datum& b) {
    if (Datum::compare(a, b) == 0) return true;
    return (a.code == 106905 && b.code == 106971) || (a.code == 106971 && b.code == 106905);
}

matrix4x4<double> Towgs84::matrix() const {
    const double d = 1.0 + scale * 1e-6;
    // 180 degrees are 648000 arc seconds.
    const double toRadians = std::numbers::pi / 648000.0;
    const double x = rx * toRadians, y = ry * toRadians, z = rz * toRadians;
    // The rotation is linearised, with sines replaced by the angles and cosines by 1. The scale d
    // multiplies the rotation but not the translation; a scale of 20 gives d = 1.00002.
    const double values[16] = {d,      -z * d, y * d,  dx,
                               z * d,  d,      -x * d, dy,
                               -y * d, x * d,  d,      dz,
                               0.0,    0.0,    0.0,    1.0};
    matrix4x4<double> m;
    for (int i = 0; i < 16; ++i) m[static_cast<std::size_t>(i)] = values[i];
    return m;
}

bool Towgs84::operator==(const Towgs84& other) const {
    if (!authority.empty()) return other.authority == authority;
    if (!other.authority.empty()) return false;
    return row == other.row && name == other.name && dx == other.dx && dy == other.dy && dz == other.dz &&
           rx == other.rx && ry == other.ry && rz == other.rz && scale == other.scale;
}
