/*
 * Builds color measurements from known gains, lets the optimizer recover them from a blank start,
 * and compares the final cost with a general least squares solver given the same numbers. A
 * measurement is modelled as the point's value times the exponential of a sum of sensor and camera
 * terms. A second, tiny problem checks models without parameters, fixed points and points without
 * observations, where the answers can be worked out by hand.
 */
#include "algorithm/sfm/color_optimizer.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using SFM::ColorOptimizer;

// Two sensors, six cameras, 80 points seen in four cameras each; true gains with quadratic sensor vignetting
// and per-camera linear gains.
ColorOptimizer problem(std::vector<double>& data) {
    // A fixed seed keeps the problem the same in each run.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ColorOptimizer o(0, 1e-10, 50);
    for (int s = 0; s < 2; ++s) {
        ColorOptimizer::Model m;
        m.gainOn = 1;
        // With this mask the sensor has the quadratic coefficients 3 to 5 as parameters. The
        // cameras below use mask 3 for the constant and linear coefficients 0 to 2, so the two
        // kinds of model do not overlap.
        m.termMask = 4;
        m.coefficientSets[0][3] = -0.2 - 0.05 * s;
        m.coefficientSets[0][4] = -0.15;
        m.coefficientSets[0][5] = 0.02;
        o.sensorModels.push_back(m);
    }
    for (int c = 0; c < 6; ++c) {
        ColorOptimizer::CameraModel m;
        m.gainOn = 1;
        m.termMask = 3;
        m.sensor = static_cast<uint32_t>(c % 2);
        m.coefficientSets[0][0] = 0.1 * u(random);
        m.coefficientSets[0][1] = 0.05 * u(random);
        m.coefficientSets[0][2] = 0.05 * u(random);
        o.cameraModels.push_back(m);
    }
    for (int p = 0; p < 80; ++p) {
        ColorOptimizer::Point pt;
        // Maps the random range from -1 to 1 onto values from 0.3 to 0.8.
        pt.set(static_cast<float>(0.3 + 0.5 * (u(random) + 1.0) / 2.0), 1.0);
        pt.source = p;
        // The prior ties down the overall level. Without it, doubling all point values and
        // lowering each camera's constant by log 2 would fit the measurements equally well.
        pt.hasPrior = 1;
        pt.priorWeight = 1.0;
        const double truth = pt.value;
        for (int k = 0; k < 4; ++k) {
            ColorOptimizer::Observation ob;
            // Four consecutive cameras, wrapping around: point 5 is seen by cameras 5, 0, 1 and 2.
            // In total there are 80 * 4 = 320 observations.
            ob.camera = static_cast<uint32_t>((p + k) % 6);
            ob.point = static_cast<uint32_t>(p);
            ob.x = static_cast<float>(u(random));
            ob.y = static_cast<float>(u(random));
            const auto& cm = o.cameraModels[ob.camera];
            const auto& sm = o.sensorModels[cm.sensor];
            const double x = ob.x, y = ob.y;
            const double A = sm.coefficientSets[0][3] * x * x + sm.coefficientSets[0][4] * y * y +
                             sm.coefficientSets[0][5] * x * y + cm.coefficientSets[0][0] + cm.coefficientSets[0][1] * x +
                             cm.coefficientSets[0][2] * y;
            ob.value = static_cast<float>(truth * std::exp(A) + 0.002 * u(random));
            o.observations.push_back(ob);
        }
        pt.priorMean = static_cast<float>(truth + 0.01 * u(random));
        o.points.push_back(pt);
    }
    // Start from no correction at all, observations in a shuffled order.
    for (auto& m : o.sensorModels) m.coefficientSets[0].fill(0.0);
    // The true gains may be cleared just now, as the observations above were computed from them.
    for (auto& m : o.cameraModels) m.coefficientSets[0].fill(0.0);
    std::shuffle(o.observations.begin(), o.observations.end(), random);
    for (const auto& ob : o.observations)
        data.insert(data.end(), {double(ob.camera), double(ob.point), ob.x, ob.y, ob.value});
    // The point pairs follow after all observations, because the script cuts the data at 5 * 320
    // numbers.
    for (const auto& p : o.points) data.insert(data.end(), {double(p.value), double(p.priorMean)});
    return o;
}

TEST(ColorOptimizer, RecoversGainsAtTheCostOfScipy) {
    std::vector<double> data;
    ColorOptimizer o = problem(data);
    ASSERT_TRUE(o.optimize());
    // Sorted by point, then camera.
    for (size_t k = 1; k < o.observations.size(); ++k)
        EXPECT_TRUE(o.observations[k - 1].point < o.observations[k].point ||
                    (o.observations[k - 1].point == o.observations[k].point &&
                     o.observations[k - 1].camera <= o.observations[k].camera));
    EXPECT_NEAR(o.sensorModels[0].coefficientSets[0][3], -0.2, 0.02);
    EXPECT_NEAR(o.sensorModels[1].coefficientSets[0][4], -0.15, 0.02);
    // Taken with an empty step, this is the cost at the values the optimizer ended with.
    const double ours = o.cost(BlockVector());

    // The script solves for 24 gain coefficients and 80 point values at once. The solver reports
    // half the sum of squared residuals, so the cost above has to be defined the same way.
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
from scipy.optimize import least_squares
n = len(data)
P = 80
obs = np.array(data[:5 * 320]).reshape(-1, 5); pts = np.array(data[5 * 320:]).reshape(-1, 2)
cam = obs[:, 0].astype(int); pid = obs[:, 1].astype(int); x = obs[:, 2]; y = obs[:, 3]; v = obs[:, 4]
sen = cam % 2
def res(z):
    s = z[:6].reshape(2, 3); c = z[6:24].reshape(6, 3); L = z[24:]
    A = s[sen, 0] * x * x + s[sen, 1] * y * y + s[sen, 2] * x * y + c[cam, 0] + c[cam, 1] * x + c[cam, 2] * y
    return np.concatenate([L[pid] * np.exp(A) - v, L - pts[:, 1]])
z0 = np.concatenate([np.zeros(24), pts[:, 0]])
r = least_squares(res, z0, method='trf', ftol=1e-15, xtol=1e-15, gtol=1e-15)
out.append(r.cost)
)",
                                                               data);
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_NEAR(ours, ref[0], 1e-6 * ref[0]);
}

TEST(ColorOptimizer, ModelsWithoutParametersAndFixedPoints) {
    ColorOptimizer o(0, 1e-8, 10);
    ColorOptimizer::Model s;
    s.termMask = 0;
    s.gainOn = 1;
    s.coefficientSets[0][0] = std::log(2.0);  // applied although it has no parameters
    o.sensorModels.push_back(s);
    ColorOptimizer::CameraModel c;
    c.gainOn = 1;
    c.termMask = 1;
    o.cameraModels.push_back(c);
    ColorOptimizer::Point fixedPoint;
    fixedPoint.set(1.0f, 1.0);
    // A fixed point keeps its value of 1, so the gains alone have to explain the measurement.
    fixedPoint.fixed = 1;
    o.points.push_back(fixedPoint);
    ColorOptimizer::Point lonely;
    lonely.set(5.0f, 1.0);
    // No observation refers to this point, so just the prior acts on it and pulls it from 5 to 3.
    lonely.hasPrior = 1;
    lonely.priorMean = 3.0f;
    lonely.priorWeight = 1.0;
    o.points.push_back(lonely);
    o.observations.push_back({0.0f, 0.0f, 0, 0, 4.0f});
    ASSERT_TRUE(o.optimize());
    // Only the camera contributes a parameter block: the sensor has an empty mask.
    EXPECT_EQ(o.parameterBlocks.size(), 1u);
    EXPECT_EQ(o.points[0].value, 1.0f);
    // 1 * exp(log 2 + g) = 4: the camera gain takes log 2.
    EXPECT_NEAR(o.cameraModels[0].coefficientSets[0][0], std::log(2.0), 1e-6);
    EXPECT_NEAR(o.points[1].value, 3.0f, 1e-5);
    EXPECT_FALSE(o.isPointDisabled(0));
    // The fixed point cannot be disabled, and the call reports that with false.
    EXPECT_FALSE(o.disablePoint(0));
}

}  // namespace
