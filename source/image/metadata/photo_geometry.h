#pragma once

// Camera geometry and capture time from a photo's metadata keys: image size, focal length, physical pixel
// size, the values of a starting calibration, and the capture date in three forms. Missing or unreadable
// values read as 0; a pixel size of (0, 0) and a focal length of 0 mean the metadata does not give them.

#include <cstdint>
#include <string>
#include <utility>

#include "image/metadata/meta_data.h"

// The diagonal of the 36 x 24 mm film frame, in millimetres.
constexpr double kFilmDiagonal = 43.266615305567875;

// What a photo's metadata gives a new camera model before any calibration: the camera library makes its
// calibration of sensor type `type` from these values (all other parameters 0).
struct InitialCalibration {
    int32_t type = 1;
    int32_t width = 0;
    int32_t height = 0;
    double f = 0;   // focal length in pixels
    double cx = 0;  // principal point offset from the image centre along x, in pixels
};

bool hasFocalLengthInfo(const MetaData& meta);
uint64_t photoImageWidth(const MetaData& meta);
uint64_t photoImageHeight(const MetaData& meta);
// Millimetres.
double photoFocalLength(const MetaData& meta);
// (x, y) in millimetres, from the focal plane resolution or from the 35 mm film equivalent.
std::pair<double, double> photoPixelSize(const MetaData& meta);
InitialCalibration initialCalibration(const MetaData& meta);
std::string captureDateText(const MetaData& meta);
// UTC seconds since 1970; 0 without a readable date.
int64_t captureTime(const MetaData& meta);
int64_t captureGpsTime(const MetaData& meta);
