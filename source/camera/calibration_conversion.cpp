/*
 * Samples a calibration into ray and pixel pairs, then solves for the parameters of another camera
 * model that reproduces those pairs. The solver takes plain functions, so two callbacks recover
 * the samples and the residual function from the problem's user pointer. The overload for
 * projecting models wraps its model as a residual function and joins the same path of solve,
 * adjustment and error report. The reverse direction builds a fresh Calibration and leaves the fit
 * to Calibration::initialize.
 */
#include "camera/calibration_conversion.h"

#include "geom/lm_opt.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace {

// Borrowed pointers, handed to the callbacks through lm_problem::user; what they point to must
// outlive the lm_opt and lm_covariance calls.
struct ConversionContext {
    const std::vector<CalibrationSample>* samples = nullptr;
    const ConversionResiduals* residuals = nullptr;
};

int conversionValues(const lm_problem* problem, const double* x, double* values) {
    const ConversionContext& ctx = *static_cast<const ConversionContext*>(problem->user);
    (*ctx.residuals)(x, *ctx.samples, values, nullptr);
    return 0;
}

int conversionJacobian(const lm_problem* problem, const double* x, double* J, int /*byResidual*/) {
    const ConversionContext& ctx = *static_cast<const ConversionContext*>(problem->user);
    // The residual function writes its residuals even when derivatives are wanted, so they need a
    // scratch buffer of m values here.
    std::vector<double> values(problem->m);
    (*ctx.residuals)(x, *ctx.samples, values.data(), J);
    return 0;
}

}  // namespace

namespace {

// A sample is used only when its ray and pixel are numbers: a calibration without focal length gives none.
void addSample(const Calibration& c, const vector3<double>& ray, std::vector<CalibrationSample>& samples) {
    vector2<double> px;
    if (!std::isfinite(ray.x) || !std::isfinite(ray.y) || !c.project(ray, px)) return;
    if (std::isfinite(px.x) && std::isfinite(px.y)) samples.push_back({ray.x, ray.y, ray.z, px.x, px.y});
}

}  // namespace

std::vector<CalibrationSample> conversionSamples(const Calibration& c) {
    std::vector<CalibrationSample> samples;
    samples.reserve(10000);
    const double W = static_cast<double>(c.width), H = static_cast<double>(c.height);
    for (int i = 0; i < 100; ++i) {
        const double t = i / 99.0 - 0.5;
        for (int j = 0; j < 100; ++j) {
            const double s = j / 99.0 - 0.5;
            // Inverts the pinhole so that the grid spans the image. With W = 1000, cx = 20, f =
            // 800 and s = -0.5, X = (-500 - 20) / 800 = -0.65, which a pinhole puts at 500 + 20 -
            // 520 = 0.
            addSample(c, vector3<double>((s * W - c.cx) / c.f, (t * H - c.cy) / c.f, 1.0), samples);
        }
    }
    return samples;
}

std::vector<CalibrationSample> conversionSamples(const Calibration& c, const bbox2<double>& r) {
    std::vector<CalibrationSample> samples;
    samples.reserve(10000);
    const double cu = static_cast<double>(c.width) / 2.0 + c.cx, cv = static_cast<double>(c.height) / 2.0 + c.cy;
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            const double a = r.x0 + (j / 99.0) * (r.x1 - r.x0), b = r.y0 + (i / 99.0) * (r.y1 - r.y0);
            addSample(c, vector3<double>((a - cu) / c.f, (b - cv) / c.f, 1.0), samples);
        }
    return samples;
}

bool fitConversion(std::vector<double>& parameters, const std::vector<CalibrationSample>& samples,
                   const ConversionResiduals& residuals, const ConversionReport& report) {
    ConversionContext ctx;
    ctx.samples = &samples;
    ctx.residuals = &residuals;
    // Solving on a copy keeps the caller's start values intact when the solve fails.
    std::vector<double> x = parameters;
    // The residuals are already differences, so the solver's target is zero.
    const std::vector<double> target(2 * samples.size(), 0.0);

    lm_problem problem;
    problem.n = x.size();
    problem.m = 2 * samples.size();
    problem.jacobian_by_residual = 1;
    problem.x = x.data();
    problem.target = target.data();
    problem.residuals = conversionValues;
    problem.jacobian = conversionJacobian;
    problem.user = &ctx;
    problem.verbosity = 1;
    problem.tolerance = 0.0;
    problem.max_iterations = 30;
    // Without samples there is nothing to fit: a conversion of an image without size.
    if (samples.empty() || lm_opt(&problem) != 0) {
        std::cout << "lm_opt error" << std::endl;
        std::cout << "Calibration conversion failed" << std::endl;
        return false;
    }
    // Must run before the parameters are handed back and the errors computed, so that both reflect
    // the adjusted values.
    if (report.adjust) {
        std::vector<double> normalInverse(x.size() * x.size(), 0.0);
        if (!x.empty()) lm_covariance(&problem, normalInverse.data());
        report.adjust(x.data(), normalInverse);
    }
    parameters = x;

    std::vector<double> r(2 * samples.size());
    residuals(x.data(), samples, r.data(), nullptr);
    double sum = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Errors are distances per sample, not per component: residuals (3, 4) and (0, 0) give a
        // maximum of 5 and a mean of sqrt(25 / 2) = 3.54. The divisor below cannot be zero, as
        // empty samples have already returned.
        const double e2 = r[2 * i] * r[2 * i] + r[2 * i + 1] * r[2 * i + 1];
        sum += e2;
        largest = std::max(largest, e2);
    }
    const double scale = report.pixelsPerUnit ? report.pixelsPerUnit(x.data()) : 1.0;
    const double mean = std::sqrt(sum / static_cast<double>(samples.size())) * scale;
    std::cout << "Calibration converted, mean error = " << mean << " pix, max error = " << std::sqrt(largest) * scale
              << " pix" << std::endl;
    return true;
}

bool fitConversion(std::vector<double>& parameters, const std::vector<CalibrationSample>& samples,
                   const ConversionProjection& project) {
    const std::size_t n = parameters.size();
    const ConversionResiduals residuals = [&](const double* x, const std::vector<CalibrationSample>& s, double* r,
                                              double* J) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            double u = 0.0, v = 0.0;
            // Sample i owns rows 2i and 2i + 1 of n values: with n = 3 and i = 2, du starts at 12
            // and dv at 15.
            double* du = J ? J + 2 * i * n : nullptr;
            double* dv = J ? du + n : nullptr;
            if (project(x, s[i], u, v, du, dv)) {
                r[2 * i] = u - s[i].u;
                r[2 * i + 1] = v - s[i].v;
            } else {
                r[2 * i] = r[2 * i + 1] = 0.0;
                if (J) std::fill(du, du + 2 * n, 0.0);
            }
        }
    };
    return fitConversion(parameters, samples, residuals);
}

bool initializeFromSamples(Calibration& out, int type, std::uint64_t width, std::uint64_t height,
                           const std::vector<CalibrationSample>& samples, Calibration::Covariance& covariance,
                           int mask) {
    out = Calibration(type, width, height);
    return Calibration::initialize(out, samples, covariance, mask);
}
