/*
 * Static tables tie the program's own method ids to EPSG method codes and names, and linear scans
 * translate between them. A switch lists the parameter codes of each method, and a second one maps
 * every listed code to an index in Conversion::parameters. The Conversion members at the end chain
 * these steps: method id to EPSG code, code to parameter list, list entry to slot, slot to value.
 * The tables are constant, so the lookups need no set-up and no particular order of calls.
 */
#include "crs/projection_methods.h"

#include <strings.h>

#include <cmath>

#include "crs/crs_records.h"

// The tolerance is scaled by b alone, so swapping the arguments can change the answer. With
// tolerance 0.105, a = 90 and b = 100 match (10 <= 10.5), while a = 100 and b = 90 do not (10 >
// 9.45). When b is 0, only a zero a can match under a finite tolerance.
bool equalWithin(double a, double b, double tolerance) {
    // Equal infinities match here; in the relative test their difference is NaN and the result
    // would be false.
    if (tolerance == 0.0) return a == b;
    return std::fabs(a - b) <= std::fabs(b) * tolerance;
}

namespace crsdb {

// Each id and each code occurs once, so the lookups in both directions are unambiguous. Id 0 has
// no row, which leaves 0 free as the "unknown" result.
const MethodRow methodRows[] = {
    {3, 1024},  {4, 1026},  {5, 1028},  {6, 1041},  {9, 1044},  {27, 1130}, {1, 9624},
    {10, 9801}, {11, 9802}, {7, 9804},  {8, 9805},  {12, 9806}, {13, 9807}, {14, 9808},
    {15, 9809}, {16, 9810}, {17, 9811}, {18, 9812}, {19, 9815}, {20, 9819}, {21, 9820},
    {22, 9822}, {23, 9826}, {24, 9829}, {25, 9830}, {26, 9835}, {2, 9837},
};

const MethodNameRow methodNames[] = {
    {1024, "Popular Visualisation Pseudo Mercator"},
    {1026, "Mercator (Spherical)"},
    {1028, "Equidistant Cylindrical"},
    {1041, "Krovak (North Orientated)"},
    {1044, "Mercator (variant C)"},
    {1130, "Local Orthographic"},
    {9624, "Affine parametric transformation"},
    {9801, "Lambert Conic Conformal (1SP)"},
    {9802, "Lambert Conic Conformal (2SP)"},
    {9804, "Mercator (variant A)"},
    {9805, "Mercator (variant B)"},
    {9806, "Cassini-Soldner"},
    {9807, "Transverse Mercator"},
    {9808, "Transverse Mercator (South Orientated)"},
    {9809, "Oblique Stereographic"},
    {9810, "Polar Stereographic (variant A)"},
    {9811, "New Zealand Map Grid"},
    {9812, "Hotine Oblique Mercator (variant A)"},
    {9815, "Hotine Oblique Mercator (variant B)"},
    {9819, "Krovak"},
    {9820, "Lambert Azimuthal Equal Area"},
    {9822, "Albers Equal Area"},
    {9826, "Lambert Conic Conformal (West Orientated)"},
    {9829, "Polar Stereographic (variant B)"},
    {9830, "Polar Stereographic (variant C)"},
    {9835, "Lambert Cylindrical Equal Area"},
    {9837, "Geographic/topocentric conversions"},
};

// This count also bounds the scans over methodNames. A method must therefore be added to or
// removed from both tables together, otherwise a scan misses the last name or reads past the end
// of the array.
const int methodRowCount = static_cast<int>(sizeof(methodRows) / sizeof(methodRows[0]));

// Some codes here, such as 8601 or 8611, have a name but no slot in parameterSlot, so a Conversion
// cannot store a value for them.
const ParameterNameRow parameterNames[] = {
    {1036, "Co-latitude of cone axis"},
    {8601, "Latitude offset"},
    {8602, "Longitude offset"},
    {8605, "X-axis translation"},
    {8606, "Y-axis translation"},
    {8607, "Z-axis translation"},
    {8608, "X-axis rotation"},
    {8609, "Y-axis rotation"},
    {8610, "Z-axis rotation"},
    {8611, "Scale difference"},
    {8617, "Ordinate 1 of evaluation point"},
    {8618, "Ordinate 2 of evaluation point"},
    {8623, "A0"},
    {8624, "A1"},
    {8625, "A2"},
    {8639, "B0"},
    {8640, "B1"},
    {8641, "B2"},
    {8667, "Ordinate 3 of evaluation point"},
    {8801, "Latitude of natural origin"},
    {8802, "Longitude of natural origin"},
    {8805, "Scale factor at natural origin"},
    {8806, "False easting"},
    {8807, "False northing"},
    {8811, "Latitude of projection centre"},
    {8812, "Longitude of projection centre"},
    {8813, "Azimuth of initial line"},
    {8814, "Angle from Rectified to Skew Grid"},
    {8815, "Scale factor on initial line"},
    {8816, "Easting at projection centre"},
    {8817, "Northing at projection centre"},
    {8818, "Latitude of pseudo standard parallel"},
    {8819, "Scale factor on pseudo standard parallel"},
    {8821, "Latitude of false origin"},
    {8822, "Longitude of false origin"},
    {8823, "Latitude of 1st standard parallel"},
    {8824, "Latitude of 2nd standard parallel"},
    {8826, "Easting at false origin"},
    {8827, "Northing at false origin"},
    {8832, "Latitude of standard parallel"},
    {8833, "Longitude of origin"},
    {8834, "Latitude of topocentric origin"},
    {8835, "Longitude of topocentric origin"},
    {8836, "Ellipsoidal height of topocentric origin"},
};

const int parameterNameCount = static_cast<int>(sizeof(parameterNames) / sizeof(parameterNames[0]));

// MethodNone and unknown ids both give 0, for which methodParameters appends nothing.
int methodCode(int id) {
    for (int i = 0; i < methodRowCount; ++i) {
        if (methodRows[i].id == id) return methodRows[i].epsgCode;
    }
    return 0;
}

// The 0 returned for an unknown code equals MethodNone, so the result can be used as a method id
// without a separate check.
int methodId(int epsgMethodCode) {
    for (int i = 0; i < methodRowCount; ++i) {
        if (methodRows[i].epsgCode == epsgMethodCode) return methodRows[i].id;
    }
    return 0;
}

std::string methodName(int epsgMethodCode) {
    for (int i = 0; i < methodRowCount; ++i) {
        if (methodNames[i].epsgCode == epsgMethodCode) return methodNames[i].name;
    }
    return std::string();
}

// The whole name has to match, not a prefix: "krovak" skips the earlier row "Krovak (North
// Orientated)" and yields 9819.
int findMethodByName(const std::string& name) {
    for (int i = 0; i < methodRowCount; ++i) {
        if (strcasecmp(methodNames[i].name, name.c_str()) == 0) return methodNames[i].epsgCode;
    }
    return 0;
}

std::string parameterName(int epsgParameterCode) {
    for (int i = 0; i < parameterNameCount; ++i) {
        if (parameterNames[i].epsgCode == epsgParameterCode) return parameterNames[i].name;
    }
    return std::string();
}

int findParameterByName(const std::string& name) {
    for (int i = 0; i < parameterNameCount; ++i) {
        if (strcasecmp(parameterNames[i].name, name.c_str()) == 0) return parameterNames[i].epsgCode;
    }
    return 0;
}

// Existing entries of codes are kept, and an unknown method adds none. The order within a list
// matters because Conversion::compare returns at the first parameter that differs. Every code
// listed needs a slot, and no two codes of one method may share a slot, or they would overwrite
// each other.
void methodParameters(int epsgMethodCode, std::vector<std::int32_t>& codes) {
    switch (epsgMethodCode) {
        case 1024: case 1026: case 9806: case 9811: case 9820:
            codes.insert(codes.end(), {8801, 8802, 8806, 8807});
            break;
        case 1028: case 9805: case 9835:
            codes.insert(codes.end(), {8823, 8802, 8806, 8807});
            break;
        case 1041: case 9819:
            codes.insert(codes.end(), {8811, 8833, 1036, 8818, 8819, 8806, 8807});
            break;
        case 1044:
            codes.insert(codes.end(), {8823, 8802, 8821, 8826, 8827});
            break;
        case 1130:
            codes.insert(codes.end(), {8811, 8812, 8813, 8815, 8816, 8817});
            break;
        case 9624:
            codes.insert(codes.end(), {8623, 8624, 8625, 8639, 8640, 8641});
            break;
        case 9801: case 9804: case 9807: case 9808: case 9809: case 9810: case 9826:
            codes.insert(codes.end(), {8801, 8802, 8805, 8806, 8807});
            break;
        case 9802:
            codes.insert(codes.end(), {8821, 8822, 8823, 8824, 8826, 8827});
            break;
        case 9812:
            codes.insert(codes.end(), {8811, 8812, 8813, 8814, 8815, 8806, 8807});
            break;
        // This differs from 9812 only in the last two codes, and 8816 and 8817 use the same slots
        // as 8806 and 8807.
        case 9815:
            codes.insert(codes.end(), {8811, 8812, 8813, 8814, 8815, 8816, 8817});
            break;
        case 9822:
            codes.insert(codes.end(), {8823, 8824, 8821, 8822, 8826, 8827});
            break;
        case 9829:
            codes.insert(codes.end(), {8832, 8833, 8806, 8807});
            break;
        case 9830:
            codes.insert(codes.end(), {8832, 8833, 8826, 8827});
            break;
        case 9837:
            codes.insert(codes.end(), {8834, 8835, 8836});
            break;
        default:
            break;
    }
}

// Codes that play the same part in different methods share a slot: a value written under 8801 is
// also what 8811 or 8821 reads. The results run from 0 to 15, so the parameters array needs at
// least 16 elements.
int parameterSlot(int code) {
    switch (code) {
        case 8801: case 8811: case 8821: case 8832: case 8834: return 0;
        case 8802: case 8812: case 8822: case 8833: case 8835: return 1;
        case 8836: return 2;
        case 8805: case 8815: case 8819: return 3;
        case 8806: case 8816: case 8826: return 4;
        case 8807: case 8817: case 8827: return 5;
        case 8818: case 8823: return 6;
        case 8824: return 7;
        // An azimuth and the co-latitude of the cone axis can share slot 8 because no method lists
        // both.
        case 8813: case 1036: return 8;
        case 8814: return 9;
        case 8623: return 10;
        case 8624: return 11;
        case 8625: return 12;
        case 8639: return 13;
        case 8640: return 14;
        case 8641: return 15;
        default: return -1;
    }
}

}  // namespace crsdb

double& Conversion::parameter(int code) {
    int slot = crsdb::parameterSlot(code);
    if (slot >= 0) return parameters[static_cast<std::size_t>(slot)];
    // Writes to a parameter without a slot must land somewhere harmless; each thread has its own sink so
    // that concurrent writers do not race on it.
    thread_local double scratch = 0.0;
    // Clearing the sink on each call hides what an earlier write left there, so reading through a
    // code without a slot gives 0, as parameterValue does.
    scratch = 0.0;
    return scratch;
}

// A code without a slot reads as 0.0, which the caller cannot tell from a stored zero.
double Conversion::parameterValue(int code) const {
    int slot = crsdb::parameterSlot(code);
    return slot >= 0 ? parameters[static_cast<std::size_t>(slot)] : 0.0;
}

// The codes come from this object's method, and other.method is not consulted, so the result
// speaks for the parameters alone. The values of other set the scale of the tolerance. An empty
// list, as for MethodNone, gives true.
bool Conversion::matches(const Conversion& other, double tolerance) const {
    std::vector<std::int32_t> codes;
    crsdb::methodParameters(crsdb::methodCode(method), codes);
    for (std::int32_t code : codes) {
        if (!equalWithin(parameterValue(code), other.parameterValue(code), tolerance)) return false;
    }
    return true;
}

int Conversion::compare(const Conversion& a, const Conversion& b) {
    int result = 0;
    if (identityDecides(a, b, result)) return result;
    // Ordering is by internal id, not by EPSG code: id 1 (9624) comes before id 3 (1024). Past
    // this line both methods are equal, so the list for a serves b as well.
    if (a.method != b.method) return a.method < b.method ? -1 : 1;
    std::vector<std::int32_t> codes;
    crsdb::methodParameters(crsdb::methodCode(a.method), codes);
    for (std::int32_t code : codes) {
        int c = compareDoubles(a.parameterValue(code), b.parameterValue(code));
        if (c != 0) return c;
    }
    return 0;
}
