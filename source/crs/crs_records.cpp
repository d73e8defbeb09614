#include "crs/crs_records.h"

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
    return row >= 0 && row < crsdb::datumRowCount && crsdb::datumRows[row].code == 6326;
}

int Datum::compare(const Datum& a, const Datum& b) {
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

bool Towgs84::operator==(const Towgs84& other) const {
    if (!authority.empty()) return other.authority == authority;
    if (!other.authority.empty()) return false;
    return row == other.row && name == other.name && dx == other.dx && dy == other.dy && dz == other.dz &&
           rx == other.rx && ry == other.ry && rz == other.rz && scale == other.scale;
}
