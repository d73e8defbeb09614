/*
 * Drives a Levenberg-Marquardt solver that fits global parameters shared by all points together
 * with a small parameter block for each point. A SparseLmProblem carries the counts, raw pointers
 * into vectors owned by the test, and a model callback that predicts the observations. The solver
 * updates the parameter arrays in place, so the tests judge it by re-evaluating the model on those
 * arrays or comparing them with saved copies. The return value is 0 on success, 1 for a bad
 * stride, 2 when the trials end on a singular system, or the model's own nonzero code.
 */
#include "geom/sparse_lm.h"

#include "geom/dense_solvers.h"
#include "geom/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// Two views: the first camera is [I | 0], the second [R(omega) | t] with six global parameters; each point
// has three coordinates and four observations (x1, y1, x2, y2).
int twoViewModel(const geom::SparseLmProblem* p, const double* g, const double* pts, double* out) {
    double R[9];
    rotationVectorToMatrix(g, R);
    for (uint64_t i = 0; i < p->pointCount; ++i) {
        // Parameter blocks lie pointStride doubles apart, while predictions are packed four per
        // point whatever the stride.
        const double* X = pts + i * p->pointStride;
        double* o = out + 4 * i;
        o[0] = X[0] / X[2];
        o[1] = X[1] / X[2];
        // g[0..2] is the rotation vector and g[3..5] the translation. The depths are divided by
        // without a check; makeTwoView keeps the first one between 5 and 7.
        const double q0 = R[0] * X[0] + R[1] * X[1] + R[2] * X[2] + g[3];
        const double q1 = R[3] * X[0] + R[4] * X[1] + R[5] * X[2] + g[4];
        const double q2 = R[6] * X[0] + R[7] * X[1] + R[8] * X[2] + g[5];
        o[2] = q0 / q2;
        o[3] = q1 / q2;
    }
    // Zero tells the solver to go on; a nonzero value ends the solve and becomes its result.
    return 0;
}

// global and points hold the perturbed start and are overwritten by the solver. observations come
// from the exact parameters, so a solution with zero error exists.
struct TwoViewData {
    std::vector<double> global;
    std::vector<double> points;
    std::vector<double> observations;
    std::vector<double> truthPoints;
};

TwoViewData makeTwoView(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    TwoViewData data;
    const std::vector<double> truth = {0.05, -0.1, 0.02, -1.0, 0.1, 0.05};
    data.truthPoints.resize(3 * count);
    for (int i = 0; i < count; ++i) {
        data.truthPoints[3 * i] = 2 * d(rng);
        data.truthPoints[3 * i + 1] = 2 * d(rng);
        data.truthPoints[3 * i + 2] = 6 + d(rng);
    }
    data.observations.resize(4 * count);
    // The model reads just these two fields, so the rest of the problem can stay at its defaults.
    geom::SparseLmProblem p;
    p.pointCount = count;
    p.pointStride = 3;
    twoViewModel(&p, truth.data(), data.truthPoints.data(), data.observations.data());
    data.global = truth;
    // Noise is added after the observations were computed: up to 0.02 on each global parameter and
    // 0.05 on each coordinate.
    for (double& v : data.global) v += 0.02 * d(rng);
    data.points = data.truthPoints;
    for (double& v : data.points) v += 0.05 * d(rng);
    return data;
}

// The problem borrows pointers into data, which must outlive it and must not have its vectors
// resized. No jacobian is set, so the solver differentiates the model numerically.
geom::SparseLmProblem twoViewProblem(TwoViewData& data) {
    geom::SparseLmProblem p;
    p.globalCount = 6;
    p.pointParamCount = 3;
    p.pointStride = 3;
    p.residualsPerPoint = 4;
    p.pointCount = data.points.size() / 3;
    p.globalParams = data.global.data();
    p.pointParams = data.points.data();
    p.observations = data.observations.data();
    p.model = twoViewModel;
    p.tolerance = 1e-12;
    p.maxIterations = 50;
    return p;
}

// Evaluates the model afresh on the current arrays, which makes the measure independent of what
// the solver reports. Scaling all points and the translation together leaves both views unchanged,
// so the error is comparable with the truth but the parameters are not.
double squaredError(TwoViewData& data) {
    geom::SparseLmProblem p = twoViewProblem(data);
    std::vector<double> pred(data.observations.size());
    twoViewModel(&p, data.global.data(), data.points.data(), pred.data());
    double e = 0.0;
    for (std::size_t i = 0; i < pred.size(); ++i) e += (pred[i] - data.observations[i]) * (pred[i] - data.observations[i]);
    return e;
}

TEST(SparseLm, LowersTheReprojectionErrorOfTwoViews) {
    TwoViewData data = makeTwoView(20, 1);
    const double before = squaredError(data);
    geom::SparseLmProblem p = twoViewProblem(data);
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
    const double after = squaredError(data);
    // Makes sure the start is really off; otherwise the check below could pass without any
    // progress.
    EXPECT_GT(before, 1e-4);
    EXPECT_LT(after, 1e-20);
}

TEST(SparseLm, TracesAtVerbosityOneAndTwo) {
    {
        TwoViewData data = makeTwoView(10, 2);
        geom::SparseLmProblem p = twoViewProblem(data);
        p.verbosity = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // Each trial leaves one character from the set x, ! and -, followed by the error before
        // and after.
        EXPECT_TRUE(std::regex_match(out, std::regex("LM sparse: [x!-]+ [0-9.e-]+ -> [0-9.e-]+\n"))) << out;
    }
    {
        TwoViewData data = makeTwoView(10, 2);
        geom::SparseLmProblem p = twoViewProblem(data);
        p.verbosity = 2;
        p.maxIterations = 3;
        testing::internal::CaptureStdout();
        EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // regex_match must consume the whole output, so exactly three trial lines are accepted for
        // maxIterations = 3. Here the summary line carries no trial characters, since each trial
        // has its own line.
        const std::regex lines(
            "LM start, error [0-9.e-]+ per point\n"
            "(LM update, error [0-9.e-]+ per point [0-9.e-]+ change\n|LM skip\n|LM singlular\n){3}"
            "LM end, error [0-9.e-]+ per point\n"
            "LM sparse: [0-9.e-]+ -> [0-9.e-]+\n");
        EXPECT_TRUE(std::regex_match(out, lines)) << out;
    }
    {
        TwoViewData data = makeTwoView(10, 2);
        geom::SparseLmProblem p = twoViewProblem(data);
        testing::internal::CaptureStdout();
        geom::sparseLevenbergMarquardt(p);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(SparseLm, ForwardDifferencesAndCallerWorkspace) {
    TwoViewData data = makeTwoView(12, 3);
    geom::SparseLmProblem p = twoViewProblem(data);
    const uint64_t bytes = geom::sparseLmWorkspaceBytes(p);
    // M + 4nA + 2(nA^2 + m nB^2) + M(2M + 3) + m(nE(nA + nB + 1) + 2 nB (nA + 1) + stride) + m + 2 m nE
    const uint64_t m = 12;
    // With M = nA = 6, nB = 3, nE = 4 and stride 3 the sum is 6 + 24 + 288 + 90 + 1020 + 12 + 96 =
    // 1536 doubles, or 12288 bytes.
    EXPECT_EQ(bytes, 8 * (6 + 24 + 2 * (36 + m * 9) + 6 * 15 + m * (4 * 10 + 2 * 3 * 7 + 3) + m + 8 * m));
    // The fill also covers the workspace itself, so a solver that counted on zeroed memory would
    // go wrong. The 16 extra doubles are a guard that detects writes past the reported size.
    std::vector<double> work(bytes / 8 + 16, -777.0);
    p.workspace = work.data();
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
    EXPECT_LT(squaredError(data), 1e-18);
    for (std::size_t i = bytes / 8; i < work.size(); ++i) EXPECT_EQ(work[i], -777.0);
}

// A point whose Jacobian block is zero makes its 3x3 block singular in every trial.
int flatPointModel(const geom::SparseLmProblem* p, const double* g, const double* pts, double* out) {
    for (uint64_t i = 0; i < p->pointCount; ++i) {
        out[2 * i] = g[0] + (i == 0 ? 0.0 : pts[3 * i]);
        out[2 * i + 1] = g[0] * 2.0 + (i == 0 ? 0.0 : pts[3 * i + 1] + pts[3 * i + 2]);
    }
    return 0;
}

TEST(SparseLm, SingularPointBlockEndsWithStatusTwoAndUnchangedParameters) {
    // The start predicts (1, 2) and (5, 13) against (0, 0) and (5, 7). The error is not zero, so
    // unchanged parameters mean that no step was taken, not that none was needed.
    std::vector<double> g = {1.0}, pts = {1, 2, 3, 4, 5, 6}, obs = {0, 0, 5, 7};
    geom::SparseLmProblem p;
    p.globalCount = 1;
    p.pointParamCount = 3;
    p.pointStride = 3;
    p.residualsPerPoint = 2;
    p.pointCount = 2;
    p.globalParams = g.data();
    p.pointParams = pts.data();
    p.observations = obs.data();
    p.model = flatPointModel;
    p.maxIterations = 4;
    p.verbosity = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 2);
    // The prefix "LM sparse: " has 11 characters, and the four trials allowed add one '!' each,
    // giving 15.
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 15), "LM sparse: !!!!");
    EXPECT_EQ(g[0], 1.0);
    EXPECT_EQ(pts, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// The count persists between solves, so it has to be reset before each use.
int failingCalls = 0;
int failOnThirdCall(const geom::SparseLmProblem* p, const double* g, const double* pts, double* out) {
    if (++failingCalls == 3) return 42;
    return twoViewModel(p, g, pts, out);
}

TEST(SparseLm, FailingModelDuringDifferencesLeavesTheParametersIntact) {
    TwoViewData data = makeTwoView(5, 4);
    const std::vector<double> g0 = data.global, p0 = data.points;
    geom::SparseLmProblem p = twoViewProblem(data);
    p.model = failOnThirdCall;  // start, base prediction, then the first perturbed global parameter
    failingCalls = 0;
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 42);
    // Exact comparison: even a tiny difference step left behind in the arrays would show.
    EXPECT_EQ(data.global, g0);
    EXPECT_EQ(data.points, p0);
}

TEST(SparseLm, BudgetOfZeroRunsOneTrialAndEqualErrorIsRejected) {
    TwoViewData data = makeTwoView(6, 5);
    // These repeat the exact values inside makeTwoView and must change with them. The predictions
    // then equal the observations bit for bit and the error starts at 0.
    data.global = {0.05, -0.1, 0.02, -1.0, 0.1, 0.05};
    data.points = data.truthPoints;  // already exact: no step can lower the error strictly
    geom::SparseLmProblem p = twoViewProblem(data);
    p.maxIterations = 0;
    p.verbosity = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // A single skipped trial directly before the end line shows that a budget of 0 still tries one
    // step.
    EXPECT_NE(out.find("LM skip\nLM end"), std::string::npos) << out;
}

// Global (a, b, c), one parameter s per point, two residuals: a + b s + c s^2 and s + 0.1 a s.
int curveModel(const geom::SparseLmProblem* p, const double* g, const double* pts, double* out) {
    for (uint64_t i = 0; i < p->pointCount; ++i) {
        // Indexing by i alone assumes a stride of 1, as the test sets.
        const double s = pts[i];
        out[2 * i] = g[0] + g[1] * s + g[2] * s * s;
        out[2 * i + 1] = s + 0.1 * g[0] * s;
    }
    return 0;
}

int curveJacobian(const geom::SparseLmProblem* p, const double* g, const double* pts, double* J) {
    for (uint64_t i = 0; i < p->pointCount; ++i) {
        const double s = pts[i];
        double* b = J + i * 8;  // 2 rows, 4 columns, column-major
        b[0] = 1.0;
        b[1] = 0.1 * s;
        b[2] = s;
        b[3] = 0.0;
        b[4] = s * s;
        b[5] = 0.0;
        // Derivatives by s. For g = (0.5, 1, -0.3) and s = -2 they are 1 + 1.2 = 2.2 and 1.05.
        b[6] = g[1] + 2 * g[2] * s;
        b[7] = 1.0 + 0.1 * g[0];
    }
    return 0;
}

TEST(SparseLm, CovarianceIsTheGlobalBlockOfTheInverseNormalMatrix) {
    std::vector<double> g = {0.5, 1.0, -0.3}, s = {-2, -1, 0.5, 1, 2.5}, obs(10);
    geom::SparseLmProblem p;
    p.globalCount = 3;
    p.pointParamCount = 1;
    p.pointStride = 1;
    p.residualsPerPoint = 2;
    p.pointCount = 5;
    p.globalParams = g.data();
    p.pointParams = s.data();
    curveModel(&p, g.data(), s.data(), obs.data());
    // Ten residuals face eight unknowns, so these offsets leave an error that the fit cannot fully
    // absorb.
    for (std::size_t i = 0; i < obs.size(); ++i) obs[i] += (i % 3 == 0 ? 0.01 : -0.02);
    p.observations = obs.data();
    p.model = curveModel;
    p.jacobian = curveJacobian;
    p.maxIterations = 30;
    p.tolerance = 1e-14;
    std::vector<double> cov(9, 0.0);
    p.globalCovariance = cov.data();
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);

    // Full normal matrix at the solution, inverted densely.
    std::vector<double> J(10 * 8, 0.0), blocks(5 * 8);
    // g and s now hold the solution, so the Jacobian is taken where the covariance applies.
    curveJacobian(&p, g.data(), s.data(), blocks.data());
    for (int i = 0; i < 5; ++i)
        for (int r = 0; r < 2; ++r) {
            // Columns 0 to 2 are the globals and column 3 + i belongs to point i. For point 2, row
            // 1, blocks[23] lands in row 5, column 5.
            for (int c = 0; c < 3; ++c) J[(2 * i + r) * 8 + c] = blocks[i * 8 + c * 2 + r];
            J[(2 * i + r) * 8 + 3 + i] = blocks[i * 8 + 6 + r];
        }
    std::vector<double> JtJ(64, 0.0);
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b)
            for (int k = 0; k < 10; ++k) JtJ[a * 8 + b] += J[k * 8 + a] * J[k * 8 + b];
    // Solving against unit vector col gives that column of the inverse; its first three entries
    // belong to the global block. The comparison is with the plain inverse, without a factor for
    // the residual variance.
    for (int col = 0; col < 3; ++col) {
        // A and e are rebuilt for each column because solveGauss receives writable pointers.
        std::vector<double> A = JtJ, e(8, 0.0), x(8);
        e[col] = 1.0;
        solveGauss(A.data(), e.data(), x.data(), 8);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(cov[r * 3 + col], x[r], 1e-9 * std::fabs(x[r]) + 1e-12);
    }

    // The reserved outputs alone trigger the computation without writing anywhere.
    int marker = 5;
    p.globalCovariance = nullptr;
    p.reservedOutput1 = &marker;
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
    EXPECT_EQ(marker, 5);
}

TEST(SparseLm, ZeroGlobalParametersChangeNothing) {
    // The best s would be 1.4, since (s - 3) + 2(2s - 2) = 0, so keeping 1.0 shows that no fitting
    // happens without global parameters.
    std::vector<double> s = {1.0}, obs = {3.0, 2.0};
    geom::SparseLmProblem p;
    p.globalCount = 0;
    p.pointParamCount = 1;
    p.pointStride = 1;
    p.residualsPerPoint = 2;
    p.pointCount = 1;
    p.pointParams = s.data();
    p.observations = obs.data();
    p.model = [](const geom::SparseLmProblem*, const double*, const double* pts, double* out) {
        out[0] = pts[0];
        out[1] = 2 * pts[0];
        return 0;
    };
    p.maxIterations = 3;
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 0);
    EXPECT_EQ(s[0], 1.0);

    // globalCount is still 0, so the stride error takes precedence over the quiet success above.
    p.pointStride = 0;  // below the parameter count
    EXPECT_EQ(geom::sparseLevenbergMarquardt(p), 1);
}

}  // namespace
