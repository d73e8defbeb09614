#pragma once

// Projection method ids with their EPSG method codes and names, the EPSG parameter codes and names, and
// the parameters that each method takes, in the order in which they are listed, described and compared.

#include <cstdint>
#include <string>
#include <vector>

// Method ids of Conversion::method.
enum ProjectionMethod : std::int32_t {
    MethodNone = 0,
    MethodAffine = 1,                       // 9624
    MethodTopocentric = 2,                  // 9837
    MethodPseudoMercator = 3,               // 1024
    MethodMercatorSpherical = 4,            // 1026
    MethodEquidistantCylindrical = 5,       // 1028
    MethodKrovakNorth = 6,                  // 1041
    MethodMercatorA = 7,                    // 9804
    MethodMercatorB = 8,                    // 9805
    MethodMercatorC = 9,                    // 1044
    MethodLambertConic1SP = 10,             // 9801
    MethodLambertConic2SP = 11,             // 9802
    MethodCassiniSoldner = 12,              // 9806
    MethodTransverseMercator = 13,          // 9807
    MethodTransverseMercatorSouth = 14,     // 9808
    MethodObliqueStereographic = 15,        // 9809
    MethodPolarStereographicA = 16,         // 9810
    MethodNewZealandMapGrid = 17,           // 9811
    MethodHotineA = 18,                     // 9812
    MethodHotineB = 19,                     // 9815
    MethodKrovak = 20,                      // 9819
    MethodLambertAzimuthalEqualArea = 21,   // 9820
    MethodAlbersEqualArea = 22,             // 9822
    MethodLambertConicWest = 23,            // 9826
    MethodPolarStereographicB = 24,         // 9829
    MethodPolarStereographicC = 25,         // 9830
    MethodLambertCylindricalEqualArea = 26, // 9835
    MethodLocalOrthographic = 27,           // 1130
};

// a == b for tolerance 0, else |a - b| <= |b| * tolerance; a NaN never matches.
bool equalWithin(double a, double b, double tolerance);

namespace crsdb {

struct MethodRow {
    std::int32_t id;
    std::int32_t epsgCode;
};
struct MethodNameRow {
    std::int32_t epsgCode;
    const char* name;
};
struct ParameterNameRow {
    std::int32_t epsgCode;
    const char* name;
};

// In the order of EPSG method codes (1024, 1026, 1028, 1041, 1044, 1130, 9624, then 9801 upwards).
extern const MethodRow methodRows[];
extern const MethodNameRow methodNames[];
extern const int methodRowCount;
// By ascending EPSG parameter code.
extern const ParameterNameRow parameterNames[];
extern const int parameterNameCount;

// EPSG method code of a method id, 0 when unknown; and back.
int methodCode(int methodId);
int methodId(int epsgMethodCode);
std::string methodName(int epsgMethodCode);
// First method whose name equals the given one ignoring ASCII case; 0 when none.
int findMethodByName(const std::string& name);
std::string parameterName(int epsgParameterCode);
int findParameterByName(const std::string& name);
// Appends the parameter codes of the method, in list order.
void methodParameters(int epsgMethodCode, std::vector<std::int32_t>& codes);
// Slot of an EPSG parameter code in Conversion::parameters, -1 when it has none.
int parameterSlot(int epsgParameterCode);

}  // namespace crsdb
