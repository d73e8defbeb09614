#pragma once

// A camera described in millimetres, as photogrammetric stereo workstations keep it: focal length, principal
// point offset (y upward), three radial, two decentering and two affinity terms. Conversions to and from
// Calibration sample one model over a 100 x 100 pixel grid and fit the other.

#include "camera/calibration.h"
#include "geom/bbox.h"

#include <array>
#include <cstdint>

class MetricCameraModel {
public:
    // Parameter order and mask bits of the fits.
    enum Param : int { F = 0, X0, Y0, K1, K2, K3, P1, P2, B1, B2, ParamCount };

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixelSizeX = 0.0;  // millimetres per pixel
    double pixelSizeY = 0.0;
    double focalLength = 0.0;  // millimetres
    double x0 = 0.0;
    double y0 = 0.0;
    double k1 = 0.0, k2 = 0.0, k3 = 0.0;
    double p1 = 0.0, p2 = 0.0;
    double b1 = 0.0, b2 = 0.0;

    double param(int index) const;
    void setParam(int index, double value);

    // The pixel of a ray in the camera frame (x right, y down the image); a ray with rz = 0 lands on the
    // principal point.
    vector2<double> project(const vector3<double>& ray) const;
    // project(ray) - pixel.
    vector2<double> residual(const CalibrationSample& sample) const;
    // d u / d param and d v / d param for the ten parameters.
    void derivatives(const vector3<double>& ray, std::array<double, ParamCount>& du,
                     std::array<double, ParamCount>& dv) const;

    // Fits `out` (f, cx, cy, b1, b2, k1-k3, p1, p2) to this model over the pixel rectangle. False, printing
    // "Calibration initialization failed", when the fit fails, when the pixel sizes or the focal length are not
    // positive or when the rectangle is empty (nothing is sampled then).
    bool toCalibration(Calibration& out, Calibration::Covariance& covariance, const bbox2<double>& rectangle) const;

    // Replaces this model by a fit to the calibration over the pixel rectangle: F from the focal length, then
    // the principal point and the distortion terms that the calibration's own terms call for. Prints
    // "Calibration converted, mean error = ..." on success; on failure "lm_opt error" and "Calibration
    // conversion failed", the model keeping its start values. A calibration without image size or focal
    // length, non-positive pixel sizes and a rectangle where the calibration projects nothing fail.
    bool fromCalibration(const Calibration& calibration, const vector2<double>& pixelSize,
                         const bbox2<double>& rectangle);
};

// toCalibration into a default calibration, returned whatever the fit's result.
Calibration calibrationFromMetricModel(const MetricCameraModel& model, const bbox2<double>& rectangle);
// The same over the whole frame (0, 0, width, height).
Calibration calibrationFromMetricModel(const MetricCameraModel& model);
