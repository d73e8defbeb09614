#pragma once

// The element form of a Calibration's parameters, shared by the project document and the own calibration
// file: one child element per parameter whose text is the number, the RPC model of satellite sensors and
// the Fourier correction. Numbers are written with 17 significant digits in the classic locale, so that
// they read back exactly; lists are separated by single spaces.

#include "core/version_number.h"

#include <string>

class Calibration;
class DocNode;

// "frame" (types 0 and 1), "fisheye", "equidistant_fisheye", "spherical", "transverse_spherical",
// "cylindrical", "transverse_cylindrical", "rpc", "equisolid_fisheye"; the empty text for other types.
std::string sensorTypeName(int type);
// The type of a name ("frame" gives 1); false, type unchanged, for any other text.
bool sensorTypeFromName(const std::string& name, int& type);

// Appends the parameter children. Versions before 1.4.0 use the older "fx"/"fy" form with absolute
// principal point and p1/p2 exchanged.
void writeCalibrationParams(DocNode& element, const Calibration& calibration, const VersionNumber& version);
// Reads the parameter children in document order, the last occurrence of a name winning; the "fx"/"fy" form
// is recognised by its children. Type and size must already be set on the calibration.
void readCalibrationParams(const DocNode& element, Calibration& calibration);

// Number text of the element forms.
std::string formatCalibrationNumber(double value);
