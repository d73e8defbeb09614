#pragma once

// Derivative-free minimisation: parabola fits through samples of a function of one variable, a robust
// one-dimensional search that keeps a window of samples around the best one (parabola, golden-section and
// extrapolation steps), and a minimiser of a few variables that sweeps line minimisations along acceleration
// directions (the displacements of earlier sweeps) and the coordinate axes.
//
// Function values above 1e50, and NaN, are capped to 1e50, which stands for a value that cannot be used. The
// random factors of the trial positions come from a generator seeded at every call, so that a run is
// reproducible and independent of other threads. Traces go to the standard output while lineSearchTraceLevel is
// raised (levels 1 to 3; 0, the start value, is silent).

#include <cstdint>
#include <random>
#include <vector>

namespace geom {

extern int lineSearchTraceLevel;
// sqrt of the double epsilon, 2^-26; set by initLineSearchTolerance (run before first use).
extern double lineSearchTolerance;

double clampObjective(double value);
double machineEpsilon();
double initLineSearchTolerance();
bool nearlyEqual(double p, double q);

// Status 0 on success, -1 for coincident positions; a = quadratic coefficient.
int fitParabola(double t1, double f1, double t2, double f2, double t3, double f3, double& a, double& vertex,
                double& vertexValue);
// b, c of a t^2 + b t + c through two samples with the known a.
int fitParabolaWithCurvature(double a, double t1, double f1, double t2, double f2, double& b, double& c);
// -1 for a = 0.
int parabolaVertex(double a, double b, double c, double& vertex, double& vertexValue);

struct LineSample {
    double t = 0.0;
    double f = 0.0;
};

// Slots -4 .. +4 around the best sample in slot 0; counts 1..5 per side (slot 0 counts on both).
struct SampleWindow {
    double leftDroppedValue = -1e50;
    double rightDroppedValue = -1e50;
    double leftDroppedPosition = 0.0;
    double rightDroppedPosition = 0.0;
    double positions[9] = {};
    double values[9] = {};
    int32_t leftCount = 0;
    int32_t rightCount = 0;

    double& pos(int slot) { return positions[slot + 4]; }
    double& val(int slot) { return values[slot + 4]; }
    double pos(int slot) const { return positions[slot + 4]; }
    double val(int slot) const { return values[slot + 4]; }

    void insert(double t, double f);
    void shift(int first, int last, int k);
    bool isConverged() const;
    double leftBound() const;
    double rightBound() const;
    bool leftBracketed() const;
    bool rightBracketed() const;
};

using ScalarObjective = double (*)(void* context, double t);

// Status 0 converged, 1 ended otherwise (budget, acceptance count, stop), -2 at the +-1e50 limits. The three
// samples come back as the best one and its window neighbours. A budget above 999999999 is unlimited.
void slowLineSearch(int& status, LineSample& left, LineSample& centre, LineSample& right, double fStart,
                    ScalarObjective objective, void* context, int count, int budget);
void minimizeScalar(int& status, double& t, double& value, ScalarObjective objective, void* context, int count);

using Objective = double (*)(const double* x, void* user);

// The working record of one lineSearchMinimize call.
struct LineSearchState {
    int32_t n = 0;
    std::vector<std::vector<double>> accelerations;  // newest first
    std::vector<double> accelerationSteps, accelerationCurvatures;
    std::vector<double> coordinateSteps, coordinateCurvatures;
    int32_t evaluations = 0;
    bool cacheValid = false;
    double cachePosition = 0.0, cacheValue = 0.0;
    std::vector<double> x0;
    double* x = nullptr;
    const double* direction = nullptr;
    Objective objective = nullptr;
    void* user = nullptr;
    std::minstd_rand random;

    double valueAt(double t);
    int randomBit() { return static_cast<int>(random() & 1u); }
    double randomUnit() { return (static_cast<double>(random()) + 0.5) * 4.656612875245797e-10; }
    double randomUniform(double lo, double hi) { return lo + (hi - lo) * randomUnit(); }
};

// One line minimisation from x along d; value is the objective at x in and out.
void lineMinimize(LineSearchState& state, double* x, const double* d, double& value, double& step, double& curvature);

// Status 0 when a sweep brought no decrease, 1 when the evaluation budget (above 999999999: unlimited) was
// exceeded; x holds the best point and value its objective.
void lineSearchMinimize(int& status, double& value, double* x, const double* initialSteps, int n, int budget,
                        Objective objective, void* user, uint32_t seed = 1);

}  // namespace geom
