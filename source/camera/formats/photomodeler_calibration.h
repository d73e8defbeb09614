#pragma once

// The PhotoModeler calibration ini file: a correcting model in millimetres that maps a pixel, measured from the
// format's top-left corner with y down, to ideal image-plane coordinates. Conversions compare on the image
// plane in millimetres and report in pixels.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <cstdint>
#include <iosfwd>

struct PhotoModelerCalibration {
    std::uint64_t width = 0;   // "Ax"
    std::uint64_t height = 0;  // "Ay"
    double F = 0.0;            // mm
    double Xp = 0.0, Yp = 0.0;  // principal point from the format's top-left, mm, y down
    double Fw = 0.0, Fh = 0.0;  // format size, mm
    double K1 = 0.0, K2 = 0.0, K3 = 0.0;
    double P1 = 0.0, P2 = 0.0;

    vector2<double> corrected(double u, double v) const;
    vector3<double> unproject(double u, double v) const;
    vector2<double> residual(const CalibrationSample& sample) const;
    // False, `out` untouched, without an image size or with a focal length or format size that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance) const;
    Calibration toCalibration() const;
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize);
    bool write(std::ostream& out) const;
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
