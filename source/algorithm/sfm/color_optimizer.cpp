/*
 * Fits brightness polynomials for sensors and cameras together with point values by damped least
 * squares. optimize() sorts the observations, builds the point ranges and block numbers that the
 * other methods rely on, then hands the object to LMSolver, which works through the Problem
 * interface. That interface gives block sizes, residual ids, the blocks each residual touches, and
 * values with derivatives. Trial steps are evaluated on copies made by stepped(), and applyStep()
 * makes a step permanent. Blocks are numbered with the free models first and the points after
 * them, and this order must agree across all the methods.
 */
#include "algorithm/sfm/color_optimizer.h"

#include "algorithm/sfm/lm_solver.h"
#include "core/exceptions.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace SFM {

namespace {

// The ten polynomial terms at (x, y).
std::array<double, 10> terms(double x, double y) {
    // The order is a contract: enabledTerms() maps mask bits to these positions, and the
    // coefficient arrays store gains at 0 to 9 and offsets at 10 to 19 in the same order.
    return {1.0, x, y, x * x, y * y, x * y, x * x * x, y * y * y, x * x * y, x * y * y};
}

// The term indices a mask enables, in order.
int enabledTerms(int32_t mask, int* out) {
    // The caller's array must hold ten entries, the count when all four bits are set. Mask 5 gives
    // 0, 3, 4, 5 and returns 4. Higher bits are ignored.
    int n = 0;
    if (mask & 1) out[n++] = 0;
    if (mask & 2) {
        out[n++] = 1;
        out[n++] = 2;
    }
    if (mask & 4) {
        out[n++] = 3;
        out[n++] = 4;
        out[n++] = 5;
    }
    if (mask & 8)
        for (int t = 6; t < 10; ++t) out[n++] = t;
    return n;
}

// Sums all ten terms whatever the mask says, so a coefficient outside the mask still shapes the
// prediction with its stored value; the mask decides just what may change.
double polynomial(const std::array<double, 20>& c, int offset, const std::array<double, 10>& t) {
    double s = 0.0;
    for (int k = 0; k < 10; ++k) s += c[offset + k] * t[k];
    return s;
}

// Adds a model's increments (gain terms, then offset terms) to its coefficients.
void addModelStep(ColorOptimizer::Model& m, const VectorRef& d) {
    // The step packs the enabled coefficients without gaps, in the same order as the rows of
    // modelRows(). A different length would put increments on the wrong terms, so it is rejected
    // before anything changes.
    if (d.size != m.coefficientCount()) throw std::runtime_error("Wrong parameter size");
    int enabled[10];
    const int n = enabledTerms(m.termMask, enabled);
    uint64_t k = 0;
    std::array<double, 20>& c = m.coefficientSets.front();
    if (m.gainOn)
        for (int i = 0; i < n; ++i) c[enabled[i]] += d[k++];
    if (m.offsetOn)
        for (int i = 0; i < n; ++i) c[10 + enabled[i]] += d[k++];
}

// Writes a model's Jacobian rows for one observation: gain rows w L E t, offset rows w t.
void modelRows(const ColorOptimizer::Model& m, const std::array<double, 10>& t, double gainFactor, double w,
               const MatrixRef& J, uint64_t& row) {
    // The row counter is shared with the caller, so a second call continues below the first
    // model's rows. The gain factor carries L E because the gain sits inside the exponential,
    // while the offset enters linearly.
    int enabled[10];
    const int n = enabledTerms(m.termMask, enabled);
    if (m.gainOn)
        for (int i = 0; i < n; ++i) J(row++, 0) = gainFactor * t[enabled[i]];
    if (m.offsetOn)
        for (int i = 0; i < n; ++i) J(row++, 0) = w * t[enabled[i]];
}

}  // namespace

// With mask 3 and both polynomials on, three terms each give 6. A result of 0, also reached with
// an empty mask or both polynomials off, keeps the model out of the parameter blocks.
uint64_t ColorOptimizer::Model::coefficientCount() const {
    if (fixed) return 0;
    int enabled[10];
    const uint64_t n = static_cast<uint64_t>(enabledTerms(termMask, enabled));
    return (gainOn ? n : 0) + (offsetOn ? n : 0);
}

// The target keeps its own block index, fixed flag, switches and mask, so its number of free
// coefficients does not change.
void ColorOptimizer::Model::assign(const Model& source) {
    coefficientSets = source.coefficientSets;
    carried[0] = source.carried[0];
    carried[1] = source.carried[1];
}

ColorOptimizer::ColorOptimizer(int32_t verbosity_, double threshold_, int32_t maxIterations_)
    : verbosity(verbosity_), threshold(threshold_), maxIterations(maxIterations_) {}

// The camera index is tested first because the sensor test reads that camera's model.
void ColorOptimizer::checkObservation(const Observation& o) const {
    if (o.camera >= cameraModels.size()) throw std::out_of_range("Colour observation of a camera out of range");
    if (cameraModels[o.camera].sensor >= sensorModels.size())
        throw std::out_of_range("Colour camera model of a sensor out of range");
    if (o.point >= points.size()) throw std::out_of_range("Colour observation of a point out of range");
}

// With five free models, block 7 is point 2. A fixed point keeps its number with size 0, so the
// numbers of later points do not shift.
uint64_t ColorOptimizer::blockSize(uint64_t b) const {
    const uint64_t Nb = parameterBlocks.size();
    if (b < Nb) {
        const BlockRef& ref = parameterBlocks[b];
        return ref.kind == 0 ? sensorModels[ref.index].coefficientCount() : cameraModels[ref.index].coefficientCount();
    }
    if (b - Nb < points.size()) return points[b - Nb].fixed ? 0 : 1;
    return 0;
}

// One component per switched-on polynomial. A prior whose camera index is outside the list gets
// size 0, which residualBlocks() and evaluateResidual() take as nothing to do.
uint64_t ColorOptimizer::residualSize(uint64_t r) const {
    if (r >= cameraPriors.size()) return 0;
    const CameraPrior& p = cameraPriors[r];
    if (p.camera < 0 || static_cast<uint64_t>(p.camera) >= cameraModels.size()) return 0;
    const CameraModel& m = cameraModels[static_cast<size_t>(p.camera)];
    return (m.gainOn ? 1 : 0) + (m.offsetOn ? 1 : 0);
}

// Point residual ids run through the observations first and then one prior slot per point. The
// unsigned subtraction is reached just when r is at least the observation count, so it cannot
// wrap.
uint64_t ColorOptimizer::pointResidualSize(uint64_t, uint64_t r) const {
    return r < observations.size() || r - observations.size() < points.size() ? 1 : 0;
}

void ColorOptimizer::residualIds(std::vector<uint64_t>& ids) const {
    ids.clear();
    for (uint64_t i = 0; i < cameraPriors.size(); ++i) ids.push_back(i);
}

void ColorOptimizer::pointResidualIds(uint64_t p, std::vector<uint64_t>& ids) const {
    ids.clear();
    // Ranges exist once optimize() has built them; before that a point reports no residuals. With
    // ranges 0, 2, 2, 3, point 1 has no observations and point 2 has observation 2.
    if (p + 1 >= pointRanges.size() || p >= points.size()) return;
    for (uint64_t o = pointRanges[p]; o < pointRanges[p + 1]; ++o) ids.push_back(o);
    if (points[p].hasPrior) ids.push_back(observations.size() + p);
}

void ColorOptimizer::residualBlocks(uint64_t r, std::vector<uint64_t>& blocks) const {
    blocks.clear();
    if (residualSize(r) == 0) return;
    const CameraModel& m = cameraModels[static_cast<size_t>(cameraPriors[r].camera)];
    if (m.coefficientCount() > 0 && m.blockIndex >= 0) blocks.push_back(static_cast<uint64_t>(m.blockIndex));
}

// Blocks are listed as sensor, camera, point, the order in which evaluatePointResidual() stacks
// its Jacobian rows. Models without free coefficients are left out, whereas a fixed point is still
// listed and adds zero rows.
void ColorOptimizer::pointResidualBlocks(uint64_t p, uint64_t r, std::vector<uint64_t>& blocks) const {
    blocks.clear();
    const uint64_t Nb = parameterBlocks.size();
    if (r < observations.size()) {
        const Observation& o = observations[r];
        checkObservation(o);
        const CameraModel& c = cameraModels[o.camera];
        const Model& s = sensorModels[c.sensor];
        if (s.coefficientCount() > 0 && s.blockIndex >= 0) blocks.push_back(static_cast<uint64_t>(s.blockIndex));
        if (c.coefficientCount() > 0 && c.blockIndex >= 0) blocks.push_back(static_cast<uint64_t>(c.blockIndex));
        blocks.push_back(Nb + p);
    } else if (r - observations.size() < points.size()) {
        blocks.push_back(Nb + (r - observations.size()));
    }
}

void ColorOptimizer::stepped(const BlockVector& step, State& s) const {
    s.sensors = sensorModels;
    s.cameras = cameraModels;
    s.values.resize(points.size());
    for (size_t p = 0; p < points.size(); ++p) s.values[p] = points[p].value;
    // An empty step means the current state, so the plain copies are already the answer.
    if (step.empty()) return;
    for (uint64_t b = 0; b < parameterBlocks.size(); ++b) {
        const BlockRef& ref = parameterBlocks[b];
        // The cast views a camera as its Model base, so one routine serves both kinds and the
        // increments land in the copy held by s.
        Model& m = ref.kind == 0 ? s.sensors[ref.index] : static_cast<Model&>(s.cameras[ref.index]);
        addModelStep(m, step.block(b));
    }
    for (size_t p = 0; p < points.size(); ++p) {
        // A fixed point has a block of size 0, so it must be skipped before the size check and the
        // read of d[0].
        if (points[p].fixed) continue;
        const VectorRef d = step.block(parameterBlocks.size() + p);
        if (d.size != 1) throw std::runtime_error("Wrong parameter size");
        // The sum is rounded to float here, so cost() judges the same values that applyStep()
        // would store.
        s.values[p] = static_cast<float>(s.values[p] + d[0]);
    }
}

// Pulls a camera's constant gain and offset terms towards zero. With weight 2, c[0] = 0.1 and
// c[10] = -0.3 the components are 0.2 and -0.6, the cost is 0.2 and the residual is -0.2, 0.6.
void ColorOptimizer::evaluateResidual(uint64_t r, double* cost, const VectorRef& residual, const MatrixRef& jacobian,
                                      const BlockVector& step) const {
    const uint64_t dim = residualSize(r);
    if (dim == 0) return;
    State s;
    stepped(step, s);
    const CameraModel& m = s.cameras[static_cast<size_t>(cameraPriors[r].camera)];
    const double w = cameraPriors[r].weight;
    const std::array<double, 20>& c = m.coefficientSets.front();
    // Filled without gaps: with the gain off, the offset takes slot 0. The second slot stays unset
    // when one polynomial is on, hence the dim test in the cost.
    double comp[2];
    uint64_t k = 0;
    if (m.gainOn) comp[k++] = w * c[0];
    if (m.offsetOn) comp[k++] = w * c[10];
    if (residual.data) {
        if (residual.size != dim) throw std::runtime_error("Wrong residual size");
        // The residual is negated while the Jacobian is that of the unnegated value, as in
        // evaluatePointResidual(); the two signs belong together.
        for (uint64_t i = 0; i < dim; ++i) residual[i] = -comp[i];
    }
    if (cost) *cost = 0.5 * (comp[0] * comp[0] + (dim > 1 ? comp[1] * comp[1] : 0.0));
    if (jacobian.data) {
        const uint64_t rows = m.coefficientCount();
        if (jacobian.rows != rows || jacobian.cols != dim) throw std::runtime_error("Wrong jacobian size");
        for (uint64_t i = 0; i < rows * dim; ++i) jacobian.data[i] = 0.0;
        // Rows are free coefficients and columns are components. With mask 3 and both polynomials
        // on, the matrix is 6 by 2 with w at (0, 0) and (3, 1). Without the constant term in the
        // mask it stays zero.
        int enabled[10];
        const int n = enabledTerms(m.termMask, enabled);
        uint64_t row = 0, column = 0;
        if (m.gainOn) {
            for (int i = 0; i < n; ++i, ++row)
                if (enabled[i] == 0) jacobian(row, column) = w;
            ++column;
        }
        if (m.offsetOn)
            for (int i = 0; i < n; ++i, ++row)
                if (enabled[i] == 0) jacobian(row, column) = w;
    }
}

void ColorOptimizer::evaluatePointResidual(uint64_t p, uint64_t r, double* cost, const VectorRef& residual,
                                           const MatrixRef& jacobian, const BlockVector& step) const {
    if (p >= points.size()) return;
    State s;
    // With an empty step the members are read in place, which spares copying all models and points
    // for a single residual.
    const bool own = step.empty();
    if (!own) stepped(step, s);
    const float L = own ? points[p].value : s.values[p];
    double value = 0.0;
    uint64_t rows = 0;
    if (r < observations.size()) {
        const Observation& o = observations[r];
        checkObservation(o);
        const CameraModel& cm = own ? cameraModels[o.camera] : s.cameras[o.camera];
        const Model& sm = own ? sensorModels[cm.sensor] : s.sensors[cm.sensor];
        const std::array<double, 10> t = terms(o.x, o.y);
        const double A = polynomial(sm.coefficientSets.front(), 0, t) + polynomial(cm.coefficientSets.front(), 0, t);
        const double B = polynomial(sm.coefficientSets.front(), 10, t) + polynomial(cm.coefficientSets.front(), 10, t);
        // The exponential keeps the combined gain positive. With all coefficients zero E is 1 and
        // B is 0, so the prediction is L itself.
        const double E = std::exp(A);
        const double w = points[o.point].weight;
        // For L = 0.5, E = 1, B = 0.1, an observed 0.55 and weight 2 this is 0.1, giving cost
        // 0.005 and residual -0.1.
        value = w * (L * E + B - o.value);
        if (jacobian.data) {
            // Six free sensor coefficients, two camera ones and a free point make 9 rows.
            rows = sm.coefficientCount() + cm.coefficientCount() + (points[p].fixed ? 0 : 1);
            if (jacobian.rows != rows || jacobian.cols != 1) throw std::runtime_error("Wrong jacobian size");
            uint64_t row = 0;
            if (sm.coefficientCount()) modelRows(sm, t, w * L * E, w, jacobian, row);
            if (cm.coefficientCount()) modelRows(cm, t, w * L * E, w, jacobian, row);
            if (!points[p].fixed) jacobian(row++, 0) = w * E;
        }
    } else if (r - observations.size() < points.size()) {
        // The prior comes from the id and L from p; ids from pointResidualIds() make both the same
        // point.
        const Point& q = points[r - observations.size()];
        value = q.priorWeight * (L - q.priorMean);
        if (jacobian.data) {
            rows = points[p].fixed ? 0 : 1;
            if (jacobian.rows != rows || jacobian.cols != 1) throw std::runtime_error("Wrong jacobian size");
            if (rows) jacobian(0, 0) = q.priorWeight;
        }
    } else {
        // An id beyond both ranges leaves the outputs untouched.
        return;
    }
    if (residual.data) {
        if (residual.size != 1) throw std::runtime_error("Wrong residual size");
        residual[0] = -value;
    }
    if (cost) *cost = 0.5 * value * value;
}

// Sums the same terms as the two evaluate methods over the whole problem, but steps the state
// once. A change to either formula must be made here too, or accepted steps and derivatives would
// disagree.
double ColorOptimizer::cost(const BlockVector& step) const {
    State s;
    stepped(step, s);
    double total = 0.0;
    for (const CameraPrior& p : cameraPriors) {
        if (p.camera < 0 || static_cast<uint64_t>(p.camera) >= s.cameras.size()) continue;
        const CameraModel& m = s.cameras[static_cast<size_t>(p.camera)];
        const std::array<double, 20>& c = m.coefficientSets.front();
        if (m.gainOn) total += 0.5 * (p.weight * c[0]) * (p.weight * c[0]);
        if (m.offsetOn) total += 0.5 * (p.weight * c[10]) * (p.weight * c[10]);
    }
    for (size_t p = 0; p < points.size(); ++p) {
        const double L = s.values[p];
        // Without built ranges first equals last and the point contributes no observation terms.
        const uint64_t first = p < pointRanges.size() ? pointRanges[p] : 0;
        const uint64_t last = p + 1 < pointRanges.size() ? pointRanges[p + 1] : first;
        for (uint64_t k = first; k < last; ++k) {
            const Observation& o = observations[k];
            checkObservation(o);
            const CameraModel& cm = s.cameras[o.camera];
            const Model& sm = s.sensors[cm.sensor];
            const std::array<double, 10> t = terms(o.x, o.y);
            const double A = polynomial(sm.coefficientSets.front(), 0, t) + polynomial(cm.coefficientSets.front(), 0, t);
            const double B = polynomial(sm.coefficientSets.front(), 10, t) + polynomial(cm.coefficientSets.front(), 10, t);
            const double r = points[o.point].weight * (L * std::exp(A) + B - o.value);
            total += 0.5 * r * r;
        }
        if (points[p].hasPrior) {
            const double r = points[p].priorWeight * (L - points[p].priorMean);
            total += 0.5 * r * r;
        }
    }
    return total;
}

// The stepped state is complete before a member is replaced, so a step of the wrong size throws
// and leaves the models and points as they were.
void ColorOptimizer::applyStep(const BlockVector& step) {
    if (step.empty()) return;
    State s;
    stepped(step, s);
    sensorModels = std::move(s.sensors);
    cameraModels = std::move(s.cameras);
    for (size_t p = 0; p < points.size(); ++p) points[p].value = s.values[p];
}

bool ColorOptimizer::optimize() {
    // Checked before sorting, so a bad index throws with the order unchanged and the ranges below
    // can rely on valid point indices.
    for (const Observation& o : observations) checkObservation(o);
    std::sort(observations.begin(), observations.end(), [](const Observation& a, const Observation& b) {
        return a.point != b.point ? a.point < b.point : a.camera < b.camera;
    });
    // Observations of points 0, 0, 2 among three points give 0, 2, 2, 3. The extra last entry
    // closes the final point's range, and k only moves forward because the observations are
    // sorted.
    pointRanges.assign(points.size() + 1, observations.size());
    size_t k = 0;
    for (size_t p = 0; p < points.size(); ++p) {
        while (k < observations.size() && observations[k].point < p) ++k;
        pointRanges[p] = k;
    }
    // Rebuilt on each run, since flags and masks may have changed. Sensors come before cameras,
    // and models with nothing to estimate keep index -1. With one free sensor, a fixed camera 0
    // and a free camera 1, camera 1 becomes block 1.
    parameterBlocks.clear();
    for (uint64_t i = 0; i < sensorModels.size(); ++i) {
        sensorModels[i].blockIndex = -1;
        if (sensorModels[i].coefficientCount() > 0) {
            sensorModels[i].blockIndex = static_cast<int64_t>(parameterBlocks.size());
            parameterBlocks.push_back({0, i});
        }
    }
    for (uint64_t i = 0; i < cameraModels.size(); ++i) {
        cameraModels[i].blockIndex = -1;
        if (cameraModels[i].coefficientCount() > 0) {
            cameraModels[i].blockIndex = static_cast<int64_t>(parameterBlocks.size());
            parameterBlocks.push_back({1, i});
        }
    }
    // The solver calls back into this object, so the ranges and block numbers must be finished by
    // now.
    LMSolver solver(this);
    solver.setVerbosity(verbosity);
    solver.setMaxIterations(maxIterations);
    solver.setConvergenceThreshold(threshold);
    solver.setConditionThreshold(1e10);
    return solver.solve(nullptr);
}

}  // namespace SFM
