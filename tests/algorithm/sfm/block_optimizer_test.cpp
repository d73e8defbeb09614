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

OptimizerOptions runOptions(int loss, double scale) {
    OptimizerOptions o;
    o.verbosity = 0;
    o.iterationLimit = 100;
    o.threshold = 1e-10;
    o.robustLoss = loss;
    o.robustScale = scale;
    return o;
}

double blockCost(Block& b, const OptimizerOptions& o) {
    BlockOptimizer opt(b);
    EXPECT_TRUE(opt.buildProblem(o, true));
    opt.orderParameters();
    return opt.cost(BlockVector());
}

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
            n += 2;
        }
    }
    return std::sqrt(sum / double(n));
}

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
        EXPECT_NEAR(reprojectionRms(b), 0.5, 0.1);
        EXPECT_NEAR(b.sigma0, 0.5, 0.05);
    }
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
        const double ours = blockCost(b, runOptions(loss, c));
        // scipy evaluates the same robust cost at our solution and cannot lower it further.
        const std::vector<double> ref = testing_support::runPython(kScipyBlock, serialise(b, loss, c));
        ASSERT_EQ(ref.size(), 2u);
        EXPECT_NEAR(ours, ref[0], 1e-9 * ref[0]) << "loss " << loss;
        EXPECT_NEAR(ours, ref[1], 1e-6 * ref[1]) << "loss " << loss;
    }
}

}  // namespace
