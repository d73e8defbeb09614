#pragma once

// The USGS camera calibration: a focal length and principal point in millimetres and a distortion model on
// the focal plane (radial K0-K4, decentering P1-P4 with a profile) that maps pixels to rays. Conversions
// compare on the focal plane in millimetres and report in pixels.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>

struct UsgsCalibration {
    // Parameter bits of the conversion into the model, in the order of the fit.
    enum Param : int { F = 0, XP, YP, K1, K2, K3, K4, P1, P2, P3, P4, ParamCount };
    static constexpr int kAllParams = 2047;

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double PW = 0.0, PH = 0.0;  // pixel size, mm
    double f = 0.0;             // mm
    double xp = 0.0, yp = 0.0;  // mm from the image centre, y up
    double k0 = 0.0, k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0;
    double p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0;

    double param(int index) const;
    void setParam(int index, double value);
    // The mask of the names ("F", "XP", ..., "P4"); all parameters for an empty set.
    static int parameterMask(const std::set<std::string>& names);

    vector3<double> unproject(double u, double v) const;
    vector2<double> residual(const CalibrationSample& sample) const;

    // A frame Calibration fitted over the pixel rectangle. False, `out` untouched, for an empty rectangle (a
    // file without image size) or a focal length or pixel size that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance, const bbox2<double>& rectangle) const;
    Calibration toCalibration(const bbox2<double>& rectangle) const;
    Calibration toCalibration() const;
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize,
                          const bbox2<double>& rectangle, int mask);
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize,
                          const bbox2<double>& rectangle, const std::set<std::string>& names);
    bool write(std::ostream& out, const std::string& label) const;
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
