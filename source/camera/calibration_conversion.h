#pragma once

// The common scheme by which a Calibration becomes a foreign camera model: rays on a 100 x 100 grid over the
// image are paired with their pixels through the calibration, and the foreign model's free parameters are
// fitted to those pairs by Levenberg-Marquardt. Each format supplies its own model and derivatives; most
// compare projected pixels, some compare on the image plane in millimetres and say how many pixels a
// millimetre is.

#include "camera/calibration.h"

#include <functional>
#include <vector>

// Rays ((s W - cx) / f, (t H - cy) / f, 1) for s, t from -0.5 to 0.5 in 99 steps (rows outer, columns
// inner), each with its pixel through the calibration; rays that do not project, or give no number, are left
// out.
std::vector<CalibrationSample> conversionSamples(const Calibration& calibration);
// The same grid laid over a pixel rectangle: rays through pixels (x0 + j/99 (x1 - x0), y0 + i/99 (y1 - y0)) of
// the pinhole of f and the principal point, with their pixels through the calibration.
std::vector<CalibrationSample> conversionSamples(const Calibration& calibration, const bbox2<double>& rectangle);

// A foreign model's pixel of a sample for the parameters x. When du and dv are given they receive the n
// derivatives of u and v by the parameters. False when the model cannot project the sample.
using ConversionProjection = std::function<bool(const double* x, const CalibrationSample& sample, double& u,
                                                double& v, double* du, double* dv)>;

// The two residuals of every sample for the parameters x (2N values, the first component then the second),
// and when J is given their derivatives, one row of n values per residual. Called once per solver
// evaluation, so that a format builds its model once for all samples. A sample the model cannot serve gets
// zero residuals and rows.
using ConversionResiduals = std::function<void(const double* x, const std::vector<CalibrationSample>& samples,
                                               double* residuals, double* J)>;

struct ConversionReport {
    // Pixels per residual unit at the fitted parameters, for the reported errors; null for pixel residuals.
    std::function<double(const double* x)> pixelsPerUnit;
    // Runs after a successful solve, before the errors are reported, with the inverse normal matrix
    // (J^T J)^-1 at the solution (n x n, row-major); may change the parameters.
    std::function<void(double* x, const std::vector<double>& normalInverse)> adjust;
};

// Fits the parameters (start values in, solution out on success) to the samples. On failure prints
// "lm_opt error" and "Calibration conversion failed" and keeps the start values; on success prints
// "Calibration converted, mean error = <rms> pix, max error = <max> pix". Without samples the conversion
// fails.
bool fitConversion(std::vector<double>& parameters, const std::vector<CalibrationSample>& samples,
                   const ConversionResiduals& residuals, const ConversionReport& report = {});
// The same for a model that projects: residual = projection - pixel.
bool fitConversion(std::vector<double>& parameters, const std::vector<CalibrationSample>& samples,
                   const ConversionProjection& project);

// The initialize direction shared by the formats: `out` becomes a fresh Calibration of the type and size
// (with that constructor's start values) fitted to the samples with the mask.
bool initializeFromSamples(Calibration& out, int type, std::uint64_t width, std::uint64_t height,
                           const std::vector<CalibrationSample>& samples, Calibration::Covariance& covariance,
                           int mask);
