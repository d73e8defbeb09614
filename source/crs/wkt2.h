#pragma once

// Coordinate systems to and from a reduced WKT2 dialect (GEODCRS, GEOGCRS, PROJCRS, VERTCRS, ENGCRS,
// COMPOUNDCRS and their BASE forms). No axes, usages, TOWGS84 or geoid height are written.

#include <string>

#include "crs/coordinate_system.h"
#include "crs/wkt_node.h"

bool readWkt2System(const WktNode& tree, CoordinateSystem& system);
bool readWkt2Definition(const WktNode& element, CrsDefinition& definition);
bool readWkt2Conversion(const WktNode& element, Conversion& conversion);
bool readWkt2Datum(const WktNode& element, Datum& datum);
bool readWkt2Ellipsoid(const WktNode& element, Ellipsoid& ellipsoid);
bool readWkt2PrimeMeridian(const WktNode& element, PrimeMeridian& primeMeridian);
bool readWkt2Unit(const WktNode& element, Unit& unit);
// The first unit element among LENGTHUNIT, ANGLEUNIT, SCALEUNIT, TIMEUNIT, UNIT.
bool findWkt2Unit(const WktNode& element, Unit& unit);

WktNode wkt2Tree(const CrsDefinition& definition);
WktNode wkt2Tree(const CoordinateSystem& system);
WktNode conversionNode(const Conversion& conversion);
// With the units that the parameter values are in, stated inside each PARAMETER.
WktNode conversionNode(const Conversion& conversion, const Unit* angleUnit, const Unit* lengthUnit);
WktNode methodNode(int epsgMethodCode);
WktNode csNode(const std::string& type, int dimension);
WktNode wkt2UnitNode(const Unit& unit);
WktNode ellipsoidNode(const Ellipsoid& ellipsoid);
WktNode wkt2DatumNode(const Datum& datum);
WktNode wkt2PrimeMeridianNode(const PrimeMeridian& primeMeridian);
