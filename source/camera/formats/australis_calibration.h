#pragma once

// The Australis camera model and its two text files, the camera parameter report and the v7 parameter file.
// The model corrects: it maps a measured pixel to the ideal image point in millimetres on the image plane
// (y up), so both conversions start from pixels and compare on the image plane, scaled to pixels.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

struct AustralisCalibration {
    // Fit parameters in the order of the conversion and of stdErrors.
    enum Param : int { C = 0, XP, YP, K1, K2, K3, P1, P2, B1, B2, ParamCount };

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixelWidth = 0.0;  // mm
    double pixelHeight = 0.0;
    double c = 0.0;  // principal distance, mm
    double xp = 0.0, yp = 0.0;
    double k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0, k5 = 0.0;
    double p1 = 0.0, p2 = 0.0;
    double b1 = 0.0, b2 = 0.0;
    std::array<double, ParamCount> stdErrors{};

    double param(int index) const;
    void setParam(int index, double value);

    // The ideal ray of a pixel.
    vector3<double> unproject(double u, double v) const;
    // The offset in pixels between where the sample's ray meets the image plane and the corrected point of its
    // pixel.
    vector2<double> residual(const CalibrationSample& sample) const;
    // d residual / d parameter for the ten parameters.
    void residualDerivatives(const CalibrationSample& sample, std::array<double, ParamCount>& dx,
                             std::array<double, ParamCount>& dy) const;

    // A frame Calibration fitted over a pixel grid from edge to edge. False, `out` untouched, without an image
    // size or with a principal distance or pixel size that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance) const;
    Calibration toCalibration() const;
    // Fits c, xp, yp, k1-k3, p1, p2, b1, b2 to the calibration; terms below a tenth of their standard deviation
    // become 0, and with a covariance the calibration's parameter errors are carried over into stdErrors.
    // False (start values kept) when the fit fails.
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize,
                          const Calibration::Covariance& covariance);

    bool write(std::ostream& out, const std::string& label) const;
    bool writeV7(std::ostream& out, const std::string& label) const;
    // True when every required value was found; image sides must be 0 to a million pixels.
    bool read(std::istream& in);
    bool readV7(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
