#pragma once

// Reference position, orientation and their accuracies from a photo's metadata keys, by a fixed precedence
// of vendor key groups. Positions are (longitude or easting, latitude or northing, altitude or height),
// orientations (yaw, pitch, roll) in degrees. Each function fills `out` and returns true when a group
// applies, and leaves `out` alone otherwise. The orientation conversions call the registered camera-model
// services (camera_model_services.h).

#include "geom/vector.h"
#include "image/metadata/meta_data.h"

bool hasGpsLocation(const MetaData& meta);
vector3<double> exifGpsLocation(const MetaData& meta);
bool photoLocation(const MetaData& meta, vector3<double>& out);
bool photoOrientation(const MetaData& meta, vector3<double>& out);
bool photoLocationAccuracy(const MetaData& meta, vector3<double>& out);
bool photoRotationAccuracy(const MetaData& meta, vector3<double>& out);
