/*
 * Checks a derivative-free minimiser from its parts upwards: parabola fits, the window of recent
 * samples, the search along one line and the search in several variables. Objectives are plain
 * function pointers with an untyped context, which lets the tests count evaluations and compare
 * them with the budget. In the searches, status 0 stands for a finished run and 1 for one cut
 * short by the budget or by early acceptance. The full minimiser is compared with Powell's method
 * from SciPy, so that test needs a working Python.
 */
#include "geom/line_search.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using geom::LineSample;

TEST(LineSearch, ParabolaFitsAndCloseness) {
    geom::initLineSearchTolerance();
    // 2^-26 is about 1.5e-8, the square root of the double spacing 2^-52 at 1.
    EXPECT_EQ(geom::lineSearchTolerance, std::ldexp(1.0, -26));
    double a, v, f;
    // The samples (2, 1), (0, 1) and (1, 0) lie on (t - 1)^2, so the curvature is 1 and the vertex
    // is (1, 0).
    ASSERT_EQ(geom::fitParabola(2, 1, 0, 1, 1, 0, a, v, f), 0);
    EXPECT_DOUBLE_EQ(a, 1.0);
    EXPECT_DOUBLE_EQ(v, 1.0);
    EXPECT_DOUBLE_EQ(f, 0.0);
    // Samples on a straight line still count as a fit, reported with curvature 0; two samples at
    // the same position, as in the third call, do not.
    ASSERT_EQ(geom::fitParabola(0, 1, 1, 2, 2, 3, a, v, f), 0);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(f, 2.0);
    EXPECT_EQ(geom::fitParabola(0, 1, 0, 2, 2, 3, a, v, f), -1);
    double b, c;
    // With curvature 1, the points (2, 1) and (0, 1) give c = 1 and b = -2, again (t - 1)^2.
    ASSERT_EQ(geom::fitParabolaWithCurvature(1.0, 2.0, 1.0, 0.0, 1.0, b, c), 0);
    ASSERT_EQ(geom::parabolaVertex(1.0, b, c, v, f), 0);
    EXPECT_DOUBLE_EQ(v, 1.0);
    EXPECT_DOUBLE_EQ(f, 0.0);
    EXPECT_EQ(geom::parabolaVertex(0.0, 1.0, 1.0, v, f), -1);

    EXPECT_TRUE(geom::nearlyEqual(0, 0));
    EXPECT_TRUE(geom::nearlyEqual(1, 1 + 1e-9));
    EXPECT_FALSE(geom::nearlyEqual(-1, 1));
    EXPECT_TRUE(geom::nearlyEqual(0, 1e-9));
    // Mapping NaN to a large finite value keeps later comparisons meaningful.
    EXPECT_EQ(geom::clampObjective(std::nan("")), 1e50);
    EXPECT_EQ(geom::clampObjective(1e60), 1e50);
}

TEST(LineSearch, WindowDropsTheOutermostSampleKeepingTheHigherValue) {
    geom::SampleWindow w;
    w.insert(0.0, 0.0);
    // Together with the centre at 0 these four samples fill the five left slots, with values that
    // grow outwards.
    for (int k = 1; k <= 4; ++k) w.insert(-double(k), double(k));
    EXPECT_EQ(w.leftCount, 5);
    w.insert(-5.0, 3.0);  // beyond the window: the record keeps it
    EXPECT_EQ(w.leftDroppedValue, 3.0);
    w.insert(-6.0, 2.0);  // lower than the record: ignored
    EXPECT_EQ(w.leftDroppedValue, 3.0);
    EXPECT_EQ(w.leftDroppedPosition, -5.0);
    // The bound follows the recorded sample at -5, not the farther but lower one at -6.
    EXPECT_EQ(w.leftBound(), -5.0);
    w.insert(-0.5, 0.5);  // inside: slot -4 (value 4) leaves the window and replaces the record
    EXPECT_EQ(w.leftDroppedValue, 4.0);
    EXPECT_EQ(w.pos(-1), -0.5);
}

struct Counter {
    int calls = 0;
    // Must be set before use, as the callback below calls it without a check.
    double (*f)(double) = nullptr;
};

double counted(void* context, double t) {
    auto* c = static_cast<Counter*>(context);
    ++c->calls;
    return c->f(t);
}

TEST(LineSearch, SlowSearchFindsBracketsAndHonoursItsBudget) {
    Counter quadratic{0, [](double t) { return (t - 3.7) * (t - 3.7) + 1.0; }};
    // Starting at 9, a value neither outcome uses, shows whether the status was written.
    int status = 9;
    double t = 0.0, value = 0.0;
    geom::minimizeScalar(status, t, value, counted, &quadratic, 1000000);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(t, 3.7, 1e-6);
    EXPECT_NEAR(value, 1.0, 1e-12);

    // A flat function is never bracketed: each step extrapolates, and the budget of 20 ends the search.
    Counter flat{0, [](double) { return 2.0; }};
    LineSample l{-1, 2}, c{0, 2}, r{1, 2};
    // The acceptance count of 1000 is out of reach within 20 evaluations, so only the budget can
    // end this search.
    geom::slowLineSearch(status, l, c, r, 2.0, counted, &flat, 1000, 20);
    EXPECT_EQ(flat.calls, 20);
    EXPECT_EQ(status, 1);

    // Acceptance count 1: the first sample not above fStart ends the search.
    Counter slope{0, [](double t) { return -t; }};
    LineSample a{-1, 1}, b{0, 0}, e{1, -1};
    geom::slowLineSearch(status, a, b, e, 0.0, counted, &slope, 1, 20);
    EXPECT_EQ(slope.calls, 1);
    EXPECT_EQ(status, 1);
}

// The x[0] * x[1] term couples two variables and moves the minimum from (1, -0.5, 2) to about
// (1.087, -0.582, 2), so the centres of the squares are not the answer.
double bowl(const double* x, void*) {
    return (x[0] - 1.0) * (x[0] - 1.0) + 2.0 * (x[1] + 0.5) * (x[1] + 0.5) + 0.5 * (x[2] - 2.0) * (x[2] - 2.0) +
           0.3 * x[0] * x[1] + 0.1 * std::pow(x[2] - 2.0, 4);
}

TEST(LineSearch, MinimiserReachesTheMinimumOfPowellsMethod) {
    double x[3] = {0.0, 0.0, 0.0};
    int status = 9;
    double value = 0.0;
    geom::lineSearchMinimize(status, value, x, nullptr, 3, 2000, bowl, nullptr);
    EXPECT_EQ(status, 0);
    const std::vector<double> ref = testing_support::runPython(R"(
from scipy.optimize import minimize
f = lambda x: (x[0]-1)**2 + 2*(x[1]+0.5)**2 + 0.5*(x[2]-2)**2 + 0.3*x[0]*x[1] + 0.1*(x[2]-2)**4
r = minimize(f, [0, 0, 0], method='Powell', options={'xtol': 1e-10, 'ftol': 1e-14})
out.extend(r.x); out.append(r.fun)
)",
                                                               {});
    ASSERT_EQ(ref.size(), 4u);
    // Near a minimum the value changes with the square of the distance, so 1e-4 in position
    // matches 1e-8 in value.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], ref[i], 1e-4);
    EXPECT_NEAR(value, ref[3], 1e-8);
    EXPECT_DOUBLE_EQ(value, bowl(x, nullptr));
}

TEST(LineSearch, BudgetConstantsAndNaN) {
    struct Count {
        int calls = 0;
    } count;
    auto counting = [](const double* x, void* u) {
        ++static_cast<Count*>(u)->calls;
        return bowl(x, nullptr);
    };
    double x[3] = {5, -3, 4};
    int status = 9;
    double value = 0.0;
    geom::lineSearchMinimize(status, value, x, nullptr, 3, 30, counting, &count);
    EXPECT_EQ(status, 1);
    EXPECT_GT(count.calls, 30);
    // The budget may be overshot, since a step under way is completed, but by at most 31
    // evaluations here.
    EXPECT_LE(count.calls, 30 + 3 + 20 + 8);

    double y[2] = {1, 2};
    geom::lineSearchMinimize(status, value, y, nullptr, 2, 1000, [](const double*, void*) { return 4.0; }, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 4.0);
    // A constant function offers no improvement, so the start point must be kept.
    EXPECT_EQ(y[0], 1.0);

    // NaN away from the start stands for an unusable value; the search still finds the minimum of the valid part.
    double z[1] = {0.0};
    geom::lineSearchMinimize(
        status, value, z, nullptr, 1, 1000,
        [](const double* p, void*) { return p[0] > 3.0 ? std::nan("") : (p[0] - 1.0) * (p[0] - 1.0); }, nullptr);
    EXPECT_NEAR(z[0], 1.0, 1e-4);

    // The same seed gives the same run.
    double u1[3] = {5, -3, 4}, u2[3] = {5, -3, 4};
    double v1, v2;
    // The small budget of 60 and the seed 7 are the same in both runs, so the end points must
    // agree exactly.
    geom::lineSearchMinimize(status, v1, u1, nullptr, 3, 60, bowl, nullptr, 7);
    geom::lineSearchMinimize(status, v2, u2, nullptr, 3, 60, bowl, nullptr, 7);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u1[i], u2[i]);
}

}  // namespace
