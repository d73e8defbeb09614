/*
 * Runs the block optimizer on synthetic scenes and compares the outcome with the noise put into
 * the scene, with scipy and with numpy. The usual path is to make a block, disturb or fix some of
 * its parameters, optimize it in place and then read the block back. For the Python comparisons
 * the solved block is flattened into one vector of doubles, which the scripts decode purely by
 * position, so the C++ writer and both script readers have to change together. Copies taken just
 * before a run show which parameters the optimizer left alone.
 */
#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/lm_solver.h"
#include "algorithm/sfm/synthetic_block.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace {

using SFM::Block;
using SFM::BlockOptimizer;
using SFM::OptimizerOptions;

// Scipy's minimum is later matched to a relative 1e-6, so the run has to stop on this tight
// threshold and not on a loose one.
OptimizerOptions runOptions(int loss, double scale) {
    OptimizerOptions o;
    o.verbosity = 0;
    o.iterationLimit = 100;
    o.threshold = 1e-10;
    o.robustLoss = loss;
    o.robustScale = scale;
    return o;
}

// Builds a fresh problem from the block as it stands and evaluates it with an empty step, which
// means no displacement from the current parameters. The parameters have to be ordered after the
// problem is built and before the cost is asked for.
double blockCost(Block& b, const OptimizerOptions& o) {
    BlockOptimizer opt(b);
    EXPECT_TRUE(opt.buildProblem(o, true));
    opt.orderParameters();
    return opt.cost(BlockVector());
}

// Root mean square per image coordinate, not per projection. Projections whose residual cannot be
// computed are left out of both the sum and the count; with none left the result is 0/0, a NaN.
double reprojectionRms(const Block& b) {
    double sum = 0.0;
    uint64_t n = 0;
    for (const SFM::Point& p : b.points) {
        const auto [first, last] = b.trackProjections(p.trackIndex, 1);
        for (uint64_t k = first; k < last; ++k) {
            const SFM::Projection& pr = b.projections[k];
            const SFM::Image& im = b.images[pr.imageIndex];
            const SFM::Camera& c = b.cameras[im.cameraIndex];
            double r[3];
            if (!b.projectionResidual(p.position(), pr, false, im, c, b.sensors[im.sensorIndex], b.stations[c.stationIndex], r))
                continue;
            sum += r[0] * r[0] + r[1] * r[1];
            // Two coordinates per projection: misfits of 0.3 and 0.4 give sqrt(0.25 / 2) = 0.354,
            // not 0.5.
            n += 2;
        }
    }
    return std::sqrt(sum / double(n));
}

// Layout: 14 header values, then 12 per camera (rotation by rows, centre), 3 per point and 4 per
// observation. The header announces all projections while the observations are collected through
// the points, so a track without a point would leave the script too few values for its reshape.
// Only the calibration of sensor 0 is written.
std::vector<double> serialise(const Block& b, int loss, double scale) {
    const Calibration& c = b.sensors[0].calibration;
    std::vector<double> d{double(b.cameras.size()), double(b.points.size()), double(b.projections.size()), double(loss),
                          scale, double(c.width), double(c.height), c.f, c.cx, c.cy, c.k1, c.k2, c.p1, c.p2};
    for (const SFM::Camera& cam : b.cameras) {
        d.insert(d.end(), cam.rotation.m, cam.rotation.m + 9);
        const vector3<double>& C = b.stations[cam.stationIndex].position;
        d.insert(d.end(), {C.x, C.y, C.z});
    }
    for (const SFM::Point& p : b.points) d.insert(d.end(), {p.x, p.y, p.z});
    for (const SFM::Point& p : b.points) {
        const auto [first, last] = b.trackProjections(p.trackIndex, 2);
        for (uint64_t k = first; k < last; ++k) {
            const SFM::Projection& pr = b.projections[k];
            // The point index is the distance of p from the start of the array, which works only
            // because p is a reference into b.points and not a copy.
            d.insert(d.end(), {double(b.images[pr.imageIndex].cameraIndex), double(&p - b.points.data()), pr.x, pr.y});
        }
    }
    return d;
}

// One residual per observation, the norm of its pixel misfit, so that scipy's loss sees the same s.
const char* kScipyBlock = R"(
import os
os.environ['OPENBLAS_NUM_THREADS'] = '1'
import numpy as np
from scipy.optimize import least_squares
from scipy.spatial.transform import Rotation
C, N, M, loss, scale = int(data[0]), int(data[1]), int(data[2]), int(data[3]), data[4]
W, H = data[5], data[6]
calib0 = np.array(data[7:14])
k = 14
R0 = []; C0 = []
for i in range(C):
    R0.append(np.array(data[k:k + 9]).reshape(3, 3)); C0.append(np.array(data[k + 9:k + 12])); k += 12
R0 = np.array(R0); C0 = np.array(C0)
P0 = np.array(data[k:k + 3 * N]).reshape(N, 3); k += 3 * N
obs = np.array(data[k:k + 4 * M]).reshape(M, 4)
ci = obs[:, 0].astype(int); pi = obs[:, 1].astype(int); uv = obs[:, 2:4]
def residuals(x):
    f, cx, cy, k1, k2, p1, p2 = x[:7]
    v = x[7:7 + 3 * C].reshape(C, 3); c = x[7 + 3 * C:7 + 6 * C].reshape(C, 3); p = x[7 + 6 * C:].reshape(N, 3)
    R = np.einsum('cij,cjk->cik', R0, Rotation.from_rotvec(v).as_matrix())
    Q = np.einsum('oij,oj->oi', R[ci], p[pi] - c[ci])
    x_ = Q[:, 0] / Q[:, 2]; y_ = Q[:, 1] / Q[:, 2]
    r2 = x_ * x_ + y_ * y_
    rad = r2 * (k1 + r2 * k2)
    dx = x_ + x_ * rad + p1 * (3 * x_ * x_ + y_ * y_) + 2 * p2 * x_ * y_
    dy = y_ + y_ * rad + p2 * (x_ * x_ + 3 * y_ * y_) + 2 * p1 * x_ * y_
    e = np.stack([W / 2 + cx + f * dx - uv[:, 0], H / 2 + cy + f * dy - uv[:, 1]], 1)
    return np.sqrt((e * e).sum(1))
x0 = np.concatenate([calib0, np.zeros(3 * C), C0.ravel(), P0.ravel()])
name = {0: 'linear', 1: 'huber', 2: 'cauchy'}[loss]
z = residuals(x0) ** 2 / scale ** 2
rho = {0: z, 1: np.where(z <= 1, z, 2 * np.sqrt(z) - 1), 2: np.log1p(z)}[loss]
out.append(0.5 * scale ** 2 * rho.sum())
r = least_squares(residuals, x0, loss=name, f_scale=scale, method='trf', tr_solver='exact', x_scale='jac',
                  ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=60)
out.append(r.cost)
)";

TEST(BlockOptimizer, ReachesTheNoiseAndTheRobustCostsOfScipy) {
    {
        synthetic::TrueScene truth;
        Block b = synthetic::makeBlock({}, truth);
        synthetic::perturbBlock(b, 0.002, 0.05, 0.05, 3);
        BlockOptimizer opt(b);
        ASSERT_TRUE(opt.optimize(runOptions(0, 1.0), nullptr));
        // The RMS is not corrected for the number of fitted parameters, and the fit absorbs part
        // of the noise, hence the wider tolerance here.
        EXPECT_NEAR(reprojectionRms(b), 0.5, 0.1);
        EXPECT_NEAR(b.sigma0, 0.5, 0.05);
    }
    // The numbers select the loss in the optimizer and also the entry of the script's dictionary:
    // 1 is huber, 2 is cauchy.
    for (int loss : {1, 2}) {
        synthetic::BlockSettings settings;
        settings.outliers = 0.05;
        settings.points = 50;
        synthetic::TrueScene truth;
        Block b = synthetic::makeBlock(settings, truth);
        synthetic::perturbBlock(b, 0.001, 0.03, 0.03, 4);
        const double c = 1.5;
        BlockOptimizer opt(b);
        ASSERT_TRUE(opt.optimize(runOptions(loss, c), nullptr));
        // Both sides use 0.5 * c^2 * sum(rho(s^2 / c^2)). With c = 1.5 a misfit of 3 pixels has z
        // = 4: Huber gives rho = 2 * 2 - 1 = 3 and a cost of 3.375, Cauchy gives ln 5 = 1.609 and
        // a cost of 1.811.
        const double ours = blockCost(b, runOptions(loss, c));
        // scipy evaluates the same robust cost at our solution and cannot lower it further.
        const std::vector<double> ref = testing_support::runPython(kScipyBlock, serialise(b, loss, c));
        ASSERT_EQ(ref.size(), 2u);
        // The same formula at the same parameters, so only rounding may differ.
        EXPECT_NEAR(ours, ref[0], 1e-9 * ref[0]) << "loss " << loss;
        // Scipy starts from our solution with every camera free. Moving, turning or scaling the
        // whole scene does not change the cost, so the missing datum does not matter for this
        // comparison.
        EXPECT_NEAR(ours, ref[1], 1e-6 * ref[1]) << "loss " << loss;
    }
}

}  // namespace

namespace {

// Image measurements leave seven freedoms open: three of position, three of rotation and one of
// scale. The first station and camera take six, the distance to the last station the seventh.
TEST(BlockOptimizer, DatumKeepsTheFirstStationAndCameraAndTheScaleOfTheLast) {
    synthetic::TrueScene truth;
    Block b = synthetic::makeBlock({}, truth);
    synthetic::perturbBlock(b, 0.002, 0.05, 0.05, 8);
    const Block before = b;
    BlockOptimizer opt(b);
    ASSERT_TRUE(opt.optimize(runOptions(0, 1.0), nullptr));
    // Exact equality, because held parameters must not change even by rounding.
    EXPECT_EQ(b.stations[0].position, before.stations[0].position);
    EXPECT_EQ(b.cameras[0].rotation, before.cameras[0].rotation);
    const size_t last = b.stations.size() - 1;
    // Only the length of this base is held; the last station may still swing around the first, so
    // its coordinates are not compared.
    EXPECT_NEAR((b.stations[last].position - b.stations[0].position).norm(),
                (before.stations[last].position - before.stations[0].position).norm(), 1e-9);
    // Shows that the run did move something, without which the equalities above would prove
    // nothing.
    EXPECT_NE(b.stations[1].position, before.stations[1].position);
}

TEST(BlockOptimizer, ReferenceRunMovesOnlyTheGeoreference) {
    synthetic::TrueScene truth;
    Block b = synthetic::makeBlock({}, truth);
    SFM::Component& comp = b.components[0];
    comp.hasTranslation = comp.hasRotation = comp.hasScale = 1;
    comp.translation = {5, -3, 2};
    comp.scale = 1.1;
    // Camera references 2 m, 1.1 x and a small turn away from the current transform.
    matrix3x3<double> turn;
    const double omega[3] = {0.01, -0.02, 0.03};
    rotationVectorToMatrix(omega, turn.m);
    for (SFM::Camera& c : b.cameras) {
        c.hasLocationReference = 1;
        // The references are an exact similarity of the station positions, so the best transform
        // has no misfit left and can be compared with 1.2 and 7.0 to tight tolerances.
        c.locationReference = turn * b.stations[c.stationIndex].position * 1.2 + vector3<double>{7, -1, 4};
        c.locationWeights = {1, 1, 1};
        c.locationFrame = matrix3x3<double>::identity();
    }
    const Block before = b;
    BlockOptimizer opt(b);
    SFM::OptimizerOptions o = runOptions(0, 1.0);
    o.iterationLimit = 50;
    ASSERT_TRUE(opt.optimizeReference(o, nullptr));
    // The geometry inside the block must come back bit for bit; the component transform alone
    // takes up the difference to the references.
    for (size_t i = 0; i < b.cameras.size(); ++i) EXPECT_EQ(b.cameras[i].rotation, before.cameras[i].rotation);
    for (size_t i = 0; i < b.stations.size(); ++i) EXPECT_EQ(b.stations[i].position, before.stations[i].position);
    for (size_t i = 0; i < b.points.size(); ++i) EXPECT_EQ(b.points[i].position(), before.points[i].position());
    EXPECT_EQ(b.sensors[0].calibration, before.sensors[0].calibration);
    EXPECT_NEAR(b.components[0].scale, 1.2, 1e-9);
    EXPECT_NEAR(b.components[0].translation.x, 7.0, 1e-7);
}

TEST(BlockOptimizer, AdaptiveFittingAddsTheLowestRadialTermFirst) {
    synthetic::TrueScene truth;
    Block b = synthetic::makeBlock({}, truth);
    SFM::Sensor& s = b.sensors[0];
    s.calibration.k1 = s.calibration.k2 = 0.0;
    // Each image carries its own calibration beside that of the sensor, so the zeroed terms have
    // to be written to both.
    for (SFM::Image& im : b.images) im.calibration = s.calibration;
    s.adjustMask = 0x7;     // f, cx, cy
    s.allowedMask = 0xC7;   // and k1, k2 on trial
    SFM::OptimizerOptions o = runOptions(0, 1.0);
    o.adaptiveCalibration = 1;
    BlockOptimizer opt(b);
    ASSERT_TRUE(opt.optimize(o, nullptr));
    // 0x07 | 0x40 = 0x47: the bit for k1 has moved from the allowed mask to the adjusted one,
    // while 0x80 for k2 has not.
    EXPECT_EQ(b.sensors[0].adjustMask, 0x47u);  // k1 joins; k2 waits for the next run
    EXPECT_NE(b.sensors[0].calibration.k1, 0.0);
    EXPECT_EQ(b.sensors[0].calibration.k2, 0.0);
}

// With cameras, stations and calibration all fixed, the points do not influence each other, so
// each covariance is the inverse of the point's own 3x3 normal matrix times the variance factor.
// That factor is the squared residual sum over 2M - 3N degrees of freedom.
TEST(BlockOptimizer, PointCovariancesWithFixedCamerasMatchNumpy) {
    synthetic::TrueScene truth;
    synthetic::BlockSettings settings;
    settings.points = 30;
    Block b = synthetic::makeBlock(settings, truth);
    for (SFM::Camera& c : b.cameras) c.fixed = 1;
    for (SFM::Station& s : b.stations) s.fixed = 1;
    b.sensors[0].fixedMask = SFM::kStandardCalibrationMask;
    // Moves the points off their positions so that the optimizer has something to solve.
    for (SFM::Point& p : b.points) p.x += 0.01;
    SFM::OptimizerOptions o = runOptions(0, 1.0);
    o.pointCovariance = 1;
    BlockOptimizer opt(b);
    ASSERT_TRUE(opt.optimize(o, nullptr));
    ASSERT_EQ(b.pointCovariances.size(), b.points.size());
    // Taken after the run, so numpy differentiates at the solution. This script does not read the
    // loss and scale entries; they only keep the layout in place.
    const std::vector<double> data = serialise(b, 0, 1.0);
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
C, N, M = int(data[0]), int(data[1]), int(data[2])
W, H = data[5], data[6]
f, cx, cy, k1, k2, p1, p2 = data[7:14]
k = 14
R = []; Cs = []
for i in range(C):
    R.append(np.array(data[k:k + 9]).reshape(3, 3)); Cs.append(np.array(data[k + 9:k + 12])); k += 12
P = np.array(data[k:k + 3 * N]).reshape(N, 3); k += 3 * N
obs = np.array(data[k:k + 4 * M]).reshape(M, 4)
def project(c, X):
    q = R[c] @ (X - Cs[c]); x, y = q[0] / q[2], q[1] / q[2]; r2 = x * x + y * y; rad = r2 * (k1 + r2 * k2)
    dx = x + x * rad + p1 * (3 * x * x + y * y) + 2 * p2 * x * y
    dy = y + y * rad + p2 * (x * x + 3 * y * y) + 2 * p1 * x * y
    return np.array([W / 2 + cx + f * dx, H / 2 + cy + f * dy])
res = []; J = {p: [] for p in range(N)}
for c, p, u, v in obs:
    c, p = int(c), int(p)
    res.extend(project(c, P[p]) - [u, v])
    rows = np.zeros((2, 3))
    for j in range(3):
        h = 1e-6; e = np.zeros(3); e[j] = h
        rows[:, j] = (project(c, P[p] + e) - project(c, P[p] - e)) / (2 * h)
    J[p].append(rows)
res = np.array(res)
s2 = res @ res / (len(res) - 3 * N)
for p in (0, 7, 19):
    A = np.vstack(J[p]); out.extend((np.linalg.inv(A.T @ A) * s2).ravel())
)",
                                                               data);
    ASSERT_EQ(ref.size(), 27u);
    // The script packs its three matrices one after another, so point 7 is block 1 and fills
    // entries 9 to 17 of ref.
    int block = 0;
    for (int p : {0, 7, 19}) {
        // The tolerance is relative to the variance in x of the same point, since off-diagonal
        // entries may be close to zero and would make a relative test of their own meaningless.
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(b.pointCovariances[p][k], ref[9 * block + k], 1e-5 * std::fabs(ref[9 * block]))
                << "point " << p << " entry " << k;
        ++block;
    }
}

}  // namespace
