#pragma once

// Lengths, areas, volumes, densities and resolutions are kept in metres everywhere and converted only for
// display and entry: the process-wide base unit, the switches of automatic base and derived units, the
// display precisions, the choice of a derived unit that suits a value, unit symbols and value texts.
//
// The state is one immutable snapshot replaced whole, so that formatters on other threads always read a
// consistent set while the application changes it.

#include <cstdint>
#include <string>

#include "crs/unit.h"
#include "geom/vector.h"

struct UnitFormat {
    // 2: degrees, minutes and seconds; other values decimal degrees.
    int32_t degreeFormat = 2;
    int32_t degreePrecision = 8;
    int32_t coordinatePrecision = 3;
    int32_t measurementPrecision = 3;
};

void setBaseUnitsAuto(uint8_t automatic);
uint8_t baseUnitsAuto();
void setDerivedUnits(uint8_t derived);
uint8_t derivedUnits();
void setUnitFormat(const UnitFormat& format);
UnitFormat unitFormat();
// The unit of the code (the empty unit when there is none, read as metre); clears the automatic flag.
void setBaseUnit(int32_t code);
// The base unit; metre while none is set.
Unit baseUnit();

double metresToBaseUnits(int32_t power, double value);
vector3<double> metresToBaseUnits3(const vector3<double>& value, int32_t power);
double baseUnitsToMetres(int32_t power, double value);
vector3<double> baseUnitsToMetres3(const vector3<double>& value, int32_t power);

// The derived unit of the base unit's family that suits a value given in metres (square metres, ...).
Unit chooseLengthUnit(double metres);
Unit chooseAreaUnit(double squareMetres);
Unit chooseVolumeUnit(double cubicMetres);
Unit chooseDensityUnit(double perSquareMetre);
// Entries 0 to 9: kilometre, metre, centimetre, millimetre, micrometre, nanometre, yard, foot, US survey
// yard, US survey foot.
const Unit& derivedUnit(int index);

// "m", "m^2", "m^3", "m/pix", "points/m^2" before translation; an empty unit stands for the base unit.
std::string unitSymbol(Unit& unit);
std::string areaSymbol(Unit& unit);
std::string volumeSymbol(Unit& unit);
std::string resolutionSymbol(Unit& unit);
std::string densitySymbol(Unit& unit);

// The value in a unit with its symbol. An empty unit is chosen from the value and written back, so that a
// caller keeping the unit shows a series of values in the unit the first one chose.
void formatValueWithUnits(std::string& out, int32_t format, int32_t precision, Unit& unit, double metres);
void formatResolution(std::string& out, int32_t format, int32_t precision, Unit& unit, double metresPerPixel);
void formatArea(std::string& out, int32_t format, int32_t precision, Unit& unit, double squareMetres);
void formatVolume(std::string& out, int32_t format, int32_t precision, Unit& unit, double cubicMetres);
void formatDensity(std::string& out, int32_t format, int32_t precision, Unit& unit, double perSquareMetre);
