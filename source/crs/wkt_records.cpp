/*
 * Reads datum, ellipsoid, prime meridian and unit records from WKT elements. Each reader looks up
 * the record's code first and turns to the element's children, by position, only when the code is
 * 0 or has no table row. Such a record then passes through identify().
 */
#include "crs/wkt_records.h"

#include "crs/crsdb.h"

bool fillEllipsoidFromWkt(const WktNode& e, Ellipsoid& ellipsoid) {
    if (ellipsoid.code != 0 && crsdb::ellipsoidByCode(ellipsoid.code, ellipsoid)) return true;
    // Children are read in the order name, semi-major axis, inverse flattening; later ones are
    // ignored.
    if (e.children.size() < 3) return false;
    ellipsoid.name = e.children[0].textValue();
    ellipsoid.semiMajorAxis = e.children[1].toDouble();
    ellipsoid.inverseFlattening = e.children[2].toDouble();
    ellipsoid.identify();
    return true;
}

bool fillPrimeMeridianFromWkt(const WktNode& e, PrimeMeridian& primeMeridian) {
    if (primeMeridian.code != 0 && crsdb::primeMeridianByCode(primeMeridian.code, primeMeridian)) return true;
    if (e.children.size() < 2) return false;
    primeMeridian.name = e.children[0].textValue();
    primeMeridian.longitude = e.children[1].toDouble();
    primeMeridian.identify();
    return true;
}

bool fillUnitFromWkt(const WktNode& e, Unit& unit) {
    if (unit.code != 0 && crsdb::unitByCode(unit.code, unit)) return true;
    if (e.children.size() < 2) return false;
    unit.name = e.children[0].textValue();
    unit.factor = e.children[1].toDouble();
    unit.identify();
    return true;
}

bool fillDatumFromWkt(const WktNode& e, Datum& datum, const char* ellipsoidKeyword,
                      bool (*readEllipsoid)(const WktNode&, Ellipsoid&)) {
    if (datum.code != 0 && crsdb::datumByCode(datum.code, datum)) return true;
    if (e.children.empty()) return false;
    datum.name = e.children[0].textValue();
    // Only a geodetic datum carries an ellipsoid, so for the others the name is enough.
    if (datum.type != DatumGeodetic) {
        datum.identify();
        return true;
    }
    // On false the datum already has the element's name.
    if (!e.hasChild(ellipsoidKeyword) || !readEllipsoid(e.child(ellipsoidKeyword), datum.ellipsoid)) return false;
    datum.identify();
    return true;
}
