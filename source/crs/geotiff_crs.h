#pragma once

// Coordinate systems from and to GeoTIFF key sets, as GeoTIFF images and LAS point clouds carry them.
// Reading prefers built-in codes and falls back to the individual keys and the names in the citations;
// writing emits codes where a part has one (32767, user-defined, elsewhere) and the values of every part.

#include "core/geo_keys.h"
#include "crs/coordinate_system.h"

// An invalid system when nothing usable is found.
CoordinateSystem coordinateSystemFromGeoKeys(const GeoKeys& keys);
// A geographic, geocentric, projected or local definition, or the empty one.
CrsDefinition horizontalCrsFromGeoKeys(const GeoKeys& keys);
// A vertical definition or the empty one.
CrsDefinition verticalCrsFromGeoKeys(const GeoKeys& keys);
// False for an invalid system (keys untouched); otherwise sets the keys (overwriting keys of the same
// numbers, keeping the others) and returns true.
bool geoKeysFromCoordinateSystem(GeoKeys& keys, const CoordinateSystem& system);
