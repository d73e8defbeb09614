#pragma once

// The Inpho camera definition: an affine interior orientation from image millimetres (y up) to pixels and a
// polynomial correction of the measured point, radial with a constant term and decentring with a profile.
// Inside the record the image y axis points down like pixel rows; the file's y axis points up. A film camera
// has no image size, and its "pixels" are film millimetres.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

struct InphoCalibration {
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    double focalLength = 0.0;  // mm
    double scaleX = 0.0;       // pixels per mm
    double scaleY = 0.0;
    double x0 = 0.0, y0 = 0.0;  // principal point, pixels from the corner of the first pixel
    double skew = 0.0;          // pixel columns per mm of y
    std::array<double, 8> radial{};      // K0 .. K7
    std::array<double, 4> decentring{};  // P1 .. P4

    // The corrected image point (mm) of a pixel.
    vector2<double> correct(double u, double v) const;
    vector2<double> residual(const CalibrationSample& sample) const;
    vector3<double> unproject(double u, double v) const;
    // The leading radial coefficients from (radius, distortion) pairs in millimetres.
    void fitRadialTable(const std::vector<std::pair<double, double>>& table);

    // A frame Calibration fitted over the pixel rectangle. False, `out` untouched, for an empty rectangle (a
    // definition without image size) or a focal length or scale that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance, const bbox2<double>& rectangle) const;
    Calibration toCalibration(const bbox2<double>& rectangle) const;
    Calibration toCalibration() const;
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize,
                          const bbox2<double>& rectangle);
    bool write(std::ostream& out, const std::string& label) const;
    // Prints what is missing or wrong on the standard output and returns false.
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
