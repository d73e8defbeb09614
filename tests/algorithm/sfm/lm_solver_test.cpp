/*
 * Runs LMSolver on synthetic bundle adjustment problems and compares its results with independent
 * numpy and scipy computations. A Bundle is generated, perturbed and wrapped in a BundleProblem,
 * which the solver works on. For the comparison, serialise flattens the bundle into a list of
 * doubles, and the script in kModel unpacks it and defines the same residuals, so the two must
 * agree on the layout. Other tests cover the effect of the thread count, the log format,
 * unconstrained parameters and the detection of wrong derivatives.
 */
#include "algorithm/sfm/lm_solver.h"
#include "algorithm/sfm/synthetic_bundle.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <regex>
#include <string>

namespace {

using synthetic::Bundle;
using synthetic::BundleProblem;

// Eight cameras around 150 points, every point seen by every camera, unit pixel noise; camera 0 is the gauge
// (with a second fixed camera the scale is fixed too, so that the normal matrix is regular).
Bundle testBundle(int fixedCameras = 1) {
    Bundle b = synthetic::makeBundle(8, 150, 8, 1.0, false, 7);
    for (int c = 0; c < fixedCameras; ++c) b.cameraFixed[c] = 1;
    synthetic::perturb(b, 0.01, 0.05, 0.05, 11);
    return b;
}

// The order is a contract with kModel: four header numbers, the fixed flags, six values per
// camera, three per point and four per observation. For testBundle with its 1200 observations that
// is 4 + 8 + 48 + 450 + 4800 = 5310 numbers. A change here needs the matching change to the
// offsets in the script.
std::vector<double> serialise(const Bundle& b) {
    std::vector<double> d{double(b.cameras.size()), double(b.points.size()), double(b.observations.size()), b.focal};
    for (size_t c = 0; c < b.cameras.size(); ++c) d.push_back(b.cameraFixed[c]);
    for (const auto& c : b.cameras)
        for (int i = 0; i < 6; ++i) d.push_back(c[i]);
    for (const auto& X : b.points) d.insert(d.end(), X.begin(), X.end());
    for (const auto& o : b.observations) d.insert(d.end(), {double(o.camera), double(o.point), o.u, o.v});
    return d;
}

// The same model in numpy: parameters of the free cameras, then the points.
const char* kModel = R"(
import numpy as np
from scipy.spatial.transform import Rotation
C, N, M, f0 = int(data[0]), int(data[1]), int(data[2]), data[3]
k = 4
fixed = np.array(data[k:k + C]) != 0; k += C
cams = np.array(data[k:k + 6 * C]).reshape(C, 6); k += 6 * C
pts = np.array(data[k:k + 3 * N]).reshape(N, 3); k += 3 * N
obs = np.array(data[k:k + 4 * M]).reshape(M, 4)
ci = obs[:, 0].astype(int); pi = obs[:, 1].astype(int); uv = obs[:, 2:4]
free = np.flatnonzero(~fixed)
slot = -np.ones(C, dtype=int); slot[free] = np.arange(len(free))
def unpack(x):
    c = cams.copy(); c[free] = x[:6 * len(free)].reshape(-1, 6)
    return c, x[6 * len(free):].reshape(N, 3)
def residuals(x):
    c, p = unpack(x)
    P = Rotation.from_rotvec(c[ci, :3]).apply(p[pi]) + c[ci, 3:6]
    return (f0 * P[:, :2] / P[:, 2:3] - uv).ravel()
x0 = np.concatenate([cams[free].ravel(), pts.ravel()])
)";

// With one fixed camera the overall scale stays free, so two solvers may end at different
// parameters with the same residuals. That is why the final costs are compared and not the cameras
// or points.
TEST(LMSolver, ReachesTheNoiseLevelAndTheCostOfAnIndependentSolver) {
    Bundle b = testBundle();
    // Taken before solve, so that scipy starts from the same perturbed values as the solver.
    const std::vector<double> start = serialise(b);
    BundleProblem problem(b);
    SFM::LMSolver solver(&problem);
    solver.setMaxIterations(100);
    solver.setConvergenceThreshold(1e-12);
    ASSERT_TRUE(solver.solve(nullptr));
    // The noise has a standard deviation of one pixel, so sigma0 should come out near 1. With 2400
    // residuals and 42 + 450 unknowns there are 1908 degrees of freedom, which gives a statistical
    // spread of about 1 / sqrt(2 * 1908) = 0.016, well inside the tolerance.
    EXPECT_NEAR(solver.sigma0(), 1.0, 0.05);
    // An empty step evaluates the cost at the current parameters. It is half the sum of squares,
    // the same convention as the cost that least_squares returns.
    const double ours = problem.cost(BlockVector());

    // The sparsity pattern marks, for each pair of residuals, the six columns of its camera, if
    // that camera is free, and the three of its point. Without it scipy would difference a dense
    // Jacobian of 2400 by 492.
    const std::string script = std::string(kModel) + R"(
from scipy.optimize import least_squares
from scipy.sparse import lil_matrix
A = lil_matrix((2 * M, len(x0)), dtype=int)
for i in range(M):
    if slot[ci[i]] >= 0:
        A[2 * i:2 * i + 2, 6 * slot[ci[i]]:6 * slot[ci[i]] + 6] = 1
    A[2 * i:2 * i + 2, 6 * len(free) + 3 * pi[i]:6 * len(free) + 3 * pi[i] + 3] = 1
r = least_squares(residuals, x0, jac_sparsity=A, method='trf', x_scale='jac', ftol=1e-15, xtol=1e-15, gtol=1e-15)
out.append(r.cost)
)";
    const std::vector<double> reference = testing_support::runPython(script, start);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_NEAR(ours, reference[0], 1e-6 * reference[0]);
}

// Two cameras are fixed because the script inverts the full normal matrix, which would be singular
// if the scale were free.
TEST(LMSolver, CovariancesAreTheScaledInverseOfTheNormalMatrix) {
    Bundle b = testBundle(2);
    BundleProblem problem(b);
    {
        SFM::LMSolver solver(&problem);
        solver.setMaxIterations(100);
        solver.setConvergenceThreshold(1e-12);
        ASSERT_TRUE(solver.solve(nullptr));
    }
    // The first solver has brought the problem to its minimum. This one makes no iterations, so
    // the covariances belong to exactly the parameters that are serialised below for the script.
    SFM::LMSolver solver(&problem);
    solver.setMaxIterations(0);
    // The pair is requested as {3, 2} but read below as (2, 3), so the order in the request must
    // not matter.
    solver.setCovariancePairs({{4, 4}, {3, 2}, {5, 5}});
    solver.setComputePointCovariance(true);
    ASSERT_TRUE(solver.solve(nullptr));

    // The Jacobian comes from central differences, independent of the analytic derivatives. The
    // inverse normal matrix is scaled by the squared residuals over the degrees of freedom, here
    // 2400 - (36 + 450) = 1914.
    const std::string script = std::string(kModel) + R"(
J = np.zeros((2 * M, len(x0)))
for j in range(len(x0)):
    h = 1e-6 * max(1.0, abs(x0[j]))
    a = x0.copy(); a[j] += h
    c = x0.copy(); c[j] -= h
    J[:, j] = (residuals(a) - residuals(c)) / (2 * h)
r = residuals(x0)
s2 = r @ r / (2 * M - len(x0))
Cov = np.linalg.inv(J.T @ J) * s2
nf = 6 * len(free)
def cam(i, j):
    return Cov[6 * slot[i]:6 * slot[i] + 6, 6 * slot[j]:6 * slot[j] + 6]
for blk in (cam(4, 4), cam(2, 3), cam(5, 5), Cov[nf:nf + 3, nf:nf + 3], Cov[nf + 3 * 77:nf + 3 * 78, nf + 3 * 77:nf + 3 * 78]):
    out.extend(blk.ravel())
)";
    const std::vector<double> reference = testing_support::runPython(script, serialise(b));
    // Three 6x6 camera blocks followed by two 3x3 point blocks, which gives the offsets 0, 36, 72,
    // 108 and 117 used below.
    ASSERT_EQ(reference.size(), 3u * 36u + 2u * 9u);
    auto compare = [&](const MatrixRef& block, size_t offset) {
        double scale = 0.0;
        // The tolerance follows the largest entry of the block, because the error of the numerical
        // derivatives would swamp a relative test on entries close to zero.
        for (uint64_t i = 0; i < block.rows * block.cols; ++i) scale = std::max(scale, std::fabs(reference[offset + i]));
        for (uint64_t i = 0; i < block.rows * block.cols; ++i)
            EXPECT_NEAR(block.data[i], reference[offset + i], 1e-4 * scale) << "entry " << i;
    };
    compare(solver.cameraCovariance(4, 4), 0);
    compare(solver.cameraCovariance(2, 3), 36);
    compare(solver.cameraCovariance(5, 5), 72);
    compare(solver.pointCovariance(0), 108);
    compare(solver.pointCovariance(77), 117);
    // A pair that was not requested, without point covariances, has no storage.
    SFM::LMSolver cameras(&problem);
    cameras.setCovariancePairs({{4, 4}});
    ASSERT_TRUE(cameras.solve(nullptr));
    EXPECT_THROW(cameras.cameraCovariance(2, 4), std::runtime_error);
}

TEST(LMSolver, ReducedSystemDoesNotDependOnTheThreadCount) {
    // Enough points that every thread count is used.
    Bundle b = synthetic::makeBundle(12, 6000, 5, 1.0, true, 21);
    b.cameraFixed[0] = 1;
    synthetic::perturb(b, 0.01, 0.05, 0.05, 2);
    BundleProblem problem(b);
    SFM::LMSolver solver(&problem);
    // Zero iterations leave the parameters alone, so each rebuild in the loop starts from the same
    // point and differs just in its thread count.
    solver.setMaxIterations(0);
    ASSERT_TRUE(solver.solve(nullptr));
    // The OpenMP setting outlives this test, so it is put back after the loop.
    const int saved = omp_get_max_threads();
    std::vector<std::vector<double>> results;
    for (int threads : {1, 4, 16}) {
        omp_set_num_threads(threads);
        solver.buildNormalEquations(true, 1.001);
        // Copied, because the next pass through the loop builds the system again in the same
        // solver.
        std::vector<double> values = solver.reducedMatrix().values;
        values.insert(values.end(), solver.rightHandSide().values.begin(), solver.rightHandSide().values.end());
        results.push_back(values);
    }
    omp_set_num_threads(saved);
    for (size_t t = 1; t < results.size(); ++t) {
        ASSERT_EQ(results[t].size(), results[0].size());
        // Splitting sums differently among threads changes their rounding, so bitwise equality is
        // not expected. The bound is absolute for small entries and relative for large ones: an
        // entry of 1000 may differ by about 1e-9.
        for (size_t i = 0; i < results[0].size(); ++i)
            EXPECT_NEAR(results[t][i], results[0][i], 1e-12 * (1.0 + std::fabs(results[0][i]))) << i;
    }
}

TEST(LMSolver, WritesItsLogLinesByVerbosity) {
    {
        Bundle b = testBundle();
        BundleProblem problem(b);
        SFM::LMSolver solver(&problem);
        solver.setVerbosity(1);
        solver.setMaxIterations(20);
        solver.setConvergenceThreshold(1e-10);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(solver.solve(nullptr));
        const std::string out = testing::internal::GetCapturedStdout();
        // regex_match has to cover the complete output, so at verbosity 1 this one line must be
        // everything that is printed. The searches further down accept other text around their
        // match.
        EXPECT_TRUE(std::regex_match(out, std::regex("adjusting: [x!]+-? [0-9.e+-]+ -> [0-9.e+-]+\n"))) << out;
    }
    {
        Bundle b = testBundle();
        BundleProblem problem(b);
        SFM::LMSolver solver(&problem);
        solver.setVerbosity(3);
        solver.setMaxIterations(3);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(solver.solve(nullptr));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::regex_search(out, std::regex("^LM start, variance factor [0-9.e+-]+\n"))) << out;
        // Expects at least one update taken with the full step, alpha=1.
        EXPECT_TRUE(std::regex_search(out, std::regex("LM update, f=[0-9.e+-]+, df=[0-9.e+-]+, da=[0-9.e+-]+, "
                                                      "db=[0-9.e+-]+, alpha=1, dot=[0-9.e+-]+, grad=[0-9.e+-]+\n")))
            << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("time: [0-9.e+-]+ sec \\(S: [0-9.e+-]+ dpa: [0-9.e+-]+ dpb: "
                                                      "[0-9.e+-]+ line: [0-9.e+-]+\\)\n")))
            << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("LM end, error [0-9.e+-]+ per point\nbundle_adjust: [0-9.e+-]+ "
                                                      "-> [0-9.e+-]+\n$")))
            << out;
    }
}

TEST(LMSolver, NoIterationsAndNoGroups) {
    Bundle b = testBundle();
    BundleProblem problem(b);
    SFM::LMSolver solver(&problem);
    solver.setVerbosity(2);
    solver.setMaxIterations(0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(solver.solve(nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    // The matches are iterators into out, which must therefore stay alive and unchanged while m is
    // read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("bundle_adjust: ([0-9.e+-]+) -> ([0-9.e+-]+)\n"))) << out;
    EXPECT_EQ(m[1].str(), m[2].str());
    const double f0 = problem.cost(BlockVector());
    // Two residuals per observation less the unknowns: 7 free cameras with 6 parameters each and 3
    // per point, so 2400 - 42 - 450 = 1908.
    const double dof = 2.0 * b.observations.size() - 7 * 6 - 3.0 * b.points.size();
    EXPECT_DOUBLE_EQ(solver.sigma0(), std::sqrt(2.0 * f0 / dof));

    Bundle empty;
    BundleProblem none(empty);
    SFM::LMSolver nothing(&none);
    nothing.setVerbosity(2);
    testing::internal::CaptureStdout();
    // With nothing to adjust, solve reports failure and stays silent even at verbosity 2.
    EXPECT_FALSE(nothing.solve(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A camera parameter that no observation touches is fixed with a unit diagonal and reported as unknown.
TEST(LMSolver, UnconstrainedParametersAreFixedAndNotGivenAVariance) {
    Bundle b = synthetic::makeBundle(5, 60, 4, 0.5, false, 3);
    b.cameraFixed[0] = b.cameraFixed[1] = 1;
    // Camera 3 sees nothing at all.
    std::vector<synthetic::Observation> kept;
    // These lists hold positions in b.observations. Dropping the observations of camera 3 shifts
    // the later ones, so the lists are rebuilt along with the kept observations.
    for (auto& list : b.pointObservations) list.clear();
    for (const auto& o : b.observations)
        if (o.camera != 3) {
            // The size before the push is the index the observation is about to get.
            b.pointObservations[o.point].push_back(static_cast<uint32_t>(kept.size()));
            kept.push_back(o);
        }
    b.observations = kept;
    BundleProblem problem(b);
    SFM::LMSolver solver(&problem);
    solver.setVerbosity(2);
    solver.setMaxIterations(5);
    solver.setCovariancePairs({{3, 3}, {2, 2}});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(solver.solve(nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Fixed 6 params with zero jacobian\n"), std::string::npos) << out;
    const MatrixRef unknown = solver.cameraCovariance(3, 3);
    // The variances of camera 3 must read as NaN, so that the unit diagonal that fixed its
    // parameters cannot pass for a real result; camera 2 still gets positive ones.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(unknown(i, i)));
    const MatrixRef known = solver.cameraCovariance(2, 2);
    for (int i = 0; i < 6; ++i) EXPECT_GT(known(i, i), 0.0);
}

TEST(LMSolver, JacobianCheckFindsAWrongSign) {
    // Evaluates the correct model first and then negates one derivative, which gives the check a
    // known error to find.
    class Flipped : public BundleProblem {
    public:
        using BundleProblem::BundleProblem;
        void evaluatePointResidual(uint64_t p, uint64_t r, double* cost, const VectorRef& residual,
                                   const MatrixRef& jacobian, const BlockVector& step) const override {
            BundleProblem::evaluatePointResidual(p, r, cost, residual, jacobian, step);
            // Rows are parameters and columns are residuals. Nine rows mean six for a free camera
            // plus three for the point, so row 7 is the point's y and column 0 is u. The data
            // pointer is tested first, since evaluation can be asked for without a Jacobian.
            if (jacobian.data && p == 2 && jacobian.rows == 9) {
                jacobian(7, 0) = -jacobian(7, 0);
            }
        }
    };
    Bundle b = synthetic::makeBundle(3, 4, 3, 0.5, false, 5);
    b.cameraFixed[0] = 1;
    Flipped problem(b);
    SFM::LMSolver solver(&problem);
    solver.setVerbosity(1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(solver.checkJacobians());
    const std::string out = testing::internal::GetCapturedStdout();
    // Point 2 is seen by the two free cameras; its y derivative (row 7) of u is flipped in both.
    const std::regex line("Jacobian error: point index = 2 residual index = [0-9]+ parameter group = 5 parameter index 1 "
                          "jac = (-?[0-9.e+-]+) der = (-?[0-9.e+-]+)\n");
    int count = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        ++count;
        // A negative product means that the analytic and the numerical derivative have opposite
        // signs, which is the error that was planted.
        EXPECT_LT(std::stod((*it)[1].str()) * std::stod((*it)[2].str()), 0.0);
    }
    EXPECT_EQ(count, 2) << out;
    // Counting all line ends shows that nothing else was reported, so the correct derivatives
    // raise no false alarm.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

    solver.setVerbosity(0);
    testing::internal::CaptureStdout();
    solver.checkJacobians();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
