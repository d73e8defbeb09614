/*
 * Checks how lengths, areas, densities, durations and coordinates become display text. A value
 * comes in metres, a unit is chosen from its size and the base unit, and the number is written in
 * that unit with its symbol. Base unit, derived units, number format and translator are
 * process-wide settings, so the fixture resets them before and after each test. Tests that change
 * one in the middle must set it back themselves before the next check that relies on it.
 */
#include "crs/display_text.h"
#include "crs/display_units.h"

#include <gtest/gtest.h>

#include "crs/coordinate_system.h"
#include "crs/ortho_projection.h"

namespace {

// Every test starts from the start-up state and leaves it so.
struct DisplayState : testing::Test {
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // A code of zero selects the metre. Setting a base unit also ends the automatic choice, so
        // that needs no reset of its own.
        setBaseUnit(0);
        setDerivedUnits(1);
        setUnitFormat(UnitFormat());
        setTranslator(nullptr);
    }
};

}  // namespace

TEST_F(DisplayState, TranslatedTextsFillTheirCounts) {
    EXPECT_EQ(translateText("Strings", "%n days", "", 3), "3 days");
    EXPECT_EQ(translateText("Strings", "%Ln points", "", 1200), "1200 points");
    // Each placeholder is replaced, not just the first.
    EXPECT_EQ(translateText("Strings", "%n%n", "", 7), "77");
    EXPECT_EQ(translateText("Strings", "%n", "", -1), "-1");
    EXPECT_EQ(translateText("Strings", "plain", "", 5), "plain");
    setTranslator([](const std::string&, const std::string& source, const std::string&, int) { return "<" + source + ">"; });
    // Text from an installed translator is taken as it is. The count is handed to the translator,
    // which has to fill it in itself.
    EXPECT_EQ(translateText("Strings", "%n days", "", 3), "<%n days>");
}

TEST_F(DisplayState, BaseUnitsAndDerivedUnits) {
    Unit empty;
    EXPECT_EQ(unitSymbol(empty), "m");
    EXPECT_EQ(baseUnit().code, 9001);
    // The automatic choice is switched on first so that the next call can be seen to switch it
    // off. Its unknown code falls back to the metre.
    setBaseUnitsAuto(1);
    setBaseUnit(12345);
    EXPECT_EQ(baseUnit().code, 9001);
    EXPECT_EQ(baseUnitsAuto(), 0);

    struct Case {
        Unit (*choose)(double);
        double value;
        int code;  // 0: a custom unit, named below
        const char* name;
    };
    // Lengths move to kilometres from 999.5, where three digits round to 1000, and the sign is
    // ignored. Areas move from 10000 square metres, which is 0.01 square kilometres. Densities run
    // the other way: 0.005 points per square metre is 5000 per square kilometre, so small values
    // take the larger unit.
    const Case metres[] = {
        {chooseLengthUnit, 999.4, 9001, ""},  {chooseLengthUnit, 999.5, 9036, ""},
        {chooseLengthUnit, 0.0099, 1025, ""}, {chooseLengthUnit, 5e-9, 0, "nanometre"},
        {chooseLengthUnit, 0, 9001, ""},      {chooseLengthUnit, -2000, 9036, ""},
        {chooseAreaUnit, 9999, 9001, ""},     {chooseAreaUnit, 10000, 9036, ""},
        {chooseVolumeUnit, 50000, 9001, ""},  {chooseDensityUnit, 0.005, 9036, ""},
        {chooseDensityUnit, 500, 9001, ""},   {chooseDensityUnit, 1e18, 0, "nanometre"},
    };
    for (const Case& c : metres) {
        const Unit u = c.choose(c.value);
        EXPECT_EQ(u.code, c.code) << c.value;
        if (c.code == 0)
            EXPECT_EQ(u.name, c.name);
    }
    setBaseUnit(9002);
    // 304.8 m is exactly 1000 feet and moves on to the next unit; 304 m is about 997.4 feet and
    // stays.
    EXPECT_EQ(chooseLengthUnit(304.8).code, 9096);
    EXPECT_EQ(chooseLengthUnit(304).code, 9002);
    EXPECT_EQ(chooseDensityUnit(1e-9).code, 9002);
    // The first argument is the power of the length: with 2, 0.09290304 square metres become one
    // square foot; with 1, ten feet become 3.048 m.
    EXPECT_DOUBLE_EQ(metresToBaseUnits(2, 0.3048 * 0.3048), 1.0);
    EXPECT_DOUBLE_EQ(baseUnitsToMetres(1, 10), 3.048);
    setBaseUnit(9036);
    EXPECT_EQ(chooseLengthUnit(1e-6).code, 9036);
    setBaseUnit(9001);
    setDerivedUnits(0);
    EXPECT_EQ(chooseLengthUnit(5000).code, 9001);
}

TEST_F(DisplayState, ValuesAreFormattedInTheUnitTheFirstOneChose) {
    Unit unit;
    std::string text;
    formatArea(text, 'g', 3, unit, 25000);
    // The text is parsed back because the 'g' format may write an exponent, as it can for 4e-6
    // below.
    EXPECT_DOUBLE_EQ(std::stod(text), 0.025);
    EXPECT_EQ(text.substr(text.size() - 5), " km^2");
    EXPECT_EQ(unit.code, 9036);
    // The unit filled in by the first call is now used again. On its own, 4 square metres would be
    // shown in square metres; here it becomes 4e-6 square kilometres, so values listed together
    // share one unit.
    formatArea(text, 'g', 3, unit, 4);
    EXPECT_DOUBLE_EQ(std::stod(text), 4e-6);
    EXPECT_EQ(text.substr(text.size() - 5), " km^2");
    Unit length;
    formatValueWithUnits(text, 'f', 2, length, 0.0123);
    EXPECT_EQ(text, "1.23 cm");
    Unit fathom = Unit::fromCode(9014);
    formatValueWithUnits(text, 'f', 1, fathom, 1.8288);
    // The value is one fathom, and no symbol is written for this unit, so the number stands alone
    // without a trailing blank.
    EXPECT_EQ(text, "1.0");
    Unit micro("micrometre", 1e-6);
    EXPECT_EQ(unitSymbol(micro), "um");
    Unit metre = Unit::fromCode(9001);
    EXPECT_EQ(resolutionSymbol(metre), "m/pix");
    EXPECT_EQ(densitySymbol(metre), "points/m^2");
}

TEST_F(DisplayState, DurationsAnglesAndCoordinates) {
    EXPECT_EQ(formatDuration(59.9), "59 seconds");
    // 90061 seconds are 1 day, 1 hour, 1 minute and 1 second. Only the two largest parts are kept
    // here, and fractions are cut, not rounded, as 59.9 shows; the clock form keeps all four.
    EXPECT_EQ(formatDuration(90061), "1 days 1 hours");
    EXPECT_EQ(formatClockDuration(3661), "01:01:01");
    EXPECT_EQ(formatClockDuration(90061), "1 days 01:01:01");
    EXPECT_EQ(formatDegreesMinutesSeconds(12.5), "12\u00B030'00.0000\"");
    // The sign is dropped, so callers have to show the direction separately, as formatCoordinate
    // does with its letter.
    EXPECT_EQ(formatDegreesMinutesSeconds(-12.5), formatDegreesMinutesSeconds(12.5));
    UnitFormat wide;
    // The precision counts digits after whole degrees. Minutes and seconds use four of the ten,
    // which leaves six decimals for the seconds.
    wide.degreePrecision = 10;
    setUnitFormat(wide);
    EXPECT_EQ(formatDegreesMinutesSeconds(0), "0\u00B000'00.000000\"");
    setUnitFormat(UnitFormat());

    const OrthoProjection geographic(CoordinateSystem(4326), matrix4x4<double>::identity());
    // Index 1 is latitude and 0 is longitude. Zero itself falls on the south and west side, and an
    // index outside the axes gives empty text.
    EXPECT_EQ(formatCoordinate(1, geographic, 0), "0\u00B000'00.0000\" S");
    EXPECT_EQ(formatCoordinate(0, geographic, 0), "0\u00B000'00.0000\" W");
    EXPECT_EQ(formatCoordinate(3, geographic, 0), "");
    UnitFormat decimal;
    decimal.degreeFormat = 0;
    setUnitFormat(decimal);
    EXPECT_EQ(formatLabelledCoordinate(1, geographic, 45.5), "lat 45.50000000");
    setUnitFormat(UnitFormat());

    const OrthoProjection utm(CoordinateSystem(32633), matrix4x4<double>::identity());
    EXPECT_EQ(formatPoint3({1000, 2000, 3}, utm), "1000.000 X  2000.000 Y  3.000 m");
    const std::vector<std::string> labels = coordinateAxisLabels(CoordinateSystem(32633));
    EXPECT_EQ(labels, (std::vector<std::string>{"Easting (m)", "Northing (m)", "Altitude (m)"}));
    EXPECT_EQ(appendParenthesized("a", ""), "a");
    // A kilobyte is 1024 bytes here: 1536 / 1024 = 1.5.
    EXPECT_EQ(formatSize(1536), "1.50 KB");
}
