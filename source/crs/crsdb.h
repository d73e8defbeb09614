#pragma once

// The built-in registry: constant tables of EPSG coordinate reference systems and their components
// (generated from an EPSG extract by tools/crs/generate_crsdb.py) plus a few ESRI planetary entries, the
// lookups by code and alias name, and the records made from table rows.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "crs/crs_records.h"
#include "crs/unit.h"

class CrsDefinition;
class CoordinateSystem;

namespace crsdb {

// Table kinds of CrsRow::kind; a definition's kind is the table kind + 1.
enum TableKind : std::int32_t {
    TableGeographic2D = 0,
    TableGeographic3D = 1,
    TableGeocentric = 2,
    TableProjected = 3,
    TableVertical = 4,
    TableCompound = 5,
    TableLocal = 6,
};

// Row indices refer to the other tables; -1 means none.
struct CrsRow {
    const char* name;
    std::int32_t kind;
    std::int32_t datum;  // projected rows repeat their base's datum; -1 for compound rows
    std::int32_t base;
    std::int32_t horizontal;
    std::int32_t vertical;
    std::int32_t conversion;
    std::int32_t axes;
    std::int32_t code;
    std::uint8_t deprecated;
};

struct DatumRow {
    const char* name;
    std::int32_t type;  // 0 geodetic, 1 vertical, 2 engineering
    std::int32_t ellipsoid;
    std::int32_t primeMeridian;
    std::int32_t code;
    std::uint8_t deprecated;
};

struct EllipsoidRow {
    const char* name;
    double semiMajorAxis;      // metres
    double inverseFlattening;  // 0 for a sphere
    std::int32_t code;
    std::uint8_t deprecated;
};

struct PrimeMeridianRow {
    const char* name;
    double longitude;  // degrees from Greenwich
    std::int32_t code;
    std::uint8_t deprecated;
};

// Parameters in the row's own units: latitude of origin, longitude of origin, scale factor, false
// easting, false northing, first and second standard parallel, azimuth, angle from the rectified to the
// skew grid.
struct ConversionRow {
    const char* name;
    std::int32_t method;  // method column, see conversionMethodId
    double parameters[9];
    std::int32_t angleUnit;   // unit table row
    std::int32_t lengthUnit;  // unit table row
    std::int32_t code;
    std::uint8_t deprecated;
};

struct AxisRow {
    std::int32_t direction;  // 0 north, 1 south, 2 east, 3 west, 4 up, 5 down, 6 other or missing
    const char* name;
    std::int32_t unit;  // unit table row, -1 for a missing axis
};

struct AxisSystemRow {
    std::int32_t type;  // 0 Cartesian, 1 ellipsoidal, 2 spherical, 3 vertical
    std::int32_t axisCount;
    AxisRow axes[3];
    std::int32_t code;
    std::uint8_t deprecated;
};

// An area crossing the antimeridian has east < west.
struct AreaRow {
    const char* name;
    double east;
    double west;
    double south;
    double north;
    std::int32_t code;
};

// A shift from the datum to WGS 84 in the position vector convention.
struct DatumShiftRow {
    const char* name;
    std::int32_t datum;
    std::int32_t area;
    double dx, dy, dz;  // metres
    double rx, ry, rz;  // arc seconds
    double scale;       // parts per million
    double accuracy;    // metres; 0 when not given
    std::int32_t code;
    std::uint8_t deprecated;
};

enum AliasType : std::int32_t { AliasDatum = 0, AliasEllipsoid = 1, AliasCrs = 2 };

struct AliasRow {
    const char* name;
    std::int32_t type;
    std::int32_t code;
};

extern const CrsRow crsRows[];
extern const int crsRowCount;
extern const DatumRow datumRows[];
extern const int datumRowCount;
extern const EllipsoidRow ellipsoidRows[];
extern const int ellipsoidRowCount;
extern const PrimeMeridianRow primeMeridianRows[];
extern const int primeMeridianRowCount;
extern const ConversionRow conversionRows[];
extern const int conversionRowCount;
extern const AxisSystemRow axisSystemRows[];
extern const int axisSystemRowCount;
extern const AreaRow areaRows[];
extern const int areaRowCount;
extern const DatumShiftRow datumShiftRows[];
extern const int datumShiftRowCount;
extern const AliasRow aliasRows[];
extern const int aliasRowCount;

// Projection method id of a conversion row's method column.
int conversionMethodId(int methodColumn);

// First row with the code; -1 when none or for a code <= 0.
int findCrs(int code);
int findDatum(int code);
int findEllipsoid(int code);
int findPrimeMeridian(int code);
int findConversion(int code);

// Records of rows; a row outside its table gives the empty record.
CrsDefinition crsDefinition(int row);
Datum datum(int row);
Ellipsoid ellipsoid(int row);
PrimeMeridian primeMeridian(int row);
Conversion conversion(int row);
Towgs84 datumShift(int row);

// Fill the record from the code and return true; false with the record untouched when not found.
bool datumByCode(int code, Datum& out);
bool ellipsoidByCode(int code, Ellipsoid& out);
bool primeMeridianByCode(int code, PrimeMeridian& out);

// The preferred shift of a datum to WGS 84: not deprecated first, then the largest area of use, then the
// best accuracy, then the latest row. False (record untouched) when the datum has none.
bool bestDatumShift(int datumCode, Towgs84& out);
// Every shift of the datum, in table order.
std::vector<Towgs84> datumShifts(int datumCode);

// Codes of the aliases of one object type whose names equal `name` ignoring ASCII case.
std::set<int> aliasCodes(int type, const std::string& name);
// Every alias row, sorted by name ignoring ASCII case.
const std::vector<AliasRow>& aliasIndex();

// Shared built-in systems, made on first use.
const CoordinateSystem& wgs84();
const CoordinateSystem& etrs89();
const CoordinateSystem& mars2000();
// "LOCAL" and the British National Grid on the ETRS89 datum (a WKT text).
const CoordinateSystem& localCoordinates();
const CoordinateSystem& etrs89BritishNationalGrid();

// Registry name substitutions applied before matching: pairs of a registry name and the ESRI-style name
// that stands for it.
struct NameSubstitution {
    const char* registryName;
    const char* esriName;
};
extern const NameSubstitution projectedSubstitutions[];
extern const int projectedSubstitutionCount;
extern const NameSubstitution geographicSubstitutions[];
extern const int geographicSubstitutionCount;
extern const NameSubstitution datumSubstitutions[];
extern const int datumSubstitutionCount;
extern const NameSubstitution ellipsoidSubstitutions[];
extern const int ellipsoidSubstitutionCount;

}  // namespace crsdb
