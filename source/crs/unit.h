#pragma once

// Units of measure: the record every definition carries for its axes, the built-in table of EPSG units and
// the lookups by code.

#include <cstddef>
#include <cstdint>
#include <string>

#include "crs/crs_object.h"

enum UnitKind : std::int32_t { UnitNone = 0, UnitLinear = 1, UnitAngular = 2, UnitScale = 3, UnitTime = 4 };

struct Unit : CrsObject {
    std::int32_t kind = UnitNone;
    // Size of one unit in the base unit of its kind (metre, radian, unity, second); 0 means no unit.
    double factor = 0.0;

    Unit() = default;
    // A custom unit: no code, no row, no kind.
    Unit(const std::string& name, double factor);

    // The built-in unit of the code, or the empty unit.
    static Unit fromCode(int code);

    bool isLinear() const { return kind == UnitLinear; }
    // Untranslated short symbol ("m", "ft", "deg"); empty when the code has none.
    std::string abbreviation() const;

    // Becomes the first built-in unit of the same name ("meter" read as "metre", any case) and factor.
    void identify();
    // From a built-in code when there is one, else an unnamed unit of the kind and factor; false for a
    // factor of 0 without a known code (the unit is then left alone).
    bool set(int kind, int code, double factor);

    static int compare(const Unit& a, const Unit& b);
};

namespace crsdb {

struct UnitRow {
    const char* name;
    double numerator;
    double denominator;
    std::int32_t type;  // 0 linear, 1 angular, 2 scale, 3 time
    std::int32_t code;
    std::uint8_t deprecated;
};

extern const UnitRow unitRows[];
extern const int unitRowCount;

// Row of the first unit with the code; -1 when none.
int findUnit(int code);
// The unit of a row; the empty unit for a row outside the table.
Unit unit(std::uint64_t row);
// Replaces `out` by the unit of the code and returns true; false (out untouched) for an unknown code.
bool unitByCode(int code, Unit& out);

}  // namespace crsdb
