#include "geom/relative_pose.h"

#include <random>

#include <gtest/gtest.h>

TEST(RelativePose, QuadraticTimesLinearEvaluatesAsTheProduct) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uniform(-2, 2);
    for (int round = 0; round < 20; ++round) {
        double q[10], l[4], cubic[20];
        for (double& v : q) v = uniform(rng);
        for (double& v : l) v = uniform(rng);
        multiplyQuadraticLinear(cubic, q, l);
        const double a = uniform(rng), b = uniform(rng), c = uniform(rng), d = uniform(rng);
        const double quadratic[10] = {a * a, a * b, a * c, a * d, b * b, c * c, d * d, b * c, b * d, c * d};
        const double linear[4] = {a, b, c, d};
        const double monomials[20] = {b * b * b, c * c * c, b * b * c, b * c * c, b * b * d, a * b * b, c * c * d,
                                      a * c * c, b * c * d, a * b * c, a * a * b, a * b * d, b * d * d, a * a * c,
                                      a * c * d, c * d * d, a * a * a, a * a * d, a * d * d, d * d * d};
        double qv = 0, lv = 0, cv = 0;
        for (int i = 0; i < 10; ++i) qv += q[i] * quadratic[i];
        for (int i = 0; i < 4; ++i) lv += l[i] * linear[i];
        for (int i = 0; i < 20; ++i) cv += cubic[i] * monomials[i];
        EXPECT_NEAR(cv, qv * lv, 1e-12 * (1 + std::abs(qv * lv)));
    }
}
