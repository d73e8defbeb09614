#pragma once

// The camera model of 3DM CalibCam parameter reports: millimetres on the image plane with y up, the
// distortion evaluated at the ideal point and subtracted, the image-plane origin at ((w + 1) / 2, (h - 1) / 2).

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <cstdint>
#include <iosfwd>
#include <string>

struct CalibCamCalibration {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixelWidth = 0.0, pixelHeight = 0.0;  // mm
    double F = 0.0;                              // mm ("C")
    double XP = 0.0, YP = 0.0;                   // mm, y up
    double K1 = 0.0, K2 = 0.0, K3 = 0.0, K4 = 0.0;
    double P1 = 0.0, P2 = 0.0;
    double B1 = 0.0, B2 = 0.0;

    vector2<double> project(const vector3<double>& point) const;
    // False, `out` untouched, without an image size or with a focal length or pixel size that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance) const;
    Calibration toCalibration() const;
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize);
    bool write(std::ostream& out, const std::string& cameraName) const;
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
