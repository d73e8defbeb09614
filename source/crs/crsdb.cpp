/*
 * Turns rows of the built-in tables into ellipsoids, meridians, datums, conversions, datum shifts
 * and complete system definitions. Codes are first resolved to row numbers, and the record
 * builders work from rows, following the row numbers one table holds into another. Systems that
 * rest on other systems are built by recursion in crsDefinition. Alias lookup uses a sorted index
 * built once, and a few frequently used systems are kept as shared constants. The tables of name
 * pairs at the end list spellings that no general rule would produce.
 */
#include "crs/crsdb.h"

#include <strings.h>

#include <algorithm>
#include <stdexcept>

#include "crs/coordinate_system.h"
#include "crs/projection_methods.h"

namespace crsdb {

namespace {

// A linear scan that returns the row number, not the code. Zero and negative codes are refused up
// front, so a row without a positive code cannot be found this way, and with duplicate codes the
// first row wins.
template <class Row>
int findByCode(const Row* rows, int count, int code) {
    if (code <= 0) return -1;
    for (int row = 0; row < count; ++row) {
        if (rows[row].code == code) return row;
    }
    return -1;
}

template <class Record, class Row>
void setIdentity(Record& record, const Row& r, int row) {
    record.setCode(r.code);
    record.name = r.name;
    record.deprecated = r.deprecated != 0;
    // Keeping the row lets later code go back to the table, as Datum::isWgs84 does.
    record.row = row;
}

double unitFactorOfRow(int unitRow) {
    // A missing unit gives factor 0 instead of an error, which makes the parameters multiplied by
    // it zero.
    if (unitRow < 0 || unitRow >= unitRowCount) return 0.0;
    return unitRows[unitRow].numerator / unitRows[unitRow].denominator;
}

}  // namespace

int conversionMethodId(int column) {
    // The position in this list is the method column of the conversion table, so its order is part
    // of the data format: column 0 is method 3, column 9 is method 23 and column 23 is method 17.
    // Moving an entry changes the projection of every conversion that uses its column.
    static const int ids[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 23, 12, 13, 14, 15, 16, 24, 25, 18, 19, 20, 21, 22, 26, 17};
    if (column >= 0 && column < static_cast<int>(sizeof(ids) / sizeof(ids[0]))) return ids[column];
    return MethodLocalOrthographic;
}

int findCrs(int code) { return findByCode(crsRows, crsRowCount, code); }
int findDatum(int code) { return findByCode(datumRows, datumRowCount, code); }
int findEllipsoid(int code) { return findByCode(ellipsoidRows, ellipsoidRowCount, code); }
int findPrimeMeridian(int code) { return findByCode(primeMeridianRows, primeMeridianRowCount, code); }
int findConversion(int code) { return findByCode(conversionRows, conversionRowCount, code); }

Ellipsoid ellipsoid(int row) {
    Ellipsoid result;
    // A row outside the table gives a default record rather than an error. The other builders
    // follow the same rule, so a reference of -1 in a table simply yields an unfilled part.
    if (row < 0 || row >= ellipsoidRowCount) return result;
    const EllipsoidRow& r = ellipsoidRows[row];
    setIdentity(result, r, row);
    result.semiMajorAxis = r.semiMajorAxis;
    result.inverseFlattening = r.inverseFlattening;
    return result;
}

PrimeMeridian primeMeridian(int row) {
    PrimeMeridian result;
    if (row < 0 || row >= primeMeridianRowCount) return result;
    const PrimeMeridianRow& r = primeMeridianRows[row];
    setIdentity(result, r, row);
    result.longitude = r.longitude;
    return result;
}

Datum datum(int row) {
    Datum result;
    if (row < 0 || row >= datumRowCount) return result;
    const DatumRow& r = datumRows[row];
    setIdentity(result, r, row);
    // The table counts datum types from 0 and DatumType from 1, so they are mapped one by one. An
    // unknown type stays DatumNone, and only geodetic datums get an ellipsoid and a meridian.
    switch (r.type) {
        case 0:
            result.type = DatumGeodetic;
            result.ellipsoid = ellipsoid(r.ellipsoid);
            result.primeMeridian = primeMeridian(r.primeMeridian);
            break;
        case 1: result.type = DatumVertical; break;
        case 2: result.type = DatumLocal; break;
        default: break;
    }
    return result;
}

Conversion conversion(int row) {
    Conversion result;
    if (row < 0 || row >= conversionRowCount) return result;
    const ConversionRow& r = conversionRows[row];
    setIdentity(result, r, row);
    result.method = conversionMethodId(r.method);
    // Radians and metres first; the definition then re-expresses them in its own units.
    double fa = unitFactorOfRow(r.angleUnit);
    double fl = unitFactorOfRow(r.lengthUnit);
    // Slot 2 has no column in the table and is set to zero, so from slot 3 on the column number is
    // one less than the slot: column 2 fills slot 3 and column 8 fills slot 9. Slot 3 takes no
    // unit factor. The slots from 10 up keep their initial zero.
    result.parameters[0] = r.parameters[0] * fa;
    result.parameters[1] = r.parameters[1] * fa;
    result.parameters[2] = 0.0;
    result.parameters[3] = r.parameters[2];
    result.parameters[4] = r.parameters[3] * fl;
    result.parameters[5] = r.parameters[4] * fl;
    result.parameters[6] = r.parameters[5] * fa;
    result.parameters[7] = r.parameters[6] * fa;
    result.parameters[8] = r.parameters[7] * fa;
    result.parameters[9] = r.parameters[8] * fa;
    return result;
}

Towgs84 datumShift(int row) {
    Towgs84 result;
    if (row < 0 || row >= datumShiftRowCount) return result;
    const DatumShiftRow& r = datumShiftRows[row];
    setIdentity(result, r, row);
    // The values are copied without conversion, so the table has to hold the units that
    // Towgs84::matrix reads: metres, arc seconds and parts per million.
    result.dx = r.dx;
    result.dy = r.dy;
    result.dz = r.dz;
    result.rx = r.rx;
    result.ry = r.ry;
    result.rz = r.rz;
    result.scale = r.scale;
    return result;
}

CrsDefinition crsDefinition(int row) {
    CrsDefinition d;
    if (row < 0 || row >= crsRowCount) return d;
    const CrsRow& r = crsRows[row];
    // The table's kinds are numbered one below those of CrsDefinition.
    d.kind = r.kind + 1;
    setIdentity(d, r, row);
    // The unit of the first axis stands for the whole system. A compound gets none here, as its
    // two parts carry their own.
    if (r.kind != TableCompound && r.axes >= 0 && r.axes < axisSystemRowCount) {
        d.unit = unit(static_cast<std::uint64_t>(axisSystemRows[r.axes].axes[0].unit));
    }
    switch (r.kind) {
        case TableProjected: {
            // The base comes first because its angle unit is needed below to express the
            // projection's angles.
            CrsDefinition base = crsDefinition(r.base);
            // A negative reference throws, since a projected system means nothing without its
            // conversion.
            if (r.conversion < 0) throw std::runtime_error("Missing conversion");
            d.conversion = conversion(r.conversion);
            // Angles in the base's angle unit, false easting and northing in the system's own unit. The
            // values are re-expressed through the ratio of the units, so that a row already in those units
            // keeps its values exactly (a central meridian of -117 stays -117, not -117.00000000000001).
            if (r.conversion < conversionRowCount) {
                const ConversionRow& c = conversionRows[r.conversion];
                const double angleFactor = base.unit.factor;
                const double lengthFactor = d.unit.factor;
                // With a zero factor in the base the division is impossible, and the values in
                // radians from conversion() stay in place.
                if (angleFactor != 0.0) {
                    // For a row in grads over a base in degrees the ratio is 0.9, so an angle of
                    // 100 becomes 90.
                    const double ratio = unitFactorOfRow(c.angleUnit) / angleFactor;
                    // Indexed by slot, giving the table column; this has to agree with the
                    // assignments in conversion(). The -1 entries are slots that hold no angle,
                    // and the loop does not visit them.
                    const int rowColumn[] = {0, 1, -1, -1, -1, -1, 5, 6, 7, 8};
                    for (int slot : {0, 1, 6, 7, 8, 9}) {
                        d.conversion.parameters[static_cast<std::size_t>(slot)] = c.parameters[rowColumn[slot]] * ratio;
                    }
                }
                if (lengthFactor != 0.0) {
                    // The same for the two lengths. From metres to feet of 0.3048 m, a false
                    // easting of 500000 becomes about 1640419.95.
                    const double ratio = unitFactorOfRow(c.lengthUnit) / lengthFactor;
                    d.conversion.parameters[4] = c.parameters[3] * ratio;
                    d.conversion.parameters[5] = c.parameters[4] * ratio;
                }
            }
            // No datum is set on the projected system itself; it is found through the base.
            d.setBase(base);
            break;
        }
        case TableCompound:
            // Both parts are built in full by the same function, so a projected horizontal part
            // brings its own base and conversion along.
            d.setHorizontal(crsDefinition(r.horizontal));
            d.setVertical(crsDefinition(r.vertical));
            break;
        default:
            d.datum = datum(r.datum);
            break;
    }
    return d;
}

// On an unknown code this returns false and leaves out as it was. The two functions after it do
// the same.
bool datumByCode(int code, Datum& out) {
    int row = findDatum(code);
    if (row < 0) return false;
    out = datum(row);
    return true;
}

bool ellipsoidByCode(int code, Ellipsoid& out) {
    int row = findEllipsoid(code);
    if (row < 0) return false;
    out = ellipsoid(row);
    return true;
}

bool primeMeridianByCode(int code, PrimeMeridian& out) {
    int row = findPrimeMeridian(code);
    if (row < 0) return false;
    out = primeMeridian(row);
    return true;
}

namespace {

bool shiftBelongsTo(const DatumShiftRow& shift, int datumCode) {
    // The shift refers to its datum by row number, while callers ask by code, so the row is
    // range-checked and then translated.
    return shift.datum >= 0 && shift.datum < datumRowCount && datumRows[shift.datum].code == datumCode;
}

}  // namespace

// Picks one shift to WGS 84 for a datum that may have several, by ranking them on validity, extent
// and accuracy. Without a candidate it returns false and out is not written.
bool bestDatumShift(int datumCode, Towgs84& out) {
    if (datumCode <= 0) return false;
    struct Candidate {
        int row;
        bool deprecated;
        double area;
        double accuracy;
    };
    std::vector<Candidate> candidates;
    for (int row = 0; row < datumShiftRowCount; ++row) {
        const DatumShiftRow& shift = datumShiftRows[row];
        if (!shiftBelongsTo(shift, datumCode)) continue;
        // A shift without a known area keeps extent 0 and ranks behind those that have one, within
        // the same deprecation state.
        double area = 0.0;
        if (shift.area >= 0 && shift.area < areaRowCount) {
            const AreaRow& a = areaRows[shift.area];
            double width = a.east - a.west;
            // An area across the 180th meridian has its east limit below its west: from 170 to
            // -170 gives -340, and adding 360 gives the true width of 20 degrees.
            if (width < 0.0) width += 360.0;
            // The extent is in square degrees, not true surface, which overstates areas near the
            // poles but is enough for ranking.
            area = width * (a.north - a.south);
        }
        // An accuracy of 0 means not stated. Left as it is, it would rank as the best, so it is
        // replaced by a huge value.
        double accuracy = shift.accuracy == 0.0 ? 1e10 : shift.accuracy;
        candidates.push_back({row, shift.deprecated != 0, area, accuracy});
    }
    if (candidates.empty()) return false;
    // Current shifts go before deprecated ones, then the larger area, then the smaller accuracy
    // figure. A deprecated shift with a wide area therefore loses to a current one with a small
    // area. The last test prefers the later row; rows are distinct, so the choice is always the
    // same.
    auto better = [](const Candidate& a, const Candidate& b) {
        if (a.deprecated != b.deprecated) return !a.deprecated;
        if (a.area != b.area) return a.area > b.area;
        if (a.accuracy != b.accuracy) return a.accuracy < b.accuracy;
        return a.row > b.row;
    };
    out = datumShift(std::min_element(candidates.begin(), candidates.end(), better)->row);
    return true;
}

// Returns every shift of the datum in table order, deprecated ones included and unranked.
std::vector<Towgs84> datumShifts(int datumCode) {
    std::vector<Towgs84> result;
    if (datumCode <= 0) return result;
    for (int row = 0; row < datumShiftRowCount; ++row) {
        if (shiftBelongsTo(datumShiftRows[row], datumCode)) result.push_back(datumShift(row));
    }
    return result;
}

const std::vector<AliasRow>& aliasIndex() {
    // Built on first use rather than by a static initialiser, so that systems made during the static
    // initialisation of other files already find their aliases.
    static const std::vector<AliasRow> index = [] {
        std::vector<AliasRow> rows(aliasRows, aliasRows + aliasRowCount);
        // Names are ordered without regard to case, and a stable sort keeps entries with equal
        // names in table order.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const AliasRow& a, const AliasRow& b) { return strcasecmp(a.name, b.name) < 0; });
        return rows;
    }();
    return index;
}

// One alias can belong to several objects, so all matching codes are returned. The set drops
// duplicates and puts the codes in ascending order.
std::set<int> aliasCodes(int type, const std::string& name) {
    std::set<int> codes;
    if (name.empty()) return codes;
    const std::vector<AliasRow>& index = aliasIndex();
    // The search has to compare in the same way as the sort in aliasIndex; with a case-sensitive
    // comparison it could miss entries. It stops at the first equal name, and the loop walks the
    // run of equal names from there.
    auto it = std::lower_bound(index.begin(), index.end(), name, [](const AliasRow& row, const std::string& key) {
        return strcasecmp(row.name, key.c_str()) < 0;
    });
    for (; it != index.end() && strcasecmp(it->name, name.c_str()) == 0; ++it) {
        // Names of all object types share one index, so entries of other types are passed over
        // without ending the run.
        if (it->type == type) codes.insert(it->code);
    }
    return codes;
}

// Built on the first call and shared afterwards, so callers hold a reference to one constant
// object. The systems below work in the same way.
const CoordinateSystem& wgs84() {
    static const CoordinateSystem system(4326);
    return system;
}

const CoordinateSystem& etrs89() {
    static const CoordinateSystem system(4258);
    return system;
}

const CoordinateSystem& mars2000() {
    static const CoordinateSystem system(104905);
    return system;
}

const CoordinateSystem& localCoordinates() {
    static const CoordinateSystem system(std::string("LOCAL"));
    return system;
}

const CoordinateSystem& etrs89BritishNationalGrid() {
    // Defined by text instead of a code, and the projected system itself carries no authority,
    // although its parts do. The TOWGS84 entry of zeros makes ETRS89 coincide with WGS 84.
    static const CoordinateSystem system(std::string(
        "PROJCS[\"ETRS89 / British National Grid\",GEOGCS[\"ETRS89\",DATUM[\"European Terrestrial Reference "
        "System 1989\",SPHEROID[\"GRS 1980\",6378137,298.257222101,AUTHORITY[\"EPSG\",\"7019\"]],TOWGS84[0,0,0,"
        "0,0,0,0],AUTHORITY[\"EPSG\",\"6258\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT["
        "\"degree\",0.01745329251994328,AUTHORITY[\"EPSG\",\"9102\"]],AUTHORITY[\"EPSG\",\"4258\"]],PROJECTION["
        "\"Transverse_Mercator\",AUTHORITY[\"EPSG\",\"9807\"]],PARAMETER[\"latitude_of_origin\",49],PARAMETER["
        "\"central_meridian\",-2],PARAMETER[\"scale_factor\",0.9996012717],PARAMETER[\"false_easting\",400000],"
        "PARAMETER[\"false_northing\",-100000],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]]]"));
    return system;
}

// Each pair joins the EPSG spelling of a projected system to its ESRI spelling. The zones change
// from Roman to Arabic numerals, for example IX to 9, which simple character replacement would not
// achieve.
const NameSubstitution projectedSubstitutions[] = {
    {"JGD2000 / Japan Plane Rectangular CS I", "JGD_2000_Japan_Zone_1"},
    {"JGD2000 / Japan Plane Rectangular CS II", "JGD_2000_Japan_Zone_2"},
    {"JGD2000 / Japan Plane Rectangular CS III", "JGD_2000_Japan_Zone_3"},
    {"JGD2000 / Japan Plane Rectangular CS IV", "JGD_2000_Japan_Zone_4"},
    {"JGD2000 / Japan Plane Rectangular CS V", "JGD_2000_Japan_Zone_5"},
    {"JGD2000 / Japan Plane Rectangular CS VI", "JGD_2000_Japan_Zone_6"},
    {"JGD2000 / Japan Plane Rectangular CS VII", "JGD_2000_Japan_Zone_7"},
    {"JGD2000 / Japan Plane Rectangular CS VIII", "JGD_2000_Japan_Zone_8"},
    {"JGD2000 / Japan Plane Rectangular CS IX", "JGD_2000_Japan_Zone_9"},
    {"JGD2000 / Japan Plane Rectangular CS X", "JGD_2000_Japan_Zone_10"},
    {"JGD2000 / Japan Plane Rectangular CS XI", "JGD_2000_Japan_Zone_11"},
    {"JGD2000 / Japan Plane Rectangular CS XII", "JGD_2000_Japan_Zone_12"},
    {"JGD2000 / Japan Plane Rectangular CS XIII", "JGD_2000_Japan_Zone_13"},
    {"JGD2000 / Japan Plane Rectangular CS XIV", "JGD_2000_Japan_Zone_14"},
    {"JGD2000 / Japan Plane Rectangular CS XV", "JGD_2000_Japan_Zone_15"},
    {"JGD2000 / Japan Plane Rectangular CS XVI", "JGD_2000_Japan_Zone_16"},
    {"JGD2000 / Japan Plane Rectangular CS XVII", "JGD_2000_Japan_Zone_17"},
    {"JGD2000 / Japan Plane Rectangular CS XVIII", "JGD_2000_Japan_Zone_18"},
    {"JGD2000 / Japan Plane Rectangular CS XIX", "JGD_2000_Japan_Zone_19"},
    {"JGD2011 / Japan Plane Rectangular CS I", "JGD_2011_Japan_Zone_1"},
    {"JGD2011 / Japan Plane Rectangular CS II", "JGD_2011_Japan_Zone_2"},
    {"JGD2011 / Japan Plane Rectangular CS III", "JGD_2011_Japan_Zone_3"},
    {"JGD2011 / Japan Plane Rectangular CS IV", "JGD_2011_Japan_Zone_4"},
    {"JGD2011 / Japan Plane Rectangular CS V", "JGD_2011_Japan_Zone_5"},
    {"JGD2011 / Japan Plane Rectangular CS VI", "JGD_2011_Japan_Zone_6"},
    {"JGD2011 / Japan Plane Rectangular CS VII", "JGD_2011_Japan_Zone_7"},
    {"JGD2011 / Japan Plane Rectangular CS VIII", "JGD_2011_Japan_Zone_8"},
    {"JGD2011 / Japan Plane Rectangular CS IX", "JGD_2011_Japan_Zone_9"},
    {"JGD2011 / Japan Plane Rectangular CS X", "JGD_2011_Japan_Zone_10"},
    {"JGD2011 / Japan Plane Rectangular CS XI", "JGD_2011_Japan_Zone_11"},
    {"JGD2011 / Japan Plane Rectangular CS XII", "JGD_2011_Japan_Zone_12"},
    {"JGD2011 / Japan Plane Rectangular CS XIII", "JGD_2011_Japan_Zone_13"},
    {"JGD2011 / Japan Plane Rectangular CS XIV", "JGD_2011_Japan_Zone_14"},
    {"JGD2011 / Japan Plane Rectangular CS XV", "JGD_2011_Japan_Zone_15"},
    {"JGD2011 / Japan Plane Rectangular CS XVI", "JGD_2011_Japan_Zone_16"},
    {"JGD2011 / Japan Plane Rectangular CS XVII", "JGD_2011_Japan_Zone_17"},
    {"JGD2011 / Japan Plane Rectangular CS XVIII", "JGD_2011_Japan_Zone_18"},
    {"JGD2011 / Japan Plane Rectangular CS XIX", "JGD_2011_Japan_Zone_19"},
    {"S-JTSK / Krovak East North", "S_JTSK_Krovak_East_North"},
};
// The count is derived from the array, so a new pair needs no other change here.
const int projectedSubstitutionCount =
    static_cast<int>(sizeof(projectedSubstitutions) / sizeof(projectedSubstitutions[0]));

// Geographic systems have a table of their own because one name has different counterparts by
// type: "WGS 84" is GCS_WGS_1984 here and WGS_1984 among the ellipsoids.
const NameSubstitution geographicSubstitutions[] = {
    {"JGD2000", "GCS_JGD_2000"},
    {"JGD2011", "GCS_JGD_2011"},
    {"NAD83(2011)", "GCS_NAD_1983_2011"},
    {"S-JTSK", "GCS_S_JTSK"},
    {"WGS 84", "GCS_WGS_1984"},
    {"Mars_2000_(Sphere)", "GCS_Mars_2000_Sphere"},
};
const int geographicSubstitutionCount =
    static_cast<int>(sizeof(geographicSubstitutions) / sizeof(geographicSubstitutions[0]));

// The first name is not a unique key: World Geodetic System 1984 appears twice, with two spellings
// on the right. The D_ prefix is present on some entries and absent on others, so it cannot be
// added or stripped by rule.
const NameSubstitution datumSubstitutions[] = {
    {"System Jednotne Trigonometricke Site Katastralni", "D_S_JTSK"},
    {"World Geodetic System 1984", "D_WGS_1984"},
    {"World Geodetic System 1984", "D_WGS84"},
    {"Japanese Geodetic Datum 2000", "D_JGD_2000"},
    {"Japanese Geodetic Datum 2011", "JGD_2011"},
    {"NAD83 (National Spatial Reference System 2011)", "NAD_1983_2011"},
};
const int datumSubstitutionCount = static_cast<int>(sizeof(datumSubstitutions) / sizeof(datumSubstitutions[0]));

const NameSubstitution ellipsoidSubstitutions[] = {
    {"WGS 84", "WGS_1984"},
    {"Mars_2000_(Sphere)", "Mars_2000_Sphere_IAU_IAG"},
};
const int ellipsoidSubstitutionCount =
    static_cast<int>(sizeof(ellipsoidSubstitutions) / sizeof(ellipsoidSubstitutions[0]));

}  // namespace crsdb
