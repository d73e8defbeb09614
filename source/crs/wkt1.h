#pragma once

// Coordinate systems to and from WKT1 trees (PROJCS, GEOGCS, GEOCCS, VERT_CS, LOCAL_CS, COMPD_CS,
// FITTED_CS), with TOWGS84 and the fixed geoid height as HEIGHT inside VERT_DATUM.

#include <string>

#include "crs/coordinate_system.h"
#include "crs/wkt_node.h"

// Readers return false for elements they cannot use; the target may then be partly filled.
bool readWkt1System(const WktNode& tree, CoordinateSystem& system);
bool readWkt1Definition(const WktNode& element, CrsDefinition& definition);
bool readWkt1Datum(const WktNode& element, Datum& datum);
bool readWkt1Spheroid(const WktNode& element, Ellipsoid& ellipsoid);
bool readWkt1PrimeMeridian(const WktNode& element, PrimeMeridian& primeMeridian);
bool readWkt1Unit(const WktNode& element, Unit& unit);
bool readWkt1Towgs84(const WktNode& tree, Towgs84& record);
bool readWkt1Height(const WktNode& tree, double& height);

// The empty node for a system WKT1 cannot express.
WktNode wkt1Tree(const CrsDefinition& definition);
WktNode wkt1Tree(const CoordinateSystem& system, bool withGeoidHeight);
WktNode wkt1DatumNode(const Datum& datum);
WktNode wkt1SpheroidNode(const Ellipsoid& ellipsoid);
WktNode wkt1PrimeMeridianNode(const PrimeMeridian& primeMeridian);
WktNode wkt1UnitNode(const Unit& unit);
WktNode towgs84Node(const Towgs84& record);
WktNode parameterNode(const std::string& name, double value);
WktNode projectionNode(int methodId);
void insertTowgs84(WktNode& tree, const Towgs84& record);
void insertGeoidHeight(WktNode& tree, double height);

// WKT1 names of EPSG method and parameter codes; empty when WKT1 has none.
std::string wkt1MethodName(int epsgMethodCode);
std::string wkt1ParameterName(int epsgParameterCode);
