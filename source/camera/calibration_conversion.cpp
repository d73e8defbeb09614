#include "camera/calibration_conversion.h"

#include "geom/lm_opt.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace {

struct ConversionContext {
    const std::vector<CalibrationSample>* samples = nullptr;
    const ConversionProjection* project = nullptr;
    std::size_t n = 0;
};

int conversionResiduals(const lm_problem* problem, const double* x, double* values) {
    const ConversionContext& ctx = *static_cast<const ConversionContext*>(problem->user);
    const std::vector<CalibrationSample>& samples = *ctx.samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double u = 0.0, v = 0.0;
        if ((*ctx.project)(x, samples[i], u, v, nullptr, nullptr)) {
            values[2 * i] = u - samples[i].u;
            values[2 * i + 1] = v - samples[i].v;
        } else {
            values[2 * i] = values[2 * i + 1] = 0.0;
        }
    }
    return 0;
}

int conversionJacobian(const lm_problem* problem, const double* x, double* J, int /*byResidual*/) {
    const ConversionContext& ctx = *static_cast<const ConversionContext*>(problem->user);
    const std::vector<CalibrationSample>& samples = *ctx.samples;
    const std::size_t n = ctx.n;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double* du = J + 2 * i * n;
        double* dv = du + n;
        double u, v;
        if (!(*ctx.project)(x, samples[i], u, v, du, dv)) std::fill(du, du + 2 * n, 0.0);
    }
    return 0;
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
            const vector3<double> ray((s * W - c.cx) / c.f, (t * H - c.cy) / c.f, 1.0);
            vector2<double> px;
            if (c.project(ray, px)) samples.push_back({ray.x, ray.y, ray.z, px.x, px.y});
        }
    }
    return samples;
}

bool fitConversion(std::vector<double>& parameters, const std::vector<CalibrationSample>& samples,
                   const ConversionProjection& project) {
    ConversionContext ctx;
    ctx.samples = &samples;
    ctx.project = &project;
    ctx.n = parameters.size();
    std::vector<double> x = parameters;
    const std::vector<double> target(2 * samples.size(), 0.0);

    lm_problem problem;
    problem.n = x.size();
    problem.m = 2 * samples.size();
    problem.jacobian_by_residual = 1;
    problem.x = x.data();
    problem.target = target.data();
    problem.residuals = conversionResiduals;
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
    parameters = x;

    double sum = 0.0, largest = 0.0;
    for (const CalibrationSample& s : samples) {
        double u, v;
        if (!project(x.data(), s, u, v, nullptr, nullptr)) continue;
        const double e2 = (u - s.u) * (u - s.u) + (v - s.v) * (v - s.v);
        sum += e2;
        largest = std::max(largest, e2);
    }
    const double mean = std::sqrt(sum / static_cast<double>(samples.size()));
    std::cout << "Calibration converted, mean error = " << mean << " pix, max error = " << std::sqrt(largest)
              << " pix" << std::endl;
    return true;
}
