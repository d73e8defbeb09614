/*
 * Fits a two-parameter exponential to six samples with lm_opt and checks the fitted values, the
 * printed text, the returned status and the covariance. The tests start from expProblem, which
 * stores raw pointers to the caller's x and target, so both must outlive the solver call. The
 * solver writes its answer back through x, which is why the tests inspect their own array
 * afterwards.
 */
#include "geom/lm_opt.h"

#include "geom/dense_solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace {

// y = a * exp(b * t) at fixed sample times.
const double kTimes[6] = {0, 0.5, 1, 1.5, 2, 2.5};

int expModel(const lm_problem*, const double* x, double* f) {
    for (int i = 0; i < 6; ++i) f[i] = x[0] * std::exp(x[1] * kTimes[i]);
    return 0;
}

// Writes the same derivatives in one of two layouts: one pair per residual, or six values for the
// first parameter followed by six for the second. For i = 2 the second derivative lands in J[5] or
// in J[8].
int expJacobian(const lm_problem*, const double* x, double* J, int byResidual) {
    for (int i = 0; i < 6; ++i) {
        const double da = std::exp(x[1] * kTimes[i]);
        const double db = x[0] * kTimes[i] * da;
        if (byResidual) {
            J[2 * i] = da;
            J[2 * i + 1] = db;
        } else {
            J[i] = da;
            J[6 + i] = db;
        }
    }
    return 0;
}

std::vector<double> target() {
    std::vector<double> t(6);
    for (int i = 0; i < 6; ++i) t[i] = 2.0 * std::exp(-0.7 * kTimes[i]);
    return t;
}

lm_problem expProblem(double* x, const std::vector<double>& t) {
    // Fields not assigned below keep their defaults. The tests count on jacobian being unset until
    // they set it.
    lm_problem p;
    p.n = 2;
    p.m = 6;
    p.x = x;
    p.target = t.data();
    p.residuals = expModel;
    p.tolerance = 1e-12;
    p.max_iterations = 100;
    return p;
}

TEST(LmOpt, FitsWithEveryJacobianSource) {
    const std::vector<double> t = target();
    // Mode 0 supplies no Jacobian, mode 1 supplies it grouped by parameter and mode 2 grouped by
    // residual.
    for (int mode = 0; mode < 3; ++mode) {
        double x[2] = {1.0, 0.0};
        lm_problem p = expProblem(x, t);
        if (mode > 0) {
            p.jacobian = expJacobian;
            p.jacobian_by_residual = mode == 2;
        }
        EXPECT_EQ(lm_opt(&p), 0);
        EXPECT_NEAR(x[0], 2.0, 1e-7) << mode;
        EXPECT_NEAR(x[1], -0.7, 1e-7) << mode;
    }
}

TEST(LmOpt, ZeroResidualStartRejectsEveryStep) {
    const std::vector<double> t = target();
    double x[2] = {2.0, -0.7};
    lm_problem p = expProblem(x, t);
    // The exact start: no step is strictly better, so every trial is rejected.
    std::vector<double> exact(6);
    // The target comes from the same callback the solver evaluates, so the residuals at the start
    // cancel to exactly zero.
    expModel(&p, x, exact.data());
    p.target = exact.data();
    p.max_iterations = 4;
    p.verbosity = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lm_opt(&p), 0);
    // The four dashes match max_iterations = 4, one for each rejected trial, and the error stays
    // 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lm optimize: ---- 0 -> 0\n");
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(x[1], -0.7);
}

TEST(LmOpt, NullTargetEqualsZeroTargetAndVerboseLines) {
    const std::vector<double> zeros(6, 0.0);
    double a[2] = {1.0, 0.5}, b[2] = {1.0, 0.5};
    lm_problem pa = expProblem(a, zeros);
    lm_problem pb = expProblem(b, zeros);
    // The results are compared for exact equality, so a null target must follow the same
    // arithmetic as a target of zeros.
    pb.target = nullptr;
    pa.max_iterations = pb.max_iterations = 5;
    pa.verbosity = 2;
    testing::internal::CaptureStdout();
    lm_opt(&pa);
    const std::string out = testing::internal::GetCapturedStdout();
    lm_opt(&pb);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_TRUE(std::regex_match(out, std::regex("LM start, error [0-9.e+-]+ per point\n"
                                                 "(LM (update, error [0-9.e+-]+ per point [0-9.e+-]+ change|"
                                                 "skip, error [0-9.e+-]+ per point)\n){1,5}")))
        << out;
}

// Counts calls across the whole program run, so a test must zero it before solving. The third call
// after that returns 9.
int failing = 0;
int failSecondCall(const lm_problem* p, const double* x, double* f) {
    if (++failing == 3) return 9;
    return expModel(p, x, f);
}

TEST(LmOpt, CallbackFailureReturnsItsStatusWithTheCallersValues) {
    const std::vector<double> t = target();
    double x[2] = {1.0, 0.25};
    lm_problem p = expProblem(x, t);
    p.residuals = failSecondCall;  // start, base, then the first probe fails
    failing = 0;
    EXPECT_EQ(lm_opt(&p), 9);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 0.25);
}

TEST(LmOpt, WorkspaceSizeAndCovariance) {
    const std::vector<double> t = target();
    double x[2] = {2.0, -0.7};
    lm_problem p = expProblem(x, t);
    // With n = 2 and m = 6 this is 8 * 32 + 96 = 352. Supplying a Jacobian removes the last term
    // and leaves 256.
    EXPECT_EQ(lm_workspace_size(&p), 8u * (2 * 7 + 6 * 3) + 16u * 6);
    p.jacobian = expJacobian;
    EXPECT_EQ(lm_workspace_size(&p), 8u * (2 * 7 + 6 * 3));

    double cov[4];
    ASSERT_EQ(lm_covariance(&p, cov), 0);
    double J[12];
    expJacobian(&p, x, J, 1);
    // The expected covariance is the plain inverse of J^T J, written out as adjugate over
    // determinant. No residual variance enters: at this exact fit such a factor would shrink it to
    // almost nothing.
    double JtJ[4] = {0, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) JtJ[2 * a + b] += J[2 * i + a] * J[2 * i + b];
    const double det = JtJ[0] * JtJ[3] - JtJ[1] * JtJ[2];
    EXPECT_NEAR(cov[0], JtJ[3] / det, 1e-10 * std::fabs(JtJ[3] / det));
    EXPECT_NEAR(cov[1], -JtJ[1] / det, 1e-10 * std::fabs(JtJ[1] / det));
    EXPECT_NEAR(cov[3], JtJ[0] / det, 1e-10 * std::fabs(JtJ[0] / det));

    p.jacobian = nullptr;
    EXPECT_EQ(lm_covariance(&p, cov), 1);
}

}  // namespace
