#pragma once

// A closed subset of PROJ.4 definition text, in and out. Reader and writer are not inverses: the writer
// states the ellipsoid, which the reader ignores, and some projections read back as another method.

#include <map>
#include <string>

#include "crs/coordinate_system.h"

// Key (with its leading "+") to value, as cut from the text.
using Proj4Keys = std::map<std::string, std::string>;

// Replaces the system's definition and returns true; false (system untouched) for text outside the subset.
bool parseProj4(const std::string& text, CoordinateSystem& system);
// Empty for a system without a PROJ.4 form.
std::string formatProj4(const CoordinateSystem& system);

bool readProj4Datum(const Proj4Keys& keys, Datum& datum);
bool readProj4Units(const Proj4Keys& keys, Unit& unit);
bool readProj4Projection(const Proj4Keys& keys, Conversion& conversion);
