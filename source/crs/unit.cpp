/*
 * Turns codes, names and factors into unit records by scanning the built-in table row by row. A
 * lookup by code runs from unitByCode through findUnit to crsdb::unit, which builds a fresh record
 * from the row. set and identify overwrite the object itself with such a record; when no row fits,
 * identify leaves the unit as it was.
 */
#include "crs/unit.h"

#include <strings.h>

#include <cmath>

Unit::Unit(const std::string& unitName, double unitFactor) {
    name = unitName;
    factor = unitFactor;
}

Unit Unit::fromCode(int code) {
    Unit result;
    crsdb::unitByCode(code, result);
    return result;
}

// Codes 9002 and 9003, two feet of different length, both give "ft", so a symbol cannot be turned
// back into its unit.
std::string Unit::abbreviation() const {
    switch (code) {
        case 1025: return "mm";
        case 1033: return "cm";
        case 9001: case 9031: return "m";
        case 9036: return "km";
        case 9002: case 9003: case 9005: case 9041: case 9051: case 9061: case 9070: case 9080: case 9081:
        case 9082: case 9083: case 9094: case 9095: case 9300:
            return "ft";
        case 9037: case 9040: case 9050: case 9060: case 9084: case 9085: case 9086: case 9087: case 9096:
        case 9099:
            return "yd";
        case 9033: case 9038: case 9042: case 9052: case 9062: case 9097: case 9301: return "ch";
        case 9034: case 9039: case 9043: case 9053: case 9063: case 9098: case 9302: return "lk";
        case 9030: case 9035: case 9093: return "mi";
        case 9101: return "rad";
        case 9102: case 9122: return "deg";
        case 9105: return "grad";
        case 9106: return "gon";
        default: return std::string();
    }
}

namespace {

// Relative tolerance 1e-7 against the table value; a table value of 0 needs an exact 0.
bool matchesTableValue(double value, double tableValue) {
    // For the foot's 0.3048 the tolerance is about 3e-8, so the US survey foot, 0.3048006, is off
    // by 6e-7 and does not match.
    return std::fabs(tableValue) * 1e-7 >= std::fabs(value - tableValue);
}

}  // namespace

void Unit::identify() {
    if (!authority.empty()) return;
    const char* lookup = strcasecmp(name.c_str(), "meter") == 0 ? "metre" : name.c_str();
    for (int row = 0; row < crsdb::unitRowCount; ++row) {
        const crsdb::UnitRow& r = crsdb::unitRows[row];
        if (strcasecmp(r.name, lookup) != 0) continue;
        if (!matchesTableValue(factor, r.numerator / r.denominator)) continue;
        *this = crsdb::unit(static_cast<std::uint64_t>(row));
        return;
    }
}

bool Unit::set(int unitKind, int unitCode, double unitFactor) {
    // A known code wins: the given kind and factor are then ignored, and even a factor of 0
    // succeeds.
    if (unitCode > 0 && crsdb::unitByCode(unitCode, *this)) return true;
    if (unitFactor == 0.0) return false;
    *this = Unit();
    kind = unitKind;
    factor = unitFactor;
    identify();
    return true;
}

int Unit::compare(const Unit& a, const Unit& b) {
    int result = 0;
    if (identityDecides(a, b, result)) return result;
    return compareDoubles(a.factor, b.factor);
}

namespace crsdb {

int findUnit(int code) {
    for (int row = 0; row < unitRowCount; ++row) {
        if (unitRows[row].code == code) return row;
    }
    return -1;
}

Unit unit(std::uint64_t row) {
    Unit result;
    // A row of -1 cast to unsigned becomes a huge number, so this one test covers it too.
    if (row >= static_cast<std::uint64_t>(unitRowCount)) return result;
    const UnitRow& r = unitRows[row];
    result.name = r.name;
    result.deprecated = r.deprecated != 0;
    result.row = static_cast<std::int32_t>(row);
    result.setCode(r.code);
    // UnitKind keeps 0 for no unit, so table types move up by one: angular, 1 in the table,
    // becomes 2.
    result.kind = r.type + 1;
    result.factor = r.numerator / r.denominator;
    return result;
}

bool unitByCode(int code, Unit& out) {
    if (code <= 0) return false;
    int row = findUnit(code);
    if (row < 0) return false;
    out = unit(static_cast<std::uint64_t>(row));
    return true;
}

}  // namespace crsdb
