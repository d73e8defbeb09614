#pragma once

// The part of reading a datum, ellipsoid, prime meridian or unit that both WKT dialects share. The caller has
// set the record's identity from the element (AUTHORITY in WKT1, ID in WKT2); a known code then fills the
// record from the built-in tables, otherwise the element's own name and values do.

#include "crs/crs_records.h"
#include "crs/unit.h"
#include "crs/wkt_node.h"

bool fillEllipsoidFromWkt(const WktNode& element, Ellipsoid& ellipsoid);
bool fillPrimeMeridianFromWkt(const WktNode& element, PrimeMeridian& primeMeridian);
bool fillUnitFromWkt(const WktNode& element, Unit& unit);
// The datum's type is set by the caller from the element keyword; a geodetic datum without a table row needs
// its ellipsoid child, read by the dialect's own reader.
bool fillDatumFromWkt(const WktNode& element, Datum& datum, const char* ellipsoidKeyword,
                      bool (*readEllipsoid)(const WktNode&, Ellipsoid&));
