#pragma once

// The common scheme by which a Calibration becomes a foreign camera model: rays on a 100 x 100 grid over the
// image are paired with their pixels through the calibration, and the foreign model's free parameters are
// fitted to those pairs by Levenberg-Marquardt. Each format supplies its own projection and derivatives.

#include "camera/calibration.h"

#include <functional>
#include <vector>

// Rays ((s W - cx) / f, (t H - cy) / f, 1) for s, t from -0.5 to 0.5 in 99 steps (rows outer, columns
// inner), each with its pixel through the calibration; rays that do not project are left out.
std::vector<CalibrationSample> conversionSamples(const Calibration& calibration);

// A foreign model's pixel of a sample for the parameters x. When du and dv are given they receive the n
// derivatives of u and v by the parameters. False when the model cannot project the sample.
using ConversionProjection = std::function<bool(const double* x, const CalibrationSample& sample, double& u,
                                                double& v, double* du, double* dv)>;

// Fits the parameters (start values in, solution out on success) to the samples. On failure prints
// "lm_opt error" and "Calibration conversion failed" and keeps the start values; on success prints
// "Calibration converted, mean error = <rms> pix, max error = <max> pix". A sample the model cannot project
// gives zero residuals and derivatives and counts as an error of 0.
bool fitConversion(std::vector<double>& parameters, const std::vector<CalibrationSample>& samples,
                   const ConversionProjection& project);
