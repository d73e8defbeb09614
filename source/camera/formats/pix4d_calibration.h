#pragma once

// The Pix4D camera models, perspective and fisheye, as the calibration text file and as the lens model that
// some cameras store in their photos' metadata. The principal point is in pixels of the Calibration's pixel
// frame (the image centre at width / 2); the file carries millimetres, by the pixel size its caller gives.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct Pix4DCalibration {
    std::int32_t model = 0;  // 0 perspective, 1 fisheye
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double F = 0.0;  // pixels
    double Px = 0.0, Py = 0.0;
    double K1 = 0.0, K2 = 0.0, K3 = 0.0;
    double T1 = 0.0, T2 = 0.0;
    double poly0 = 0.0, poly1 = 1.0, poly2 = 0.0, poly3 = 0.0, poly4 = 0.0;
    double affineC = 0.0, affineD = 0.0, affineE = 0.0, affineF = 0.0;

    vector2<double> project(const vector3<double>& point) const;

    // A Calibration of the record's size (equidistant fisheye for the fisheye model) fitted with the
    // parameters that the record's own terms call for. False, `out` untouched, for an unknown model, a zero
    // focal scale or a zero image size; otherwise the fit's result.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance) const;
    Calibration toCalibration() const;
    // The perspective fields fitted to the calibration; false (start values kept) when the fit fails.
    bool fitToCalibration(const Calibration& calibration);

    bool write(std::ostream& out, double pixelSize) const;
    // Reads F, Px, Py in millimetres and the coefficients for an image of the given size. False for a failed
    // stream, a file without the sensor size comment (no pixel size to convert by) and a zero image size.
    bool read(std::istream& in, std::uint64_t imageWidth, std::uint64_t imageHeight);
    void todict(CalibrationDict& dict, double pixelSize) const;

    // Photo metadata values.
    void setModelType(const std::string& text);
    // Above 1000 the value is pixels, otherwise millimetres over the mean pixel size.
    void setFocalLength(const std::string& text, const vector2<double>& pixelSize);
    // Values above 100 are pixels, otherwise millimetres.
    void setPrincipalPoint(const std::string& text, const vector2<double>& pixelSize);
    void setPerspectiveDistortion(const std::string& text);
    void setFisheyeAffineMatrix(const std::string& text);
    void setFisheyePolynomial(const std::string& text);
};

// Numbers separated by "," or ";", empty items kept (read as 0).
std::vector<double> parseNumberList(const std::string& text);
