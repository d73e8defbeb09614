#pragma once

// The component records of a coordinate system definition: ellipsoid, prime meridian, datum, map
// projection (conversion) and the seven-parameter datum shift to WGS 84. Each begins with the identity
// fields of CrsObject; all are plain values.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "crs/crs_object.h"
#include "geom/matrix.h"

struct Ellipsoid : CrsObject {
    double semiMajorAxis = 0.0;      // metres
    double inverseFlattening = 0.0;  // 0 means a sphere

    double flattening() const;
    double semiMinorAxis() const;

    // Becomes the first built-in ellipsoid of the same (or ESRI-style) name or alias, axis and flattening.
    void identify();
    static int compare(const Ellipsoid& a, const Ellipsoid& b);
};

struct PrimeMeridian : CrsObject {
    double longitude = 0.0;  // degrees east of Greenwich

    void identify();
    static int compare(const PrimeMeridian& a, const PrimeMeridian& b);
};

enum DatumType : std::int32_t { DatumNone = 0, DatumGeodetic = 1, DatumVertical = 2, DatumLocal = 3 };

struct Datum : CrsObject {
    std::int32_t type = DatumNone;
    // Filled for geodetic datums only.
    Ellipsoid ellipsoid;
    PrimeMeridian primeMeridian;

    // The datum's row is the built-in WGS 84 datum (code 6326).
    bool isWgs84() const;
    // Rigid matrix from geocentric coordinates on the datum's ellipsoid to east-north-up coordinates at the
    // point (degrees, metres). An unusable ellipsoid gives the rotation about the earth's centre.
    matrix4x4<double> topocentricFrame(double latitude, double longitude, double height) const;

    void identify();
    static int compare(const Datum& a, const Datum& b);
    // Writes the datum's lines of a system description.
    static void describe(std::ostream& out, const Datum& datum);
};

// compare gives 0, or the datums are the two Mars 2000 datums, which count as one.
bool datumsEqual(const Datum& a, const Datum& b);

struct Conversion : CrsObject {
    // Projection method id (see projection_methods.h); 0 = none.
    std::int32_t method = 0;
    // The sixteen parameter slots; several EPSG parameters with one role share a slot.
    std::array<double, 16> parameters{};

    // The slot of an EPSG parameter code; a code without a slot gets a scratch value of no record.
    double& parameter(int epsgParameterCode);
    double parameterValue(int epsgParameterCode) const;
    // Every parameter of this conversion's method agrees with `other` within the relative tolerance; the
    // method ids themselves are not compared.
    bool matches(const Conversion& other, double tolerance) const;

    static int compare(const Conversion& a, const Conversion& b);
};

// Seven-parameter shift to WGS 84, position vector convention (EPSG method 9606).
struct Towgs84 : CrsObject {
    double dx = 0.0, dy = 0.0, dz = 0.0;  // metres
    double rx = 0.0, ry = 0.0, rz = 0.0;  // arc seconds
    double scale = 0.0;                   // parts per million

    // Carries geocentric coordinates of the system's datum to WGS 84.
    matrix4x4<double> matrix() const;

    bool operator==(const Towgs84& other) const;
    bool operator!=(const Towgs84& other) const { return !(*this == other); }
};
