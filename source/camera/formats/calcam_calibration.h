#pragma once

// The CalCam camera model and its keyword file: a pinhole in pixels whose distortion polynomials work in
// coordinates scaled by a general scaling factor, the distortion added to the pixel without that scale.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <cstdint>
#include <iosfwd>
#include <string>

struct CalCamCalibration {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double sensorWidth = 0.0;  // mm
    double sensorHeight = 0.0;
    double S = 0.001;  // general scaling
    double F = 0.0;    // pixels
    double XP = 0.0, YP = 0.0;  // principal point, pixels
    double B1 = 0.0;  // affinity (v by the scaled y)
    double B2 = 0.0;  // un-orthogonality (v by the scaled x)
    double K1 = 0.0, K2 = 0.0, K3 = 0.0;
    double P1 = 0.0, P2 = 0.0;

    vector2<double> project(const vector3<double>& point) const;
    // False, `out` untouched, without an image size or with a focal length that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance) const;
    Calibration toCalibration() const;
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize);
    bool write(std::ostream& out, const std::string& cameraName) const;
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
