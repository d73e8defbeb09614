// Fitting a Calibration to ray and pixel samples of another camera model.

#include "camera/calibration.h"

#include "geom/least_squares.h"
#include "geom/lm_opt.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

namespace {

// The parameters initialize may fit, in parameter-vector order.
constexpr int kFittable[] = {Calibration::F,  Calibration::Cx, Calibration::Cy, Calibration::B1, Calibration::B2,
                             Calibration::K1, Calibration::K2, Calibration::K3, Calibration::K4, Calibration::P1,
                             Calibration::P2, Calibration::S1, Calibration::S2};

// What the solver callbacks need, reached through the problem's user pointer. params maps position
// i of the solver's vector to a Calibration parameter index. samples is borrowed and must outlive
// the solver run.
struct FitContext {
    int type = 1;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<int> params;
    const std::vector<CalibrationSample>* samples = nullptr;
};

// Builds a new calibration for each evaluation, so trial steps never alter the caller's object.
// Parameters not listed in params keep the values the constructor gives them.
Calibration trialCalibration(const FitContext& ctx, const double* x) {
    Calibration c(ctx.type, ctx.width, ctx.height);
    for (std::size_t i = 0; i < ctx.params.size(); ++i) c.setParam(ctx.params[i], x[i]);
    return c;
}

int fitResiduals(const lm_problem* problem, const double* x, double* values) {
    const FitContext& ctx = *static_cast<const FitContext*>(problem->user);
    const Calibration c = trialCalibration(ctx, x);
    const std::vector<CalibrationSample>& samples = *ctx.samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const CalibrationSample& s = samples[i];
        vector2<double> e;
        // A sample that cannot be evaluated gets zero residuals, so it adds nothing to the sum
        // being minimised. The array keeps its fixed size: sample 3 fills entries 6 and 7.
        if (!c.error({s.X, s.Y, s.Z}, {s.u, s.v}, e)) e = {0.0, 0.0};
        values[2 * i] = e.x;
        values[2 * i + 1] = e.y;
    }
    return 0;
}

int fitJacobian(const lm_problem* problem, const double* x, double* J, int /*byResidual*/) {
    const FitContext& ctx = *static_cast<const FitContext*>(problem->user);
    const Calibration c = trialCalibration(ctx, x);
    const std::vector<CalibrationSample>& samples = *ctx.samples;
    const std::size_t n = ctx.params.size();
    std::vector<vector2<double>> dp(c.parameterDerivativeCount());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const CalibrationSample& s = samples[i];
        // Row-major layout with two rows of n entries per sample: with n = 4, sample 3 has its u
        // row at 24 and its v row at 28. This must agree with jacobian_by_residual = 1 and with
        // the order in fitResiduals.
        double* rowU = J + (2 * i) * n;
        double* rowV = rowU + n;
        vector2<double> px;
        double Jpt[6];
        if (!c.projectWithDerivatives({s.X, s.Y, s.Z}, px, Jpt, dp.data())) {
            // Zero rows keep a sample that does not project from influencing the step.
            std::fill(rowU, rowU + 2 * n, 0.0);
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            // dp is indexed by Calibration parameter, not by solver position, hence the lookup
            // through params.
            rowU[k] = dp[ctx.params[k]].x;
            rowV[k] = dp[ctx.params[k]].y;
        }
    }
    return 0;
}

// Normalised coordinates of a sample for the linear start.
vector2<double> linearStartCoordinates(int type, const CalibrationSample& s) {
    double a;
    // These types are linear in the angle from the axis, or in twice the sine of half of it, not
    // in its tangent. For X = 1, Y = 0, Z = 1 the result is 0.785 for types 2 and 3, 0.765 for
    // type 10 and 1 for the rest.
    if (type == 2 || type == 3 || type == 10) {
        const double r = std::sqrt(s.X * s.X + s.Y * s.Y);
        // On the axis X and Y are both zero, so any finite factor gives (0, 0); this avoids 0 / 0.
        if (r == 0.0) {
            a = 1.0;
        } else {
            const double theta = std::atan2(r, s.Z);
            a = type == 10 ? 2.0 * std::sin(theta / 2.0) / r : theta / r;
        }
    } else {
        a = 1.0 / s.Z;
    }
    return {a * s.X, a * s.Y};
}

}  // namespace

bool Calibration::initialize(Calibration& calibration, const std::vector<CalibrationSample>& samples,
                             Covariance& covariance, int mask) {
    Calibration& c = calibration;
    if (samples.empty()) {
        // No data for the line fits: nothing sound can be fitted, so the calibration is left as it is.
        std::cout << "Calibration initialization failed" << std::endl;
        return false;
    }
    const double W2 = static_cast<double>(c.width) / 2.0;
    const double H2 = static_cast<double>(c.height) / 2.0;

    // Linear start from the two line fits u = Au xn + Bu and v = Av yn + Bv.
    std::vector<vector2<double>> uLine, vLine;
    uLine.reserve(samples.size());
    vLine.reserve(samples.size());
    for (const CalibrationSample& s : samples) {
        const vector2<double> n = linearStartCoordinates(c.type, s);
        uLine.push_back({n.x, s.u});
        vLine.push_back({n.y, s.v});
    }
    double Au = 0.0, Bu = 0.0, Av = 0.0, Bv = 0.0;
    lineFit(uLine, Au, Bu);
    lineFit(vLine, Av, Bv);
    // f is the slope in v and b1 the extra slope in u: Au = 3005 and Av = 3000 give f = 3000 and
    // b1 = 5. The principal point is stored relative to the image centre, so Bu = 2010 with a
    // width of 4000 gives cx = 10.
    c.f = Av;
    c.b1 = Au - Av;
    c.cx = Bu - W2;
    c.cy = Bv - H2;
    if (!(mask & (1 << B1))) c.b1 = 0.0;
    if (!(mask & (1 << Cx))) c.cx = 0.0;
    if (!(mask & (1 << Cy))) c.cy = 0.0;
    c.k1 = c.k2 = c.k3 = c.k4 = 0.0;
    c.p1 = c.p2 = c.p3 = c.p4 = 0.0;
    c.s1 = c.s2 = c.s3 = c.s4 = 0.0;
    c.radiusLimit = 1e9;

    FitContext ctx;
    ctx.type = c.type;
    ctx.width = c.width;
    ctx.height = c.height;
    ctx.samples = &samples;
    // Fixes the order of the unknowns, which the covariance also uses. Mask bits outside kFittable
    // have no effect.
    for (int p : kFittable)
        if (mask & (1 << p)) ctx.params.push_back(p);
    std::vector<double> x;
    for (int p : ctx.params) x.push_back(c.param(p));

    lm_problem problem;
    problem.n = ctx.params.size();
    problem.m = 2 * samples.size();
    problem.jacobian_by_residual = 1;
    // The solver works in place on this buffer, so x must not be resized while problem is in use.
    problem.x = x.data();
    problem.target = nullptr;
    problem.residuals = fitResiduals;
    problem.jacobian = fitJacobian;
    problem.user = &ctx;
    problem.verbosity = 1;
    problem.tolerance = 0.0;
    problem.max_iterations = 30;
    if (lm_opt(&problem) != 0) {
        // Unlike the empty-sample case, the calibration has already been given the linear start by
        // now and keeps it; the covariance is not touched.
        std::cout << "Calibration initialization failed" << std::endl;
        return false;
    }

    const std::size_t n = ctx.params.size();
    covariance.params.assign(ctx.params.begin(), ctx.params.end());
    covariance.matrix.assign(n * n, 0.0);
    if (n > 0) lm_covariance(&problem, covariance.matrix.data());

    for (std::size_t i = 0; i < n; ++i) {
        const double sigma = std::sqrt(covariance.matrix[i * n + i]);
        // Sets insignificant values to exact zero: with sigma = 0.5 the threshold is 0.0005, so
        // 0.0003 is cleared and 0.02 stays. If sigma is NaN, the argument order of std::max leaves
        // 1e-10 as the threshold. The covariance is not adjusted.
        if (std::max(1e-10, 0.001 * sigma) > std::fabs(x[i])) x[i] = 0.0;
    }
    for (std::size_t i = 0; i < n; ++i) c.setParam(ctx.params[i], x[i]);

    double sum = 0.0, largest = 0.0;
    std::size_t count = 0;
    for (const CalibrationSample& s : samples) {
        vector2<double> e;
        if (!c.error({s.X, s.Y, s.Z}, {s.u, s.v}, e)) continue;
        const double e2 = e.squaredNorm();
        sum += e2;
        largest = std::max(largest, e2);
        ++count;
    }
    // The reported mean is a root mean square over the samples that could be evaluated: squared
    // errors 1 and 9 give 2.24, with a maximum of 3. These figures are only printed and do not
    // affect the return value.
    const double mean = count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    const double maxError = count ? std::sqrt(largest) : 0.0;
    std::cout << "Calibration initialized, mean error = " << mean << " pix, max error = " << maxError << " pix"
              << std::endl;
    return true;
}
