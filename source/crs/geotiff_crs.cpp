/*
 * Converts GeoTIFF key sets to coordinate systems and back. Reading resolves the horizontal and
 * the vertical part separately, first by code and then from single keys and citation names, joins
 * them into a compound where both exist and the horizontal kind allows it, and finally attaches
 * the datum shift. Writing splits a system into its horizontal part, geographic base and vertical
 * part and stores the keys of those in turn. Both directions pass projection parameters through
 * numbered slots of the conversion, so a changed key or slot has to agree between the read table
 * and the write switch. No state is kept between calls except the constant read table.
 */
#include "crs/geotiff_crs.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "crs/crsdb.h"
#include "crs/map_projections.h"
#include "crs/projection_methods.h"

namespace {

// Sends the reader to the single keys and citation names of a part; writtenCode stores it when an
// object has no code that fits.
constexpr int kUserDefined = 32767;
// Equals 180/pi. Prime meridian longitudes are held in degrees here, while an angular unit's
// factor is in radians, so both directions need it.
constexpr double kDegreesPerRadian = 57.29577951308232;

// Key numbers.
constexpr int kModelType = 1024;
constexpr int kCitation = 1026;
constexpr int kGeographicType = 2048;
constexpr int kGeogCitation = 2049;
constexpr int kGeodeticDatum = 2050;
constexpr int kPrimeMeridian = 2051;
constexpr int kGeogLinearUnits = 2052;
constexpr int kGeogLinearUnitSize = 2053;
constexpr int kGeogAngularUnits = 2054;
constexpr int kGeogAngularUnitSize = 2055;
constexpr int kEllipsoid = 2056;
constexpr int kSemiMajorAxis = 2057;
constexpr int kSemiMinorAxis = 2058;
constexpr int kInverseFlattening = 2059;
constexpr int kPrimeMeridianLongitude = 2061;
constexpr int kTowgs84 = 2062;
constexpr int kProjectedType = 3072;
constexpr int kPcsCitation = 3073;
constexpr int kProjection = 3074;
constexpr int kCoordTrans = 3075;
constexpr int kProjLinearUnits = 3076;
constexpr int kProjLinearUnitSize = 3077;
constexpr int kVerticalType = 4096;
constexpr int kVerticalCitation = 4097;
constexpr int kVerticalDatum = 4098;
constexpr int kVerticalUnits = 4099;

// Parameter slots of a conversion.
constexpr int kLat = 0, kLon = 1, kScale = 3, kFE = 4, kFN = 5, kLat1 = 6, kLat2 = 7, kAzimuth = 8, kGridAngle = 9;

// Ties a key number to an index of the conversion's parameter array. Values are copied between the
// two unchanged, without unit conversion.
struct KeyParameter {
    int key;
    int slot;
};

// One row of the read table: the value of key 3075, the method it selects and the keys that fill
// that method's slots. A listed key missing from the set stores 0 in its slot.
struct ReadMethod {
    int coordTrans;
    int methodId;
    std::vector<KeyParameter> parameters;
};

// Built on the first call and shared afterwards. The 3075 values must stay unique, because the
// search in horizontalCrsFromGeoKeys does not stop at a match and a later duplicate would win.
const std::vector<ReadMethod>& readMethods() {
    static const std::vector<ReadMethod> table = {
        {1, MethodTransverseMercator, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}},
        {3, MethodHotineA,
         {{3082, kFE}, {3083, kFN}, {3088, kLon}, {3089, kLat}, {3093, kScale}, {3094, kAzimuth}, {3096, kGridAngle}}},
        // Variant B under the method's EPSG code, as GDAL writes it.
        {9815, MethodHotineB,
         {{3082, kFE}, {3083, kFN}, {3088, kLon}, {3089, kLat}, {3093, kScale}, {3094, kAzimuth}, {3096, kGridAngle}}},
        {7, MethodMercatorA, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}},
        {8, MethodLambertConic2SP, {{3078, kLat1}, {3079, kLat2}, {3084, kLon}, {3085, kLat}, {3086, kFE}, {3087, kFN}}},
        {9, MethodLambertConic1SP, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}},
        {10, MethodLambertAzimuthalEqualArea, {{3089, kLat}, {3088, kLon}, {3082, kFE}, {3083, kFN}}},
        {11, MethodAlbersEqualArea, {{3078, kLat1}, {3079, kLat2}, {3084, kLon}, {3085, kLat}, {3086, kFE}, {3087, kFN}}},
        {15, MethodPolarStereographicA, {{3095, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}},
        {16, MethodObliqueStereographic, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}},
        {17, MethodEquidistantCylindrical, {{3089, kLat1}, {3088, kLon}, {3082, kFE}, {3083, kFN}}},
        {18, MethodCassiniSoldner, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}}},
        {26, MethodNewZealandMapGrid, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}}},
        {27, MethodTransverseMercatorSouth, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}},
        {28, MethodLambertCylindricalEqualArea, {{3080, kLon}, {3078, kLat1}, {3082, kFE}, {3083, kFN}}},
    };
    return table;
}

// The value written to 3075 and the keys written, by method id; -1 writes no 3075 at all.
struct WriteMethod {
    int coordTrans;
    std::vector<KeyParameter> parameters;
};

// Several methods share one value: LambertConicWest is written as 9 and so reads back as the 1SP
// method, and the three polar stereographic variants share 15, where the reader uses the latitude
// to choose between A and B.
WriteMethod writeMethod(int methodId) {
    switch (methodId) {
        // Without 3075 and parameters a reader depends on the projected code. If that code does
        // not resolve, horizontalCrsFromGeoKeys returns a local or an empty definition.
        case MethodPseudoMercator:
            return {-1, {}};
        // Key 3089 carries the standard parallel here (slot kLat1), not the latitude of origin as
        // in the azimuthal and oblique methods. The read table makes the same exception.
        case MethodEquidistantCylindrical:
            return {17, {{3082, kFE}, {3083, kFN}, {3088, kLon}, {3089, kLat1}}};
        case MethodLambertConic1SP:
        case MethodLambertConicWest:
            return {9, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}};
        case MethodLambertConic2SP:
            return {8, {{3078, kLat1}, {3079, kLat2}, {3084, kLon}, {3085, kLat}, {3086, kFE}, {3087, kFN}}};
        case MethodAlbersEqualArea:
            return {11, {{3078, kLat1}, {3079, kLat2}, {3084, kLon}, {3085, kLat}, {3086, kFE}, {3087, kFN}}};
        case MethodCassiniSoldner:
            return {18, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}}};
        case MethodNewZealandMapGrid:
            return {26, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}}};
        case MethodTransverseMercator:
            return {1, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}};
        case MethodTransverseMercatorSouth:
            return {27, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}};
        case MethodObliqueStereographic:
            return {16, {{3080, kLon}, {3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}}};
        case MethodPolarStereographicA:
        case MethodPolarStereographicB:
        case MethodPolarStereographicC:
            return {15, {{3081, kLat}, {3082, kFE}, {3083, kFN}, {3092, kScale}, {3095, kLon}}};
        case MethodHotineA:
            return {3,
                    {{3082, kFE}, {3083, kFN}, {3088, kLon}, {3089, kLat}, {3093, kScale}, {3094, kAzimuth},
                     {3096, kGridAngle}}};
        case MethodHotineB:
            // Under the plain oblique Mercator value other readers would take the centre's easting and
            // northing for the natural origin's.
            return {9815,
                    {{3082, kFE}, {3083, kFN}, {3088, kLon}, {3089, kLat}, {3093, kScale}, {3094, kAzimuth},
                     {3096, kGridAngle}}};
        case MethodLambertAzimuthalEqualArea:
            return {10, {{3089, kLat}, {3088, kLon}, {3082, kFE}, {3083, kFN}}};
        case MethodLambertCylindricalEqualArea:
            return {28, {{3080, kLon}, {3078, kLat1}, {3082, kFE}, {3083, kFN}}};
        // The reader treats 32767 in 3075 like a missing key, and no parameters are written beside
        // it.
        default:
            return {kUserDefined, {}};
    }
}

// Returns -1 for a missing key, which the callers test as "below zero". This keeps a missing key
// distinct from 32767, which is a stored statement that the part is user-defined.
int intKey(const GeoKeys& keys, int key) {
    const Variant v = keys.get(key);
    return v.isValid() ? v.toInt32() : -1;
}

// A missing key and a stored zero look the same here. Where the difference matters, as for the
// false origin of the oblique Mercator, the code asks keys.get directly.
double numberKey(const GeoKeys& keys, int key) {
    const Variant v = keys.get(key);
    return v.isValid() ? v.toDouble() : 0.0;
}

std::string textKey(const GeoKeys& keys, int key) {
    const Variant v = keys.get(key);
    return v.isValid() ? v.toString() : std::string();
}

// Fills a local first, so out keeps its old content when the code is unknown. The -1 of a missing
// key is turned down before any lookup.
bool lookUpDefinition(int code, CrsDefinition& out) {
    if (code < 0) return false;
    CrsDefinition found;
    if (!found.initFromCode(code)) return false;
    out = found;
    return true;
}

// The code of an identity written to a key: EPSG codes of 1024..32766, else user-defined.
int writtenCode(const CrsObject& object) {
    // Keys hold codes as 16-bit values: 4326 is stored as it is, while 104199 would not fit and
    // becomes 32767. 32767 itself lies outside the range, so it cannot pass for a real code.
    const int code = parseEpsgCode(object.authority);
    return code >= 1024 && code <= 32766 ? code : kUserDefined;
}

void setCode(GeoKeys& keys, int key, int code) {
    keys.setInt(key, code);
}

// Merges the pairs of several citations into one map, so a datum name is found whichever of the
// listed keys carries it.
std::map<std::string, std::string> citationPairs(const GeoKeys& keys, std::initializer_list<int> citationKeys) {
    std::map<std::string, std::string> pairs;
    for (int key : citationKeys) parseCitation(textKey(keys, key), pairs);
    return pairs;
}

std::string pairValue(const std::map<std::string, std::string>& pairs, const char* key) {
    const auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
}

}  // namespace

// Works from the whole to the parts: a code for the full system, then a local system, then a
// geographic base, then a projection on that base. A unit or method that is needed and cannot be
// resolved ends in the empty definition.
CrsDefinition horizontalCrsFromGeoKeys(const GeoKeys& keys) {
    int modelType = intKey(keys, kModelType);
    const int geographicCode = intKey(keys, kGeographicType);
    const int datumCode = intKey(keys, kGeodeticDatum);
    const int projectedCode = intKey(keys, kProjectedType);
    const int projectionCode = intKey(keys, kProjection);
    const int coordTrans = intKey(keys, kCoordTrans);

    CrsDefinition found;
    // A projected code implies model type 1 when the model type is missing. If the code is
    // user-defined or unknown, that implied type steers the rest of the function.
    if (projectedCode >= 0 && modelType == -1) {
        if (projectedCode != kUserDefined && lookUpDefinition(projectedCode, found)) return found;
        modelType = 1;
    } else {
        bool tryGeographic = false;
        // A geographic code alone implies model type 2. A projected code takes precedence, since
        // this branch is not reached when one is present without a model type.
        if (modelType == -1 && geographicCode >= 0) {
            modelType = 2;
            tryGeographic = true;
        }
        // A missing projected code (-1) passes the comparison with 32767 and is then refused by
        // lookUpDefinition, so the single keys are tried next.
        if (modelType == 1 && projectedCode != kUserDefined && lookUpDefinition(projectedCode, found)) return found;
        if (modelType == 2 || tryGeographic) {
            if (geographicCode != kUserDefined && lookUpDefinition(geographicCode, found)) return found;
        }
    }

    // From here on no code has settled the whole system, so names have to come from the citations.
    // The pair names match those that geoKeysFromCoordinateSystem writes.
    const auto pairs = citationPairs(keys, {kCitation, kGeogCitation, kPcsCitation});
    const std::string datumName = pairValue(pairs, "Datum");
    const std::string ellipsoidName = pairValue(pairs, "Ellipsoid");
    const std::string meridianName = pairValue(pairs, "Primem");
    // The writer stores a bare name when every part has a code and a "GCS Name = ..." list
    // otherwise. Both forms are accepted: the pair if present, else the whole citation.
    const std::string geographicName =
        pairs.count("GCS Name") ? pairValue(pairs, "GCS Name") : textKey(keys, kGeogCitation);
    const std::string projectedName =
        pairs.count("PCS Name") ? pairValue(pairs, "PCS Name") : textKey(keys, kPcsCitation);

    // A projected model with neither a projection code nor a transformation has no link to the
    // earth, so it becomes a local system. 3074 = 32767 with 3075 missing is such a case. Its
    // linear unit must still resolve.
    if (modelType == 1 && (projectionCode < 0 || projectionCode == kUserDefined) &&
        (coordTrans < 0 || coordTrans == kUserDefined)) {
        CrsDefinition local;
        local.kind = CrsLocal;
        local.name = projectedName;
        local.datum.type = DatumLocal;
        local.datum.name = "Local Datum";
        if (!local.unit.set(UnitLinear, intKey(keys, kProjLinearUnits), numberKey(keys, kProjLinearUnitSize)))
            return CrsDefinition();
        return local;
    }

    CrsDefinition geographic;
    // The kind is checked because a code may resolve to something that cannot serve as a base,
    // such as a projected system. The lookup has filled the variable by then, which is why it is
    // reset below.
    bool haveGeographic = lookUpDefinition(geographicCode, geographic) &&
                          (geographic.kind == CrsGeographic || geographic.kind == CrsGeographic3D ||
                           geographic.kind == CrsGeocentric);
    if (!haveGeographic) {
        geographic = CrsDefinition();
        // The angular unit also serves the prime meridian longitude, which the keys hold in it.
        Unit angular;
        // Read for geocentric systems too, but a failure is fatal only in the geographic branch. A
        // projected system passes through that branch as well, since its base is geographic.
        const bool haveAngular =
            angular.set(UnitAngular, intKey(keys, kGeogAngularUnits), numberKey(keys, kGeogAngularUnitSize));
        if (modelType == 3) {
            geographic.kind = CrsGeocentric;
            if (!geographic.unit.set(UnitLinear, intKey(keys, kGeogLinearUnits), numberKey(keys, kGeogLinearUnitSize)))
                return CrsDefinition();
        } else {
            geographic.kind = CrsGeographic;
            if (!haveAngular) return CrsDefinition();
            geographic.unit = angular;
        }
        Datum datum;
        // A geodetic datum found by code is taken with its own ellipsoid and meridian, and the
        // keys for those are not consulted. Otherwise the datum is reset, as the lookup may have
        // filled it with another type.
        if (!crsdb::datumByCode(datumCode, datum) || datum.type != DatumGeodetic) {
            datum = Datum();
            datum.type = DatumGeodetic;
            datum.name = datumName;
            if (!crsdb::primeMeridianByCode(intKey(keys, kPrimeMeridian), datum.primeMeridian)) {
                datum.primeMeridian = PrimeMeridian();
                datum.primeMeridian.name = meridianName;
                // Without an angular unit the longitude is taken as degrees. The product goes from
                // unit to radians to degrees: 100 gon times 0.01570796 is 1.570796 rad, which
                // gives 90 degrees.
                const double factor = haveAngular ? angular.factor : 0.017453292519943278;
                datum.primeMeridian.longitude = numberKey(keys, kPrimeMeridianLongitude) * factor * kDegreesPerRadian;
            }
            if (!crsdb::ellipsoidByCode(intKey(keys, kEllipsoid), datum.ellipsoid)) {
                datum.ellipsoid = Ellipsoid();
                datum.ellipsoid.name = ellipsoidName;
                const double a = numberKey(keys, kSemiMajorAxis);
                const double b = numberKey(keys, kSemiMinorAxis);
                double rf = numberKey(keys, kInverseFlattening);
                // A stored inverse flattening takes precedence over the axes. With a = 6378137 and
                // b = 6356752.314 the result is about 298.257. Equal axes would divide by zero, so
                // a sphere keeps 0.
                if (rf == 0.0 && a != 0.0 && b != 0.0 && a != b) rf = a / (a - b);
                datum.ellipsoid.semiMajorAxis = a;
                datum.ellipsoid.inverseFlattening = rf;
            }
        }
        geographic.datum = datum;
        geographic.name = geographicName;
        geographic.identify();
    }

    if (modelType == 1) {
        CrsDefinition projected;
        projected.kind = CrsProjected;
        projected.name = projectedName;
        const ReadMethod* method = nullptr;
        for (const ReadMethod& m : readMethods())
            if (m.coordTrans == coordTrans) method = &m;
        // A projection code alone is not enough: with 3074 set to a code and 3075 missing, the
        // local branch is skipped and the result is empty.
        if (!method) return CrsDefinition();
        // Provisional, as the checks below may change it to a variant B. For polar stereographic a
        // latitude of 71 in key 3081 does so, while 90 and -90 keep variant A; a missing key
        // counts as 0 and gives B.
        projected.conversion.method = method->methodId;
        // The one polar stereographic value of the keys holds the pole for variant A and the latitude of
        // true scale for variant B, as GDAL writes it.
        if (method->methodId == MethodPolarStereographicA && std::fabs(numberKey(keys, 3081)) != 90.0)
            projected.conversion.method = MethodPolarStereographicB;
        // An oblique Mercator whose false origin is given at the projection centre is variant B.
        const bool centreOrigin = method->methodId == MethodHotineA && !keys.get(3082).isValid() &&
                                  keys.get(3090).isValid();
        if (centreOrigin) projected.conversion.method = MethodHotineB;
        if (!projected.unit.set(UnitLinear, intKey(keys, kProjLinearUnits), numberKey(keys, kProjLinearUnitSize)))
            return CrsDefinition();
        // The keys hold false easting and northing in the projected unit, which is how the definition keeps
        // them too: they are taken as they are.
        for (const KeyParameter& p : method->parameters)
            projected.conversion.parameters[static_cast<std::size_t>(p.slot)] = numberKey(keys, p.key);
        // Must follow the loop, which has just stored 0 as the false easting because key 3082 is
        // missing. Done earlier, the centre values would be overwritten.
        if (centreOrigin) {
            projected.conversion.parameters[kFE] = numberKey(keys, 3090);
            projected.conversion.parameters[kFN] = numberKey(keys, 3091);
        }
        projected.setBase(geographic);
        projected.identify();
        return projected;
    }
    // Any other model type, or none together with no codes, falls through to the empty definition.
    if (modelType == 2 || modelType == 3) return geographic;
    return CrsDefinition();
}

// Tries a full vertical code first, then a datum and a unit. The citation serves as the name and,
// if no datum code resolves, as the datum's name too.
CrsDefinition verticalCrsFromGeoKeys(const GeoKeys& keys) {
    const std::string citation = textKey(keys, kVerticalCitation);
    const int verticalCode = intKey(keys, kVerticalType);
    const int datumKey = intKey(keys, kVerticalDatum);
    const int unitCode = intKey(keys, kVerticalUnits);
    // A missing vertical type means no vertical part, even if the datum or unit key is set. Codes
    // 5001 to 5033 are refused in the same way, both ends included.
    if (verticalCode < 0 || (verticalCode >= 5001 && verticalCode <= 5033)) return CrsDefinition();
    CrsDefinition found;
    if (lookUpDefinition(verticalCode, found) && found.kind == CrsVertical) return found;
    // In key sets of revision 1.0 the vertical type may itself hold a datum code. With type 5103
    // and no datum key, 5103 is tried as the datum; under revision 1.1 the datum stays -1.
    const int datumCode = keys.keyRevision == 1 && keys.minorRevision == 0 && datumKey < 0 ? verticalCode : datumKey;
    CrsDefinition vertical;
    vertical.kind = CrsVertical;
    if (!crsdb::datumByCode(datumCode, vertical.datum) || vertical.datum.type != DatumVertical) {
        if (citation.empty()) return CrsDefinition();
        vertical.datum = Datum();
        vertical.datum.type = DatumVertical;
        vertical.datum.name = citation;
    }
    // The linear unit of the geographic keys stands in when the vertical unit does not resolve. If
    // that fails too, heights would have no scale and the result is empty.
    if (!crsdb::unitByCode(unitCode, vertical.unit) &&
        !vertical.unit.set(UnitLinear, intKey(keys, kGeogLinearUnits), numberKey(keys, kGeogLinearUnitSize)))
        return CrsDefinition();
    vertical.name = citation.empty() ? vertical.datum.name : citation;
    vertical.identify();
    return vertical;
}

// Combines both parts. A vertical part alone is not enough: without a valid horizontal one the
// result is an invalid system.
CoordinateSystem coordinateSystemFromGeoKeys(const GeoKeys& keys) {
    CrsDefinition horizontal = horizontalCrsFromGeoKeys(keys);
    const CrsDefinition vertical = verticalCrsFromGeoKeys(keys);
    // An embedded definition string is preferred to a horizontal part assembled without a code of
    // its own. When it parses it is returned at once, so the vertical keys and the shift key are
    // not applied; when it fails, the assembled part is used.
    if (!horizontal.isValid() || horizontal.authority.empty()) {
        const auto pairs = citationPairs(keys, {kPcsCitation});
        const std::string esri = pairValue(pairs, "ESRI PE String");
        if (!esri.empty()) {
            CoordinateSystem system;
            if (system.init(esri)) return system;
        }
    }
    if (!horizontal.isValid()) return CoordinateSystem();
    std::string name = textKey(keys, kCitation);
    // Text containing " = " is a list of pairs, not a name fit for display.
    if (name.find(" = ") != std::string::npos) name.clear();

    CoordinateSystem system;
    // A vertical part joins only a geographic or projected system. For geocentric, 3D and local
    // ones it is dropped, and the citation then names the system only if it has no name yet.
    if (!vertical.isVertical() || (horizontal.kind != CrsGeographic && horizontal.kind != CrsProjected)) {
        if (horizontal.name.empty()) horizontal.name = name;
        system = CoordinateSystem(horizontal);
    } else {
        CrsDefinition compound;
        compound.kind = CrsCompound;
        compound.name = name.empty() ? horizontal.name + " + " + vertical.name : name;
        compound.setHorizontal(horizontal);
        compound.setVertical(vertical);
        system = CoordinateSystem(compound);
    }
    const Variant shift = keys.get(kTowgs84);
    if (shift.isValid()) {
        // Arrays of another length are ignored. With three values the rotations and the scale keep
        // their initial values.
        const std::vector<double> values = shift.toDoubleArray();
        // Seven parameters, or the three translations that translation-only shifts are written with.
        if (values.size() == 7 || values.size() == 3) {
            Towgs84 t;
            t.dx = values[0];
            t.dy = values[1];
            t.dz = values[2];
            if (values.size() == 7) {
                t.rx = values[3];
                t.ry = values[4];
                t.rz = values[5];
                t.scale = values[6];
            }
            system.setTowgs84(t);
        }
    }
    return system;
}

bool geoKeysFromCoordinateSystem(GeoKeys& keys, const CoordinateSystem& system) {
    if (!system.isValid()) return false;
    keys.keyRevision = 1;
    // A geographic 3D system gets a vertical type but no vertical datum key. Under revision 1.0
    // verticalCrsFromGeoKeys could take that type for a datum code, so the set is marked 1.1.
    keys.minorRevision = system.kind == CrsGeographic3D ? 1 : 0;
    const bool geographic = system.isGeographic() || system.kind == CrsGeographic3D;
    // Whatever is neither geographic nor geocentric is written as 1, local systems included. The
    // reader knows those by the missing keys 3074 and 3075.
    keys.setShort(kModelType, geographic ? 2 : (system.kind == CrsGeocentric ? 3 : 1));
    keys.keys[kCitation] = Variant(system.name);

    const bool compound = system.kind == CrsCompound;
    CrsDefinition verticalPart = compound ? system.verticalOrEmpty() : CrsDefinition();
    const CrsDefinition horizontalPart = compound ? system.horizontalOrEmpty() : system.definition();
    CrsDefinition geographicPart =
        horizontalPart.kind == CrsProjected ? horizontalPart.baseOrEmpty() : horizontalPart;
    // One 3D definition serves two keys: its own code goes to the vertical type, and that of its
    // two-dimensional companion to the geographic type. It must be copied before it is replaced.
    if (geographicPart.kind == CrsGeographic3D) {
        verticalPart = geographicPart;
        geographicPart = CrsDefinition::geodeticCompanion(geographicPart, CrsGeographic);
    }

    const bool projected = system.isProjected();
    if (geographic || system.kind == CrsGeocentric || projected) {
        const Datum& datum = geographicPart.datum;
        Unit angular = geographicPart.unit;
        // A geocentric system has a linear unit, but the meridian longitude needs an angular one,
        // so degrees (9102) are used.
        if (angular.kind != UnitAngular) crsdb::unitByCode(9102, angular);
        const int datumCode = writtenCode(datum);
        const int ellipsoidCode = writtenCode(datum.ellipsoid);
        const int meridianCode = writtenCode(datum.primeMeridian);
        const int angularCode = writtenCode(angular);
        setCode(keys, kGeographicType, writtenCode(geographicPart));
        setCode(keys, kGeodeticDatum, datumCode);
        setCode(keys, kEllipsoid, ellipsoidCode);
        keys.setDouble(kSemiMajorAxis, datum.ellipsoid.semiMajorAxis);
        keys.setDouble(kInverseFlattening, datum.ellipsoid.inverseFlattening);
        setCode(keys, kPrimeMeridian, meridianCode);
        // Inverse of the reader's conversion: 90 degrees in gon is 90 / (57.29578 * 0.01570796) =
        // 100.
        keys.setDouble(kPrimeMeridianLongitude, datum.primeMeridian.longitude / (kDegreesPerRadian * angular.factor));
        setCode(keys, kGeogAngularUnits, angularCode);
        keys.setDouble(kGeogAngularUnitSize, angular.factor);
        std::string citation;
        // Names are added for the parts a code cannot identify. A system Foo with an uncoded datum
        // Bar gives "GCS Name = Foo|Datum = Bar|"; with codes for all parts the citation is just
        // Foo.
        if (datumCode == kUserDefined) citation += "|Datum = " + datum.name;
        if (ellipsoidCode == kUserDefined) citation += "|Ellipsoid = " + datum.ellipsoid.name;
        if (meridianCode == kUserDefined) citation += "|Primem = " + datum.primeMeridian.name;
        if (angularCode == kUserDefined) citation += "|AUnits = " + angular.name;
        // No shift is written for a system already on datum 6326 (WGS 84), where it would lead to
        // the same datum. All seven values are written, even for a pure translation.
        if (system.towgs84Set && system.baseDatum().code != 6326) {
            const Towgs84& t = system.towgs84;
            keys.keys[kTowgs84] = Variant(std::vector<double>{t.dx, t.dy, t.dz, t.rx, t.ry, t.rz, t.scale});
        }
        keys.keys[kGeogCitation] =
            Variant(citation.empty() ? geographicPart.name : "GCS Name = " + geographicPart.name + citation + "|");
    }

    const bool localDatum = system.hasLocalDatum();
    const int projectedCode = writtenCode(horizontalPart);
    if (projected || localDatum) {
        setCode(keys, kProjectedType, projectedCode);
        keys.keys[kPcsCitation] = Variant(horizontalPart.name);
    }
    if (projected) {
        // The conversion's own code is used only beside a coded projected system. Otherwise it is
        // marked user-defined, and the method and parameters below describe it.
        const int projection = projectedCode == kUserDefined ? kUserDefined : writtenCode(horizontalPart.conversion);
        setCode(keys, kProjection, projection);
        const WriteMethod method = writeMethod(horizontalPart.conversion.method);
        if (method.coordTrans >= 0) setCode(keys, kCoordTrans, method.coordTrans);
        for (const KeyParameter& p : method.parameters)
            keys.setDouble(p.key, horizontalPart.conversion.parameters[static_cast<std::size_t>(p.slot)]);
        const int projectionMethod = horizontalPart.conversion.method;
        // Has to come after the loop, which has already stored the conversion's scale slot in
        // 3092.
        if (projectionMethod == MethodPolarStereographicB || projectionMethod == MethodPolarStereographicC) {
            // Variants B and C have no scale parameter; their scale is 1 on the standard parallel.
            keys.setDouble(3092, 1.0);
            if (projectionMethod == MethodPolarStereographicC) {
                // Written as the equivalent variant B: the false origin moves from the standard parallel to
                // the pole.
                if (auto projection = CoordinateOperation::makeProjection(horizontalPart)) {
                    const auto* ps = dynamic_cast<const CoordinateOperation::PolarStereographicProjection*>(projection.get());
                    // The projection's offsets are divided by the unit factor because the keys
                    // hold them in the projected unit: 609600 m at 0.3048 m per foot becomes
                    // 2000000. A factor of 0 counts as 1 to avoid dividing by zero.
                    const double unit = horizontalPart.unit.factor == 0.0 ? 1.0 : horizontalPart.unit.factor;
                    if (ps) {
                        keys.setDouble(3082, ps->fe / unit);
                        keys.setDouble(3083, ps->fn / unit);
                    }
                }
            }
        }
        setCode(keys, kProjLinearUnits, writtenCode(horizontalPart.unit));
        keys.setDouble(kProjLinearUnitSize, horizontalPart.unit.factor);
    }
    // The unit is what the reader requires to rebuild a local system, so it is written even though
    // there are no projection keys.
    if (localDatum) {
        setCode(keys, kProjLinearUnits, writtenCode(horizontalPart.unit));
        keys.setDouble(kProjLinearUnitSize, horizontalPart.unit.factor);
    }

    // The cases exclude one another and the compound test comes first, so a compound's vertical
    // keys come from its own vertical part, whatever its horizontal kind.
    if (compound) {
        setCode(keys, kVerticalType, writtenCode(verticalPart));
        keys.keys[kVerticalCitation] = Variant(verticalPart.name);
        setCode(keys, kVerticalDatum, writtenCode(verticalPart.datum));
        setCode(keys, kVerticalUnits, writtenCode(verticalPart.unit));
    } else if (localDatum) {
        // The vertical type stays unset here, and without it the reader builds no vertical part.
        setCode(keys, kVerticalDatum, kUserDefined);
    } else if (system.kind == CrsGeographic3D) {
        setCode(keys, kVerticalType, writtenCode(verticalPart));
    } else if (geographic) {
        setCode(keys, kVerticalUnits, 9001);
    } else {
        // Heights take the horizontal unit. The lower bound is 1, not 1024 as in writtenCode, and
        // a unit without a code leaves the key alone instead of marking it user-defined.
        const int unitCode = parseEpsgCode(horizontalPart.unit.authority);
        if (unitCode >= 1 && unitCode <= 32766) setCode(keys, kVerticalUnits, unitCode);
    }
    return true;
}
