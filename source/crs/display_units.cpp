/*
 * Holds the process-wide display settings and turns metric values into text with a unit. Setters
 * go through update, which publishes a changed copy of the settings; readers take the current copy
 * without the writers' mutex. A formatter first settles the unit: an empty one (factor 0) goes
 * through choose, which weighs the base unit and the size of the value. It then converts by the
 * unit's factor and adds the symbol, found by the unit's code or else in a fixed list.
 */
#include "crs/display_units.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "crs/display_text.h"

namespace {

struct DisplayUnitState {
    Unit base;
    uint8_t automatic = 0;
    uint8_t derived = 1;
    UnitFormat format;
};

// Built on first use, so settings work even from another file's static initialiser. Go through
// atomic_load and atomic_store here; a plain read could race with a writer replacing the pointer.
std::shared_ptr<const DisplayUnitState>& stateSlot() {
    static std::shared_ptr<const DisplayUnitState> slot = std::make_shared<DisplayUnitState>();
    return slot;
}

std::shared_ptr<const DisplayUnitState> state() { return std::atomic_load(&stateSlot()); }

std::mutex& writerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Writers copy the snapshot, change the copy and publish it; readers never see a half-made one.
template <class Change> void update(Change change) {
    // Holding the mutex from the copy to the store keeps two writers from starting at the same
    // snapshot and losing one change. It is not recursive, so the change must not call a setter.
    std::lock_guard<std::mutex> lock(writerMutex());
    auto next = std::make_shared<DisplayUnitState>(*state());
    change(*next);
    std::atomic_store(&stateSlot(), std::shared_ptr<const DisplayUnitState>(std::move(next)));
}

const Unit& metre() {
    static const Unit unit = Unit::fromCode(9001);
    return unit;
}

const Unit* derivedList() {
    // Positions matter: choose picks entries by loop index, unitSymbol compares with 4, 5 and 8,
    // and derivedUnit hands the numbering to callers.
    static const Unit list[10] = {
        Unit::fromCode(9036), Unit::fromCode(9001), Unit::fromCode(1033), Unit::fromCode(1025),
        Unit("micrometre", 1e-6), Unit("nanometre", 1e-9), Unit::fromCode(9096), Unit::fromCode(9002),
        Unit("US survey yard", 36.0 / 39.37), Unit::fromCode(9003),
    };
    return list;
}

// The first unit decides the test: with row -1 there is no row to compare, so the names must
// match.
bool sameUnit(const Unit& a, const Unit& b) { return a.row == -1 ? a.name == b.name : a.row == b.row; }

enum class Quantity { Length, Area, Volume, Density };

Unit choose(Quantity quantity, double x) {
    const Unit b = baseUnit();
    if (x == 0 || !derivedUnits())
        return b;
    const double v = std::fabs(x / b.factor);
    const Unit* list = derivedList();
    if (sameUnit(b, list[1])) {
        if (quantity == Quantity::Density) {
            // Upper limits, since a larger density needs a smaller unit: 50000 per square metre is
            // past 0.01 and 1000 but below 1e6, so it takes entry 2, the centimetre, and reads 5
            // per square centimetre.
            const double limits[5] = {0.01, 1000, 1e6, 1e12, 1e18};
            for (int i = 0; i < 5; ++i)
                if (v < limits[i])
                    return list[i];
            return list[5];
        }
        // Lower limits, largest unit first, with one row per Quantity in enum order. A length of
        // 1500 m reaches 999.5 and gives kilometres; 0.5 m fails 999.5 and 1 and gives
        // centimetres.
        static const double limits[3][5] = {{999.5, 1, 0.01, 1e-5, 1e-8},
                                            {10000, 1, 0.0001, 1e-8, 1e-14},
                                            {100000, 1, 1e-6, 1e-12, 1e-21}};
        const double* row = limits[int(quantity)];
        for (int i = 0; i < 5; ++i)
            if (v >= row[i])
                return list[i];
        return list[5];
    }
    if (quantity == Quantity::Density)
        return b;
    const double yards[3] = {999.5, 10000, 100000};
    // Feet have a single step up: 1200 ft reaches 999.5 and is shown as 400 yd.
    if (sameUnit(b, list[7]))
        return v >= yards[int(quantity)] ? list[6] : b;
    if (sameUnit(b, list[9]))
        return v >= yards[int(quantity)] ? list[8] : b;
    return b;
}

std::string number(int32_t format, int32_t precision, double value, const std::string& symbol) {
    return formatNumberWithUnit(char(format), precision, symbol, value);
}

}  // namespace

void setBaseUnitsAuto(uint8_t automatic) {
    update([&](DisplayUnitState& s) { s.automatic = automatic; });
}
uint8_t baseUnitsAuto() { return state()->automatic; }
void setDerivedUnits(uint8_t derived) {
    update([&](DisplayUnitState& s) { s.derived = derived; });
}
uint8_t derivedUnits() { return state()->derived; }
void setUnitFormat(const UnitFormat& format) {
    update([&](DisplayUnitState& s) { s.format = format; });
}
UnitFormat unitFormat() { return state()->format; }

void setBaseUnit(int32_t code) {
    const Unit unit = Unit::fromCode(code);
    update([&](DisplayUnitState& s) {
        // Both fields change in one snapshot, so no reader sees the new base unit with the
        // automatic flag still set.
        s.base = unit;
        s.automatic = 0;
    });
}

Unit baseUnit() {
    const Unit base = state()->base;
    return base.factor == 0 ? metre() : base;
}

// The power is the dimension. With the foot (0.3048 m) as base unit, 1 square metre at power 2
// becomes about 10.764 square feet.
double metresToBaseUnits(int32_t power, double value) { return value / std::pow(baseUnit().factor, power); }
double baseUnitsToMetres(int32_t power, double value) { return value * std::pow(baseUnit().factor, power); }
vector3<double> metresToBaseUnits3(const vector3<double>& v, int32_t power) {
    return {metresToBaseUnits(power, v.x), metresToBaseUnits(power, v.y), metresToBaseUnits(power, v.z)};
}
vector3<double> baseUnitsToMetres3(const vector3<double>& v, int32_t power) {
    return {baseUnitsToMetres(power, v.x), baseUnitsToMetres(power, v.y), baseUnitsToMetres(power, v.z)};
}

Unit chooseLengthUnit(double metres) { return choose(Quantity::Length, metres); }
Unit chooseAreaUnit(double squareMetres) { return choose(Quantity::Area, squareMetres); }
Unit chooseVolumeUnit(double cubicMetres) { return choose(Quantity::Volume, cubicMetres); }
Unit chooseDensityUnit(double perSquareMetre) { return choose(Quantity::Density, perSquareMetre); }
const Unit& derivedUnit(int index) { return derivedList()[index]; }

std::string unitSymbol(Unit& unit) {
    // Writing the base unit back lets the caller convert with the same unit whose symbol it gets.
    if (unit.factor == 0)
        unit = baseUnit();
    const std::string abbreviation = translatedUnitAbbreviation(unit.code);
    if (!abbreviation.empty())
        return abbreviation;
    const Unit* list = derivedList();
    if (sameUnit(unit, list[4]))
        return translateText("Units", "um");
    if (sameUnit(unit, list[5]))
        return translateText("Units", "nm");
    if (sameUnit(unit, list[8]))
        return translateText("Units", "yd");
    return std::string();
}

std::string areaSymbol(Unit& unit) {
    const std::string s = unitSymbol(unit);
    // A unit without a symbol stays without one instead of showing a bare exponent.
    return s.empty() ? s : s + translateText("Units", "^2");
}

std::string volumeSymbol(Unit& unit) {
    const std::string s = unitSymbol(unit);
    return s.empty() ? s : s + translateText("Units", "^3");
}

std::string resolutionSymbol(Unit& unit) {
    const std::string s = unitSymbol(unit);
    return s.empty() ? s : s + "/" + translateText("Units", "pix");
}

std::string densitySymbol(Unit& unit) {
    const std::string s = areaSymbol(unit);
    return s.empty() ? s : translateText("Units", "points") + "/" + s;
}

void formatValueWithUnits(std::string& out, int32_t format, int32_t precision, Unit& unit, double metres) {
    // Settle the unit before the call below: unitSymbol would fill an empty one with the base
    // unit, and it may run before or after the division beside it. Once the factor is set, it
    // leaves the unit alone.
    if (unit.factor == 0)
        unit = chooseLengthUnit(metres);
    out = number(format, precision, metres / unit.factor, unitSymbol(unit));
}

void formatResolution(std::string& out, int32_t format, int32_t precision, Unit& unit, double metresPerPixel) {
    if (unit.factor == 0)
        unit = chooseLengthUnit(metresPerPixel);
    out = number(format, precision, metresPerPixel / unit.factor, resolutionSymbol(unit));
}

void formatArea(std::string& out, int32_t format, int32_t precision, Unit& unit, double squareMetres) {
    if (unit.factor == 0)
        unit = chooseAreaUnit(squareMetres);
    out = number(format, precision, squareMetres / (unit.factor * unit.factor), areaSymbol(unit));
}

void formatVolume(std::string& out, int32_t format, int32_t precision, Unit& unit, double cubicMetres) {
    if (unit.factor == 0)
        unit = chooseVolumeUnit(cubicMetres);
    out = number(format, precision, cubicMetres / (unit.factor * unit.factor * unit.factor), volumeSymbol(unit));
}

void formatDensity(std::string& out, int32_t format, int32_t precision, Unit& unit, double perSquareMetre) {
    if (unit.factor == 0)
        unit = chooseDensityUnit(perSquareMetre);
    // Multiplied because the unit is in the denominator: 0.005 points per square metre times 1000
    // twice is 5000 per square kilometre.
    out = number(format, precision, perSquareMetre * unit.factor * unit.factor, densitySymbol(unit));
}
