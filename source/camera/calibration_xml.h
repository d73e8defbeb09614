#pragma once

// The system's own calibration file: an XML document with the root "calibration" holding the sensor type
// ("projection"), the image size and the parameter elements of the project document. The reader also takes
// the older "fx"/"fy" parameter form and the legacy form of a camera matrix "A" with coefficients "K".

#include <iosfwd>

class Calibration;

// False, nothing written, when the stream is bad or the write fails.
bool writeCalibrationXml(std::ostream& out, const Calibration& calibration);

// True when a usable calibration was read; `calibration` changes only then. Values that no camera can have
// (a negative image size, a zero or non-finite focal length, a non-finite coefficient) are refused.
// Malformed XML and a document from a newer program throw.
bool readCalibrationXml(std::istream& in, Calibration& calibration);
