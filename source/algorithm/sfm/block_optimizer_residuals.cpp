// The residuals of the geometric adjustment: priors, control-point observations, scale bars and tie points,
// their id numbering and block lists, and the evaluation at the current values or at a trial step.

#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/block_optimizer_internal.h"

#include "camera/euler_angles.h"
#include "camera/rolling_shutter.h"
#include "core/exceptions.h"
#include "geom/rotation.h"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace SFM {

using namespace sfm_internal;

namespace {

// Computes weighted misfits, their Jacobians and the total cost. Ids run through the lists of
// priors, control observations and scale bars; residualRef turns an id back into a list entry,
// residualBlocks names the parameter blocks involved, and evaluateCameraResidual writes values and
// rows. Tie points go through the pointResidual methods and evaluateTiePoint, and both paths use
// Observation to carry a point to its image error. Listed blocks, Jacobian rows and step
// increments have to stand in the same order. A non-empty step is applied to a copy of the blocks,
// so trial evaluations leave the stored state unchanged.
constexpr int kMaxCalibrationDerivatives = 64;

// Writes the Jacobian rows of one residual in listing order; a view without data takes nothing.
class Rows {
public:
    // The Jacobian is laid out with a row per parameter and a column per residual component, dim_
    // of them.
    Rows(const MatrixRef& J, uint64_t dim) : J_(J), dim_(dim) {
        if (J_.data && J_.cols != dim_) throw std::runtime_error("Wrong jacobian size");
    }
    bool active() const { return J_.data != nullptr; }
    double* next() {
        // The limit is tested before the write, and the row is cleared first, so callers set just
        // the entries that differ from zero.
        if (row_ >= J_.rows) throw std::runtime_error("Wrong jacobian size");
        double* r = J_.data + row_ * J_.cols;
        for (uint64_t c = 0; c < dim_; ++c) r[c] = 0.0;
        ++row_;
        return r;
    }
    // Fills the first min(dim, 3) columns: a two-component residual drops the depth entry, and a
    // scale bar keeps x alone.
    void put(const vector3<double>& v) {
        double* r = next();
        for (uint64_t c = 0; c < dim_ && c < 3; ++c) r[c] = v[c];
    }
    void zeros(uint64_t n) {
        for (uint64_t k = 0; k < n; ++k) next();
    }
    // Row with `value` in column `column`.
    void unit(uint64_t column, double value) { next()[column] = value; }
    uint64_t written() const { return row_; }
    // Too few rows mean that the listed blocks and the written derivatives disagree, which would
    // otherwise leave stale rows in the caller's matrix.
    void finish() const {
        if (row_ != J_.rows) throw std::runtime_error("Wrong jacobian size");
    }

private:
    MatrixRef J_;
    uint64_t dim_;
    uint64_t row_ = 0;
};

// The residual is the negated misfit while the Jacobian holds derivatives of the misfit itself, so
// J times the residual points downhill in the cost. A view without data is skipped; a size other
// than dim throws.
void writeResidual(const VectorRef& residual, const double* m, uint64_t dim) {
    if (!residual.data) return;
    if (residual.size != dim) throw std::runtime_error("Wrong residual size");
    for (uint64_t k = 0; k < dim; ++k) residual[k] = -m[k];
}

double halfSquares(const double* m, uint64_t dim) {
    double s = 0.0;
    for (uint64_t k = 0; k < dim; ++k) s += m[k] * m[k];
    return 0.5 * s;
}

vector3<double> column(const matrix3x3<double>& M, int k) { return {M(0, k), M(1, k), M(2, k)}; }

vector3<double> unitVector(int k) {
    vector3<double> e;
    e[k] = 1.0;
    return e;
}

vector3<double> hadamard(const vector3<double>& a, const vector3<double>& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }

using ComponentBlock = BlockOptimizer::ComponentBlock;

// The similarity of a component block, or the identity for none.
struct Similarity {
    matrix3x3<double> R = matrix3x3<double>::identity();
    vector3<double> t;
    double s = 1.0;
    const ComponentBlock* block = nullptr;
};

// A negative component gives the identity and a null block, so the formulas need no special case
// and componentRows writes nothing.
Similarity similarityOf(const BlockOptimizer::Blocks& b, int64_t component) {
    Similarity S;
    if (component >= 0) {
        S.block = &b.components.at(static_cast<size_t>(component));
        S.R = S.block->rotation.R;
        S.t = S.block->translation;
        S.s = S.block->scale;
    }
    return S;
}

// Rows of a component block for the change of a vector: rotation rows from dRot[k], the scale row, then the
// translation rows.
template <class RotationRow, class ScaleRow, class TranslationRow>
void componentRows(Rows& rows, const Similarity& S, RotationRow rotation, ScaleRow scale, TranslationRow translation) {
    // Rotation, scale, translation is the sequence in which applyBlockSteps takes a component's
    // increments. A fixed part has no rows, while a free part without influence still needs zero
    // rows from its callback.
    if (!S.block || !S.block->listed()) return;
    if (!S.block->rotationFixed)
        for (int k = 0; k < 3; ++k) rows.put(rotation(S.block->rotation.D[k]));
    if (!S.block->scaleFixed) rows.put(scale());
    if (!S.block->translationFixed)
        for (int k = 0; k < 3; ++k) rows.put(translation(k));
}

// The angles of A by the convention with their wrap, and the angle rows of the changes dA.
struct AnglePrior {
    matrix3x3<double> A;
    unsigned convention;
    vector3<double> weights;
    // Wrapping before weighting makes a difference of nearly a full turn count as the small angle
    // it is. The wrap shifts by a constant, so row() needs neither it nor the target.
    vector3<double> misfit(const vector3<double>& target) const {
        const vector3<double> a = mat2euler(A, convention);
        return {wrapAngle(a.x - target.x) * weights.x, wrapAngle(a.y - target.y) * weights.y,
                wrapAngle(a.z - target.z) * weights.z};
    }
    vector3<double> row(const matrix3x3<double>& dA) const { return hadamard(dmat2euler(A, dA, convention), weights); }
};

}  // namespace

// ---- residual ids ----

namespace {

// The values start at 1 and follow the order of `sizes` in residualRef, which casts a list
// position plus one to this type.
enum ResidualKind { AntennaKind = 1, CalibrationKind, OffsetLocation, OffsetRotation, Bias, CameraLocation, Shutter,
                    CameraRotation, ControlPointPrior, ObservationKind, ScalebarKind, NoKind };

struct ResidualRef {
    ResidualKind kind = NoKind;
    uint64_t index = 0;
};

}  // namespace

// Ids number the lists end to end. With 2 antenna priors and 1 calibration prior, id 1 is antenna
// prior 1, id 2 is calibration prior 0, and id 3 falls to the next non-empty list. An id past the
// end gives NoKind. Adding an entry to an early list shifts the ids of the later ones.
static ResidualRef residualRef(const BlockOptimizer& o, uint64_t id) {
    const size_t sizes[11] = {o.antennaPriors.size(),        o.calibrationPriors.size(),  o.offsetLocationPriors.size(),
                              o.offsetRotationPriors.size(), o.biasPriors.size(),         o.cameraLocationPriors.size(),
                              o.shutterPriors.size(),        o.cameraRotationPriors.size(), o.controlPointPriors.size(),
                              o.controlObservations.size(),  o.scalebarResiduals.size()};
    uint64_t base = 0;
    for (int k = 0; k < 11; ++k) {
        if (id < base + sizes[k]) return {static_cast<ResidualKind>(k + 1), id - base};
        base += sizes[k];
    }
    return {};
}

void BlockOptimizer::residualIds(std::vector<uint64_t>& ids) const {
    ids.clear();
    // Has to add up the same eleven lists as residualRef, otherwise ids would be missing or
    // resolve to NoKind.
    const uint64_t total = antennaPriors.size() + calibrationPriors.size() + offsetLocationPriors.size() +
                           offsetRotationPriors.size() + biasPriors.size() + cameraLocationPriors.size() +
                           shutterPriors.size() + cameraRotationPriors.size() + controlPointPriors.size() +
                           controlObservations.size() + scalebarResiduals.size();
    for (uint64_t i = 0; i < total; ++i) ids.push_back(i);
}

// An index outside the map throws. A negative entry marks an image without a block and gives null,
// which callers treat as nothing to evaluate.
const BlockOptimizer::ImageBlock* BlockOptimizer::imageBlockOf(const Blocks& b, uint32_t imageIndex, int line) const {
    if (imageIndex >= imageMap.size()) indexOutOfRange(int32_t(1928374655), imageIndex, imageMap.size(), line);
    const int64_t i = imageMap[imageIndex];
    return i < 0 ? nullptr : &b.images.at(static_cast<size_t>(i));
}

uint64_t BlockOptimizer::residualSize(uint64_t id) const {
    const ResidualRef r = residualRef(*this, id);
    switch (r.kind) {
    case AntennaKind: return 9;
    case CalibrationKind: return blocks.sensors.at(calibrationPriors[r.index].sensor).calibrationCount();
    case OffsetLocation:
    case OffsetRotation:
    case Bias:
    case CameraLocation:
    case CameraRotation:
    case ControlPointPrior: return 3;
    case Shutter: return blocks.images.at(static_cast<size_t>(shutterPriors[r.index].image)).shutterCount();
    case ObservationKind: {
        // Depth counts as a third component when the sensor provides it and the measured value is
        // not zero. An observation without an image block still reports 2, though its evaluation
        // returns before writing.
        const ControlObservationResidual& o = controlObservations[r.index];
        const ImageBlock* im = imageBlockOf(blocks, o.imageIndex, __LINE__);
        const bool depth = im && blocks.sensors.at(static_cast<size_t>(im->sensor)).hasDepth && o.depth != 0.0f;
        return depth ? 3 : 2;
    }
    case ScalebarKind: return 1;
    default: return 0;
    }
}

// The list order is a contract: evaluateCameraResidual writes its rows block by block in this
// sequence. Blocks that are not listed are left out here and get no rows there.
void BlockOptimizer::residualBlocks(uint64_t id, std::vector<uint64_t>& list) const {
    list.clear();
    const ResidualRef r = residualRef(*this, id);
    auto component = [&](int64_t c) {
        if (c >= 0 && blocks.components.at(static_cast<size_t>(c)).listed())
            list.push_back(blocks.components[static_cast<size_t>(c)].number);
    };
    auto antenna = [&](int64_t a) {
        if (a >= 0 && blocks.antennas.at(static_cast<size_t>(a)).listed())
            list.push_back(blocks.antennas[static_cast<size_t>(a)].number);
    };
    auto sensor = [&](int64_t s) {
        if (s >= 0 && blocks.sensors.at(static_cast<size_t>(s)).listed())
            list.push_back(blocks.sensors[static_cast<size_t>(s)].number);
    };
    auto station = [&](int64_t s) {
        if (s >= 0 && blocks.stations.at(static_cast<size_t>(s)).listed())
            list.push_back(blocks.stations[static_cast<size_t>(s)].number);
    };
    auto camera = [&](int64_t c) {
        if (c >= 0 && blocks.cameras.at(static_cast<size_t>(c)).listed())
            list.push_back(blocks.cameras[static_cast<size_t>(c)].number);
    };
    auto image = [&](const ImageBlock* im) {
        if (im && im->listed()) list.push_back(im->number);
    };
    auto controlPoint = [&](int64_t c) {
        if (c >= 0 && blocks.controlPoints.at(static_cast<size_t>(c)).listed())
            list.push_back(blocks.controlPoints[static_cast<size_t>(c)].number);
    };
    switch (r.kind) {
    case AntennaKind: antenna(static_cast<int64_t>(antennaPriors[r.index].antenna)); break;
    case CalibrationKind: sensor(static_cast<int64_t>(calibrationPriors[r.index].sensor)); break;
    case OffsetLocation:
        component(offsetLocationPriors[r.index].component);
        sensor(offsetLocationPriors[r.index].block);
        break;
    case OffsetRotation: sensor(offsetRotationPriors[r.index].block); break;
    case Bias:
        component(biasPriors[r.index].component);
        sensor(biasPriors[r.index].block);
        break;
    case CameraLocation: {
        const PositionPrior& p = cameraLocationPriors[r.index];
        const CameraBlock& c = blocks.cameras.at(static_cast<size_t>(p.block));
        component(p.component);
        antenna(c.antenna);
        station(c.station);
        camera(p.block);
        break;
    }
    case Shutter: image(&blocks.images.at(static_cast<size_t>(shutterPriors[r.index].image))); break;
    case CameraRotation: {
        const RotationPrior& p = cameraRotationPriors[r.index];
        component(p.component);
        antenna(blocks.cameras.at(static_cast<size_t>(p.block)).antenna);
        camera(p.block);
        break;
    }
    case ControlPointPrior:
        component(controlPointPriors[r.index].component);
        controlPoint(controlPointPriors[r.index].block);
        break;
    case ObservationKind: {
        const ControlObservationResidual& o = controlObservations[r.index];
        const ImageBlock* im = imageBlockOf(blocks, o.imageIndex, __LINE__);
        if (!im) break;
        const CameraBlock& c = blocks.cameras.at(static_cast<size_t>(im->camera));
        const ControlPointBlock& cp = blocks.controlPoints.at(o.controlPoint);
        sensor(im->sensor);
        // A direction does not depend on where the station stands, so the station is omitted,
        // matching listStation in observationRows.
        if (!cp.atInfinity) station(c.station);
        camera(im->camera);
        image(im);
        component(cp.component);
        controlPoint(static_cast<int64_t>(o.controlPoint));
        break;
    }
    case ScalebarKind: {
        const ScalebarResidual& s = scalebarResiduals[r.index];
        component(static_cast<int64_t>(s.component));
        // Control points come before stations whichever end they are: with a station at end 0 and
        // a control point at end 1, the control point is listed first. The endRows calls keep to
        // the same order.
        if (s.end0Kind == 0) controlPoint(s.end0);
        if (s.end1Kind == 0) controlPoint(s.end1);
        if (s.end0Kind == 1) station(s.end0);
        if (s.end1Kind == 1) station(s.end1);
        break;
    }
    default: break;
    }
}

// ---- the image observation model ----

namespace {

using Blocks = BlockOptimizer::Blocks;

// One point through station, sensor bias, camera rotation, local frame, sensor offsets and rolling shutter into
// the image calibration's error.
struct Observation {
    const BlockOptimizer::ImageBlock& image;
    const BlockOptimizer::CameraBlock& camera;
    const BlockOptimizer::SensorBlock& sensor;
    const BlockOptimizer::StationBlock& station;
    bool direction = false;
    matrix3x3<double> F = matrix3x3<double>::identity();
    vector3<double> o;
    double x = 0.0, y = 0.0, depth = 0.0;

    // Intermediates of evaluate() that observationRows reads again; M and D are brought up to date
    // just when derivatives are requested.
    vector3<double> d, z, u, q, err;
    double t = 0.0;
    matrix3x3<double> Q, M;
    RollingShutter shutter;
    double D[9] = {};
    bool projected = false;
    bool withDepth = true;  // false: the depth is not measured and takes no part, also not through a weight matrix
    vector2<double> paramBuffer[kMaxCalibrationDerivatives];
    std::vector<vector2<double>> paramHeap;
    const vector2<double>* params = nullptr;

    Observation(const BlockOptimizer::ImageBlock& im, const BlockOptimizer::CameraBlock& c,
                const BlockOptimizer::SensorBlock& s, const BlockOptimizer::StationBlock& st)
        : image(im), camera(c), sensor(s), station(st) {}

    void evaluate(const vector3<double>& X, bool derivatives, bool calibrationDerivatives) {
        // A direction drops the translations on the way: station, bias, frame offset, sensor
        // offset and shutter velocity. Just the rotations remain.
        d = direction ? X : X - (station.position + sensor.bias);
        const vector3<double> yv = camera.rotation.R * d - (direction ? vector3<double>() : o);
        z = F * yv - (direction ? vector3<double>() : sensor.offsetLocation);
        // The row parameter comes from the measured y, not the projected one, so t is a constant
        // and the derivatives need no term for it.
        t = RollingShutter::rowParameter(image.calibration.height, y);
        shutter = RollingShutter(image.shutterAngularVelocity, image.shutterVelocity);
        u = sensor.offsetRotation.R * z - (direction ? vector3<double>() : image.shutterVelocity * t);
        Q = shutter.rotationAt(t);
        q = Q * u;
        const vector3<double> observed{x, y, depth};
        projected = image.calibration.residual(q, observed, err);
        // A point that cannot be projected gets a fixed large error with zero derivatives: it
        // raises the cost of a trial step but exerts no pull on the parameters.
        if (!projected) {
            err = {10000.0, 10000.0, 10000.0};
            for (double& v : D) v = 0.0;
        }
        // Cleared here because the weight matrix applied later can mix the third component into
        // the first two; the third row of D is cleared for the same reason.
        if (!withDepth) err.z = 0.0;
        if (!derivatives) return;
        // M = dq/dX: the shifts in evaluate() do not depend on X and drop out of the chain.
        M = Q * sensor.offsetRotation.R * F * camera.rotation.R;
        if (projected && !image.calibration.residualDerivatives(q, observed, D)) {
            projected = false;
            for (double& v : D) v = 0.0;
        }
        if (!withDepth) D[6] = D[7] = D[8] = 0.0;
        // Stays null unless the projection with derivatives succeeds. calibrationDerivative then
        // returns zeros, so the number of rows does not change.
        params = nullptr;
        if (calibrationDerivatives && projected) {
            const size_t count = image.calibration.parameterDerivativeCount();
            vector2<double>* out = paramBuffer;
            // The fixed buffer avoids an allocation per observation; a calibration with more than
            // 64 derivatives uses the heap instead.
            if (count > kMaxCalibrationDerivatives) {
                paramHeap.resize(count);
                out = paramHeap.data();
            }
            vector2<double> pixel;
            double J[6];
            if (image.calibration.projectWithDerivatives(q, pixel, J, out)) params = out;
        }
    }
    // D dq.
    vector3<double> apply(const vector3<double>& dq) const {
        return {D[0] * dq.x + D[1] * dq.y + D[2] * dq.z, D[3] * dq.x + D[4] * dq.y + D[5] * dq.z,
                D[6] * dq.x + D[7] * dq.y + D[8] * dq.z};
    }
    // The derivative of err by calibration parameter slot `index`. The depth residual is divided by the pixel
    // scale of the observed depth, which is inversely proportional to f, so f also moves the depth component.
    vector3<double> calibrationDerivative(size_t index) const {
        if (!params) return {};
        const Calibration& c = image.calibration;
        // For example, err.z = 3 at f = 1500 gives 3 / 1500 = 0.002 per unit of f. Without a
        // measured depth the term is zero.
        const double depthByF =
            withDepth && index == Calibration::F && c.type != static_cast<int32_t>(SensorType::RPC) && c.f > 0.0 ? err.z / c.f
                                                                                                                 : 0.0;
        return {params[index].x, params[index].y, depthByF};
    }
};

// Calibration rows of a mask, one per free parameter in bit order.
template <class Put>
void calibrationRows(const Observation& ob, const Calibration& c, uint32_t mask, Put put) {
    // Has to visit the parameters just as updateCalibration consumes them: the 18 bits, the 12
    // Ebner values, then the correction coefficients.
    for (int bit = 0; bit < 18; ++bit)
        if (mask & (1u << bit)) put(ob.calibrationDerivative(static_cast<size_t>(bit)));
    if (mask & kEbnerMaskBit)
        for (int k = 0; k < 12; ++k) put(ob.calibrationDerivative(Calibration::kEbnerDerivativeOffset + k));
    if (mask & kCorrectionMaskBit)
        for (size_t j = 0; j < c.corrections.coeffs.size(); ++j)
            put(ob.calibrationDerivative(Calibration::kFourierDerivativeOffset + j));
}

// The rows of everything before the point (sensor, station, camera, image) for an observation; `map` turns the
// derivative of err into the derivative of the weighted misfit.
template <class Map>
void observationRows(Rows& rows, const Observation& ob, Map map, bool listStation) {
    const auto& sensor = ob.sensor;
    const auto& image = ob.image;
    auto viaQ = [&](const vector3<double>& dq) { rows.put(map(ob.apply(dq))); };
    if (sensor.listed()) {
        // The rows go by the sensor's mask but use the image's calibration, into which
        // applyBlockSteps copies the sensor's parameters.
        calibrationRows(ob, image.calibration, sensor.mask, [&](const vector3<double>& e) { rows.put(map(e)); });
        if (!sensor.offsetRotationFixed)
            for (int k = 0; k < 3; ++k) viaQ(ob.Q * (sensor.offsetRotation.D[k] * ob.z));
        if (!sensor.offsetLocationFixed)
            for (int k = 0; k < 3; ++k) {
                // A direction ignores the offset, yet the sensor block is listed with these
                // parameters, so their rows are written as zeros. For a point, z has the offset
                // subtracted, hence the minus sign.
                if (ob.direction) rows.zeros(1);
                else viaQ(ob.Q * (sensor.offsetRotation.R * unitVector(k)) * -1.0);
            }
        if (!sensor.biasFixed)
            for (int k = 0; k < 3; ++k) {
                if (ob.direction) rows.zeros(1);
                else viaQ(column(ob.M, k) * -1.0);
            }
    }
    if (listStation && ob.station.listed()) {
        // On a sphere the station has two parameters, the steps along u and v; otherwise it has
        // three coordinates. The sign comes from subtracting the station from X.
        if (ob.station.onSphere) {
            viaQ((ob.M * ob.station.u) * -1.0);
            viaQ((ob.M * ob.station.v) * -1.0);
        } else {
            for (int k = 0; k < 3; ++k) viaQ(column(ob.M, k) * -1.0);
        }
    }
    if (ob.camera.listed()) {
        // The camera rotation acts on d alone, so its change passes through F, the sensor offset
        // rotation and Q; the frame offset is subtracted later and does not enter.
        const matrix3x3<double> QSF = ob.Q * ob.sensor.offsetRotation.R * ob.F;
        for (int k = 0; k < 3; ++k) viaQ(QSF * (ob.camera.rotation.D[k] * ob.d));
    }
    if (image.listed()) {
        calibrationRows(ob, image.calibration, image.mask, [&](const vector3<double>& e) { rows.put(map(e)); });
        if (!image.angularFixed) {
            matrix3x3<double> dQ[3];
            // u does not depend on the angular velocity, so the change of Q at the fixed t is the
            // whole derivative.
            ob.shutter.rotationDerivativesAt(ob.t, dQ);
            for (int k = 0; k < 3; ++k)
                if (image.shutterMask & (8u << k)) viaQ(dQ[k] * ob.u);
        }
        if (!image.velocityFixed)
            for (int k = 0; k < 3; ++k)
                if (image.shutterMask & (1u << k)) {
                    // u contains minus shutterVelocity times t, hence the factor -t: at t = 0.5 a
                    // unit of velocity shifts u by -0.5.
                    if (ob.direction) rows.zeros(1);
                    else viaQ(ob.Q * unitVector(k) * -ob.t);
                }
    }
}

// The weight matrix of a projection's local frame: rows of the rotation of vector g0..g2 scaled by g3..g5.
matrix3x3<double> frameWeights(const ProjectionFrame* frame) {
    if (!frame) return matrix3x3<double>::identity();
    const auto& g = frame->values;
    bool zero = true;
    for (int k = 0; k < 6; ++k) zero = zero && g[k] == 0.0f;
    // Six zeros are treated as no weighting. Taken literally, the zero scales would remove the
    // observation from the adjustment.
    if (zero) return matrix3x3<double>::identity();
    const double omega[3] = {g[0], g[1], g[2]};
    double R[9];
    rotationVectorToMatrix(omega, R);
    matrix3x3<double> G;
    // Row r of the rotation is scaled by g[3 + r]: with a zero rotation vector and scales 2, 1, 0
    // the matrix is diag(2, 1, 0), which doubles the x error and drops the third component.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) G(r, c) = R[3 * r + c] * g[3 + r];
    return G;
}

}  // namespace

// A point whose component index lies outside the map counts as kNotMapped, and so matches cameras
// carrying that same value.
bool BlockOptimizer::samePointComponent(const Blocks& b, const ImageBlock& image, const Point& point) const {
    const int64_t pointComponent = point.componentIndex < componentMap.size() ? componentMap[point.componentIndex] : kNotMapped;
    return b.cameras.at(static_cast<size_t>(image.camera)).component == pointComponent;
}

// The ids are projection indices within the point's track. Images without a block and images whose
// camera belongs to another component are passed over; cost() applies the same two tests, so both
// cover the same projections.
void BlockOptimizer::pointResidualIds(uint64_t p, std::vector<uint64_t>& ids) const {
    ids.clear();
    if (p >= pointBlockCount()) return;
    const Point& point = pointOf(p);
    const auto [first, last] = block_->trackProjections(point.trackIndex, 5101);
    for (uint64_t k = first; k < last; ++k) {
        const ImageBlock* im = imageBlockOf(blocks, block_->projections[k].imageIndex, __LINE__);
        if (im && samePointComponent(blocks, *im, point)) ids.push_back(k);
    }
}

// Has to agree with `dim` in evaluateTiePoint: a direction has no distance and stays at 2 even
// when a depth was measured.
uint64_t BlockOptimizer::pointResidualSize(uint64_t p, uint64_t id) const {
    if (p >= pointList.size()) return 2;
    const Projection& pr = block_->projections.at(id);
    const ImageBlock* im = imageBlockOf(blocks, pr.imageIndex, __LINE__);
    const bool depth = im && blocks.sensors.at(static_cast<size_t>(im->sensor)).hasDepth && pr.depth != 0.0f;
    return depth ? 3 : 2;
}

// Sensor, station, camera and image come in the order of observationRows, and the point's own
// block is last, as its rows are. Point blocks are numbered after the order.size() other blocks:
// with 10 of those, point 3 is block 13.
void BlockOptimizer::pointResidualBlocks(uint64_t p, uint64_t id, std::vector<uint64_t>& list) const {
    list.clear();
    const Projection& pr = block_->projections.at(id);
    const ImageBlock* im = imageBlockOf(blocks, pr.imageIndex, __LINE__);
    if (im) {
        const SensorBlock& s = blocks.sensors.at(static_cast<size_t>(im->sensor));
        const CameraBlock& c = blocks.cameras.at(static_cast<size_t>(im->camera));
        if (s.listed()) list.push_back(s.number);
        if (p < pointList.size() && c.station >= 0 && blocks.stations.at(static_cast<size_t>(c.station)).listed())
            list.push_back(blocks.stations[static_cast<size_t>(c.station)].number);
        if (c.listed()) list.push_back(c.number);
        if (im->listed()) list.push_back(im->number);
    }
    list.push_back(order.size() + p);
}

void BlockOptimizer::evaluateTiePoint(const Blocks& b, uint64_t projection, const vector3<double>& X, bool direction,
                                      double* cost, const VectorRef& residual, const MatrixRef& jacobian) const {
    const Projection& pr = block_->projections.at(projection);
    const ImageBlock* im = imageBlockOf(b, pr.imageIndex, __LINE__);
    // The outputs stay as the caller set them, which is why cost() starts its local value at zero.
    if (!im) return;
    const CameraBlock& camera = b.cameras.at(static_cast<size_t>(im->camera));
    const SensorBlock& sensor = b.sensors.at(static_cast<size_t>(im->sensor));
    // Observation holds a reference, so a camera without a station needs an object that outlives
    // it. C++ initialises this one once even when several threads arrive together, as they can
    // from cost().
    static const StationBlock kNoStation;
    const StationBlock& station = camera.station >= 0 ? b.stations.at(static_cast<size_t>(camera.station)) : kNoStation;
    Observation ob(*im, camera, sensor, station);
    ob.direction = direction;
    // An index past the array means no frame: F and o keep their defaults, and frameWeights
    // receives null.
    const ProjectionFrame* frame = pr.frameIndex < block_->projectionFrames.size() ? &block_->projectionFrames[pr.frameIndex] : nullptr;
    if (frame) {
        for (int k = 0; k < 9; ++k) ob.F.m[k] = frame->values[9 + k];
        ob.o = {frame->values[6], frame->values[7], frame->values[8]};
    }
    ob.x = pr.x;
    ob.y = pr.y;
    ob.depth = pr.depth;
    const bool wantJ = jacobian.data != nullptr;
    const bool calibrationRowsWanted = sensor.calibrationCount() > 0 || calibrationParamCount(im->calibration, im->mask) > 0;
    const uint64_t dim = (!direction && sensor.hasDepth && pr.depth != 0.0f) ? 3 : 2;
    ob.withDepth = dim == 3;
    ob.evaluate(X, wantJ, wantJ && calibrationRowsWanted);

    double w = options.tiePointWeight;
    // A larger size lowers the weight: 1.0 with size 4 becomes 0.25. A size of zero leaves the
    // weight as it is instead of dividing by zero.
    if (pr.size != 0.0f) w /= pr.size;
    const matrix3x3<double> G = frameWeights(frame);
    const vector3<double> mv = G * ob.err * w;
    double m[3] = {mv.x, mv.y, mv.z};
    double s = 0.0;
    for (uint64_t k = 0; k < dim; ++k) s += m[k] * m[k];

    // Robust rescaling; at zero misfit its limit leaves everything unchanged.
    double rho = s, sigma = 1.0, kappa = 0.0;
    const double c = options.robustScale;
    if (options.robustLoss == 1 && s >= c * c) {
        // Linear growth beyond c. With c = 1 and misfit (2, 0): s = 4, rho = 3, rho' = 0.5, sigma
        // = 0.866 and kappa = -0.25 / 3.464 = -0.072. A unit x derivative becomes 0.866 - 0.072 *
        // 4 = 0.577, the slope of sqrt(2r - 1) at r = 2. At s = c * c the result joins the
        // unscaled case, with sigma = 1 and kappa = 0.
        rho = 2.0 * c * std::sqrt(s) - c * c;
        const double rhoPrime = c / std::sqrt(s);
        sigma = std::sqrt(rho / s);
        kappa = (rhoPrime - sigma * sigma) / (s * sigma);
    } else if (options.robustLoss == 2 && s > 0.0) {
        // Logarithmic growth: with c = 1 and s = 1, rho = ln 2 = 0.693, rho' = 0.5 and sigma =
        // 0.833. The condition s > 0 keeps a zero misfit out of the divisors.
        const double a = s / (c * c);
        rho = c * c * std::log1p(a);
        const double rhoPrime = 1.0 / (1.0 + a);
        sigma = std::sqrt(rho / s);
        kappa = (rhoPrime - sigma * sigma) / (s * sigma);
    }

    if (wantJ) {
        Rows rows(jacobian, dim);
        auto map = [&](const vector3<double>& e) { return G * e * w; };
        observationRows(rows, ob, map, !direction);
        if (direction) {
            vector3<double> t1, t2;
            directionTangents(X, t1, t2);
            // t2 comes before t1, because updateDirection moves along t2 by d[0].
            rows.put(map(ob.apply(ob.M * t2)));
            rows.put(map(ob.apply(ob.M * t1)));
        } else {
            // updatePoint multiplies the increment by this factor, so the derivative by the
            // increment carries it as well.
            const double f = pointFactor(X);
            for (int k = 0; k < 3; ++k) rows.put(map(ob.apply(column(ob.M, k) * f)));
        }
        rows.finish();
        if (sigma != 1.0 || kappa != 0.0)
            for (uint64_t r = 0; r < jacobian.rows; ++r) {
                double* j = jacobian.data + r * jacobian.cols;
                double mj = 0.0;
                // mj is the misfit dotted with this row and needs the unscaled m, which is why
                // sigma is applied to m after the rows are done.
                for (uint64_t k = 0; k < dim; ++k) mj += m[k] * j[k];
                for (uint64_t k = 0; k < dim; ++k) j[k] = sigma * j[k] + kappa * mj * m[k];
            }
    }
    for (uint64_t k = 0; k < dim; ++k) m[k] *= sigma;
    writeResidual(residual, m, dim);
    // Equals half the squared norm of the rescaled misfit, so cost and residual agree.
    if (cost) *cost = 0.5 * rho;
}

void BlockOptimizer::evaluateCameraResidual(const Blocks& b, uint64_t id, double* cost, const VectorRef& residual,
                                            const MatrixRef& jacobian) const {
    const ResidualRef r = residualRef(*this, id);
    if (r.kind == NoKind) return;
    const uint64_t dim = residualSize(id);
    Rows rows(jacobian, dim);
    const bool J = rows.active();
    // m has room for 32 values. The limit matters for calibration priors, whose size grows with
    // the free parameters; the other kinds have at most 9.
    if (dim > 32) throw std::runtime_error("Wrong residual size");
    double m[32] = {};
    auto vec = [&](const vector3<double>& v, int offset) {
        m[offset] = v.x;
        m[offset + 1] = v.y;
        m[offset + 2] = v.z;
    };
    switch (r.kind) {
    case AntennaKind: {
        const AntennaPrior& p = antennaPriors[r.index];
        const AntennaBlock& a = b.antennas.at(p.antenna);
        vec(hadamard(a.location - p.location, p.locationWeights), 0);
        // Measuring the turn between boresight and prior, rather than two sets of angles, makes
        // the target zero: equal rotations give the identity matrix.
        const AnglePrior angles{a.boresight.R * p.rotation.transposed(), 1u, p.rotationWeights};
        vec(angles.misfit({}), 3);
        vec(hadamard(a.bias - p.bias, p.biasWeights), 6);
        if (J && a.listed()) {
            if (!a.locationFixed)
                for (int k = 0; k < 3; ++k) rows.unit(k, p.locationWeights[k]);
            if (!a.rotationFixed)
                for (int k = 0; k < 3; ++k) {
                    const vector3<double> d = angles.row(a.boresight.D[k] * p.rotation.transposed());
                    // Filled by hand because put() writes to columns 0 to 2, and the angles occupy
                    // 3 to 5.
                    double* row = rows.next();
                    row[3] = d.x;
                    row[4] = d.y;
                    row[5] = d.z;
                }
            if (!a.biasFixed)
                for (int k = 0; k < 3; ++k) rows.unit(6 + k, p.biasWeights[k]);
        }
        break;
    }
    case CalibrationKind: {
        const CalibrationPrior& p = calibrationPriors[r.index];
        const SensorBlock& s = b.sensors.at(p.sensor);
        // Counts the slots of m, which are packed without gaps in bit order: mask 0x9 puts
        // parameter 0 in m[0] and parameter 3 in m[1].
        uint64_t k = 0;
        for (int bit = 0; bit < 18; ++bit) {
            if (!(s.mask & (1u << bit)) || bit == 5) continue;
            if (k >= dim) throw std::runtime_error("Wrong residual size");
            m[k++] = (s.calibration.param(bit) - p.target.param(bit)) * p.weights.param(bit);
        }
        if (k != dim) throw std::runtime_error("Wrong residual size");
        if (J && s.listed()) {
            uint64_t column = 0;
            for (int bit = 0; bit < 18; ++bit)
                if (s.mask & (1u << bit)) rows.unit(column++, p.weights.param(bit));
            // The rest of the sensor block has no influence on this prior but still has its rows.
            rows.zeros(s.dimension() - s.calibrationCount());
        }
        break;
    }
    case OffsetLocation: {
        const PositionPrior& p = offsetLocationPriors[r.index];
        const Similarity S = similarityOf(b, p.component);
        const SensorBlock& s = b.sensors.at(static_cast<size_t>(p.block));
        // The offset is multiplied by the component's scale before the comparison, so the scale
        // row is W times the offset. Rotation and translation of the component do not enter and
        // get zero rows.
        vec(p.W * (s.offsetLocation * S.s - p.target), 0);
        if (J) {
            componentRows(rows, S, [](const matrix3x3<double>&) { return vector3<double>(); },
                          [&] { return p.W * s.offsetLocation; }, [](int) { return vector3<double>(); });
            if (s.listed()) {
                rows.zeros(s.calibrationCount() + (s.offsetRotationFixed ? 0 : 3));
                if (!s.offsetLocationFixed)
                    for (int k = 0; k < 3; ++k) rows.put(column(p.W, k) * S.s);
                if (!s.biasFixed) rows.zeros(3);
            }
        }
        break;
    }
    case OffsetRotation: {
        const RotationPrior& p = offsetRotationPriors[r.index];
        const SensorBlock& s = b.sensors.at(static_cast<size_t>(p.block));
        // The offset rotation enters transposed, so its derivative is the transposed D[k] between
        // the same two matrices.
        const AnglePrior angles{p.M1 * s.offsetRotation.R.transposed() * p.M2, static_cast<unsigned>(p.convention),
                                p.weights};
        vec(angles.misfit(p.angles), 0);
        if (J && s.listed()) {
            rows.zeros(s.calibrationCount());
            if (!s.offsetRotationFixed)
                for (int k = 0; k < 3; ++k) rows.put(angles.row(p.M1 * s.offsetRotation.D[k].transposed() * p.M2));
            rows.zeros((s.offsetLocationFixed ? 0 : 3) + (s.biasFixed ? 0 : 3));
        }
        break;
    }
    case Bias: {
        const PositionPrior& p = biasPriors[r.index];
        const Similarity S = similarityOf(b, p.component);
        const SensorBlock& s = b.sensors.at(static_cast<size_t>(p.block));
        // The component turns and scales the bias, but its translation does not enter, hence the
        // zero translation rows.
        vec(p.W * (S.R * s.bias * S.s - p.target), 0);
        if (J) {
            componentRows(rows, S, [&](const matrix3x3<double>& D) { return p.W * (D * s.bias) * S.s; },
                          [&] { return p.W * (S.R * s.bias); }, [](int) { return vector3<double>(); });
            if (s.listed()) {
                rows.zeros(s.calibrationCount() + (s.offsetRotationFixed ? 0 : 3) + (s.offsetLocationFixed ? 0 : 3));
                if (!s.biasFixed)
                    for (int k = 0; k < 3; ++k) rows.put(p.W * column(S.R, k) * S.s);
            }
        }
        break;
    }
    case CameraLocation: {
        const PositionPrior& p = cameraLocationPriors[r.index];
        const Similarity S = similarityOf(b, p.component);
        const CameraBlock& c = b.cameras.at(static_cast<size_t>(p.block));
        const AntennaBlock* a = c.antenna >= 0 ? &b.antennas.at(static_cast<size_t>(c.antenna)) : nullptr;
        const StationBlock& st = b.stations.at(static_cast<size_t>(c.station));
        // Without an antenna the camera carries no lever arm, boresight or bias.
        const vector3<double> L = a ? a->location : vector3<double>();
        const vector3<double> bias = a ? a->bias : vector3<double>();
        const matrix3x3<double> Rt = c.rotation.R.transposed();
        // The lever arm is added unscaled, so S.s multiplies the station position alone, and the
        // scale and station rows follow from that. With S.s = 2, position (1, 0, 0) and Rt * L =
        // (0, 0, 1), inner is (2, 0, 1).
        const vector3<double> inner = st.position * S.s + Rt * L;
        const vector3<double> d = S.R * inner + S.t - p.target;
        vec(p.W * d + hadamard(p.weights, bias), 0);
        if (J) {
            componentRows(rows, S, [&](const matrix3x3<double>& D) { return p.W * (D * inner); },
                          [&] { return p.W * (S.R * st.position); }, [&](int k) { return column(p.W, k); });
            if (a && a->listed()) {
                if (!a->locationFixed)
                    for (int k = 0; k < 3; ++k) rows.put(p.W * (S.R * (Rt * unitVector(k))));
                // The boresight has no effect on the position, but a free one still has three rows
                // in the antenna block.
                if (!a->rotationFixed) rows.zeros(3);
                if (!a->biasFixed)
                    for (int k = 0; k < 3; ++k) rows.unit(k, p.weights[k]);
            }
            if (st.listed()) {
                if (st.onSphere) {
                    rows.put(p.W * (S.R * st.u) * S.s);
                    rows.put(p.W * (S.R * st.v) * S.s);
                } else {
                    for (int k = 0; k < 3; ++k) rows.put(p.W * column(S.R, k) * S.s);
                }
            }
            // The camera rotation moves the position through the lever arm alone; without an
            // antenna these three rows are zero.
            if (c.listed())
                for (int k = 0; k < 3; ++k) rows.put(p.W * (S.R * (c.rotation.D[k].transposed() * L)));
        }
        break;
    }
    case Shutter: {
        const ShutterPrior& p = shutterPriors[r.index];
        const ImageBlock& im = b.images.at(static_cast<size_t>(p.image));
        // Components are packed in the order of the image block's increments: mask 0x9 with both
        // groups free puts the first angular component in m[0] and the first velocity component in
        // m[1].
        uint64_t k = 0;
        if (!im.angularFixed)
            for (int c = 0; c < 3; ++c)
                if (im.shutterMask & (8u << c)) m[k++] = (im.shutterAngularVelocity[c] - p.angularVelocity[c]) * p.angularWeight;
        if (!im.velocityFixed)
            for (int c = 0; c < 3; ++c)
                if (im.shutterMask & (1u << c)) m[k++] = (im.shutterVelocity[c] - p.velocity[c]) * p.velocityWeight;
        if (J && im.listed()) {
            rows.zeros(calibrationParamCount(im.calibration, im.mask));
            uint64_t column = 0;
            if (!im.angularFixed)
                for (int c = 0; c < 3; ++c)
                    if (im.shutterMask & (8u << c)) rows.unit(column++, p.angularWeight);
            if (!im.velocityFixed)
                for (int c = 0; c < 3; ++c)
                    if (im.shutterMask & (1u << c)) rows.unit(column++, p.velocityWeight);
        }
        break;
    }
    case CameraRotation: {
        const RotationPrior& p = cameraRotationPriors[r.index];
        const Similarity S = similarityOf(b, p.component);
        const CameraBlock& c = b.cameras.at(static_cast<size_t>(p.block));
        const AntennaBlock* a = c.antenna >= 0 ? &b.antennas.at(static_cast<size_t>(c.antenna)) : nullptr;
        const matrix3x3<double> B = a ? a->boresight.R : matrix3x3<double>::identity();
        const matrix3x3<double> Rt = c.rotation.R.transposed();
        // The derivative by one factor of this product keeps the others in place, as the rows
        // below do. The component's scale and translation turn nothing, and neither do the
        // antenna's location and bias, so their rows are zero.
        const AnglePrior angles{p.M1 * S.R * Rt * B, static_cast<unsigned>(p.convention), p.weights};
        vec(angles.misfit(p.angles), 0);
        if (J) {
            componentRows(rows, S, [&](const matrix3x3<double>& D) { return angles.row(p.M1 * D * Rt * B); },
                          [] { return vector3<double>(); }, [](int) { return vector3<double>(); });
            if (a && a->listed()) {
                if (!a->locationFixed) rows.zeros(3);
                if (!a->rotationFixed)
                    for (int k = 0; k < 3; ++k) rows.put(angles.row(p.M1 * S.R * Rt * a->boresight.D[k]));
                if (!a->biasFixed) rows.zeros(3);
            }
            if (c.listed())
                for (int k = 0; k < 3; ++k) rows.put(angles.row(p.M1 * S.R * c.rotation.D[k].transposed() * B));
        }
        break;
    }
    case ControlPointPrior: {
        const PositionPrior& p = controlPointPriors[r.index];
        const Similarity S = similarityOf(b, p.component);
        const ControlPointBlock& cp = b.controlPoints.at(static_cast<size_t>(p.block));
        vec(p.W * (S.R * cp.position * S.s + S.t - p.target), 0);
        if (J) {
            componentRows(rows, S, [&](const matrix3x3<double>& D) { return p.W * (D * cp.position) * S.s; },
                          [&] { return p.W * (S.R * cp.position); }, [&](int k) { return column(p.W, k); });
            if (cp.listed()) {
                // The control point moves through updatePoint, whose factor belongs in the
                // derivative along with the scale.
                const double f = pointFactor(cp.position);
                for (int k = 0; k < 3; ++k) rows.put(p.W * column(S.R, k) * (S.s * f));
            }
        }
        break;
    }
    case ObservationKind: {
        const ControlObservationResidual& o = controlObservations[r.index];
        const ImageBlock* im = imageBlockOf(b, o.imageIndex, __LINE__);
        if (!im) return;
        const CameraBlock& camera = b.cameras.at(static_cast<size_t>(im->camera));
        const SensorBlock& sensor = b.sensors.at(static_cast<size_t>(im->sensor));
        const StationBlock& station = b.stations.at(static_cast<size_t>(camera.station));
        const ControlPointBlock& cp = b.controlPoints.at(o.controlPoint);
        const Similarity S = similarityOf(b, cp.component);
        // A camera without a component is compared with the control point after the component's
        // similarity has been applied to it. Otherwise the position is used as stored, and the
        // similarity has no influence on the error.
        const bool viaComponent = camera.component < 0;
        const vector3<double> X = viaComponent ? S.R * cp.position * S.s + S.t : cp.position;
        const matrix3x3<double> K = viaComponent ? matrix3x3<double>{} : matrix3x3<double>::identity();
        Observation ob(*im, camera, sensor, station);
        ob.direction = cp.atInfinity;
        ob.F = o.F;
        ob.o = o.offset;
        ob.x = o.x;
        ob.y = o.y;
        ob.depth = o.depth;
        // Keeps an unmeasured depth out of the error. vec still writes three values, of which
        // writeResidual reads the first dim.
        ob.withDepth = dim == 3;
        ob.evaluate(X, J, J && (sensor.calibrationCount() > 0 || calibrationParamCount(im->calibration, im->mask) > 0));
        vec(ob.err * o.weight, 0);
        if (J) {
            auto map = [&](const vector3<double>& e) { return e * o.weight; };
            observationRows(rows, ob, map, !cp.atInfinity);
            // Kc is the derivative of X by the control point: S.s * S.R through the component, the
            // identity otherwise.
            matrix3x3<double> Kc = K;
            if (viaComponent)
                for (int k = 0; k < 9; ++k) Kc.m[k] = S.R.m[k] * S.s;
            if (S.block && S.block->listed()) {
                if (viaComponent) {
                    componentRows(rows, S, [&](const matrix3x3<double>& D) { return map(ob.apply(ob.M * (D * cp.position) * S.s)); },
                                  [&] { return map(ob.apply(ob.M * (S.R * cp.position))); },
                                  [&](int k) { return map(ob.apply(column(ob.M, k))); });
                } else {
                    // residualBlocks lists the component whether or not the similarity was used,
                    // so here its rows are written as zeros.
                    rows.zeros(S.block->dimension());
                }
            }
            if (cp.listed()) {
                if (cp.atInfinity) {
                    vector3<double> t1, t2;
                    directionTangents(cp.position, t1, t2);
                    rows.put(map(ob.apply(ob.M * (Kc * t2))));
                    rows.put(map(ob.apply(ob.M * (Kc * t1))));
                } else {
                    const double f = pointFactor(cp.position);
                    for (int k = 0; k < 3; ++k) rows.put(map(ob.apply(ob.M * (column(Kc, k) * f))));
                }
            }
        }
        break;
    }
    case ScalebarKind: {
        const ScalebarResidual& s = scalebarResiduals[r.index];
        const Similarity S = similarityOf(b, static_cast<int64_t>(s.component));
        auto endPosition = [&](uint32_t index, uint32_t kind) {
            return kind == 0 ? b.controlPoints.at(index).position : b.stations.at(index).position;
        };
        const vector3<double> A = endPosition(s.end0, s.end0Kind), B = endPosition(s.end1, s.end1Kind);
        const double L = (A - B).norm();
        // Ends 2 apart with scale 1.5, nominal length 2.5 and weight 10 give (3 - 2.5) * 10 = 5,
        // and the scale row is 2 * 10 = 20. Turning or shifting the component changes no length,
        // so those rows are zero.
        m[0] = (S.s * L - s.length) * s.weight;
        if (J) {
            componentRows(rows, S, [](const matrix3x3<double>&) { return vector3<double>(); },
                          [&] { return vector3<double>{L * s.weight, 0, 0}; }, [](int) { return vector3<double>(); });
            // Coincident ends have no direction: their rows are zero rather than a division by L = 0.
            const vector3<double> g = L > 0.0 ? (A - B) * (S.s * s.weight / L) : vector3<double>();
            // gg is the derivative by the end's position: g for end 0 and -g for end 1. A control
            // point row carries the factor of updatePoint, and a station on a sphere gets the
            // projections on u and v.
            auto endRows = [&](uint32_t index, uint32_t kind, const vector3<double>& gg) {
                if (kind == 0) {
                    const ControlPointBlock& cp = b.controlPoints.at(index);
                    if (!cp.listed()) return;
                    const double f = pointFactor(cp.position);
                    for (int k = 0; k < 3; ++k) rows.unit(0, gg[k] * f);
                } else {
                    const StationBlock& st = b.stations.at(index);
                    if (!st.listed()) return;
                    if (st.onSphere) {
                        rows.unit(0, gg.dot(st.u));
                        rows.unit(0, gg.dot(st.v));
                    } else {
                        for (int k = 0; k < 3; ++k) rows.unit(0, gg[k]);
                    }
                }
            };
            if (s.end0Kind == 0) endRows(s.end0, 0, g);
            if (s.end1Kind == 0) endRows(s.end1, 0, g * -1.0);
            if (s.end0Kind == 1) endRows(s.end0, 1, g);
            if (s.end1Kind == 1) endRows(s.end1, 1, g * -1.0);
        }
        break;
    }
    default: return;
    }
    if (J) rows.finish();
    writeResidual(residual, m, dim);
    if (cost) *cost = halfSquares(m, dim);
}

// An empty step avoids the copy. Otherwise the result refers to `scratch`, which the caller must
// keep alive while it uses the reference.
const BlockOptimizer::Blocks& BlockOptimizer::blocksFor(const BlockVector& step, Blocks& scratch) const {
    if (step.empty()) return blocks;
    scratch = blocks;
    applyBlockSteps(scratch, step);
    return scratch;
}

void BlockOptimizer::evaluateResidual(uint64_t r, double* cost, const VectorRef& residual, const MatrixRef& jacobian,
                                      const BlockVector& step) const {
    // A non-empty step copies the blocks for this one residual; value and Jacobian then belong to
    // the moved state.
    Blocks scratch;
    evaluateCameraResidual(blocksFor(step, scratch), r, cost, residual, jacobian);
}

void BlockOptimizer::evaluatePointResidual(uint64_t p, uint64_t r, double* cost, const VectorRef& residual,
                                           const MatrixRef& jacobian, const BlockVector& step) const {
    if (p >= pointBlockCount()) return;
    Blocks scratch;
    const Blocks& b = blocksFor(step, scratch);
    const bool direction = p >= pointList.size();
    // X is a local copy, so the stored point stays where it is while the trial increment is
    // applied.
    vector3<double> X = pointOf(p).position();
    if (!step.empty()) {
        const VectorRef d = step.block(order.size() + p);
        if (d.size != (direction ? 2u : 3u)) throw std::runtime_error("Wrong parameter size");
        if (direction) updateDirection(X, d.data);
        else updatePoint(X, d.data);
    }
    evaluateTiePoint(b, r, X, direction, cost, residual, jacobian);
}

// Sums the residuals with ids first and then the tie points, with the points and directions moved
// by their own segments of the step. With an empty step this is the cost of the current state.
double BlockOptimizer::cost(const BlockVector& step) const {
    Blocks scratch;
    const Blocks& b = blocksFor(step, scratch);
    double total = 0.0;
    std::vector<uint64_t> ids;
    residualIds(ids);
    for (uint64_t id : ids) {
        double c = 0.0;
        evaluateCameraResidual(b, id, &c, VectorRef(), MatrixRef());
        total += c;
    }
    const uint64_t P = order.size();
    for (int list = 0; list < 2; ++list) {
        const std::vector<uint32_t>& indices = list == 0 ? pointList : directionList;
        const uint64_t base = list == 0 ? 0 : pointList.size();
        const int64_t n = static_cast<int64_t>(indices.size());
        // An exception must not leave the OpenMP region, so the first one is kept under the
        // critical section and thrown after the loop; the other iterations still run.
        std::exception_ptr failure;
        double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum) if (n > 256)
        for (int64_t i = 0; i < n; ++i) {
            try {
                if (indices[i] >= block_->points.size())
                    throwAssertionError<memory_failure>("Out of range point id", __LINE__, indices[i], block_->points.size());
                const Point& point = block_->points[indices[i]];
                // A point that isPointDisabled reports keeps its block number and step segment but
                // adds nothing to the cost.
                if (!point.valid()) continue;
                vector3<double> X = point.position();
                if (!step.empty()) {
                    const VectorRef d = step.block(P + base + static_cast<uint64_t>(i));
                    if (d.size != (list == 0 ? 3u : 2u)) throw std::runtime_error("Wrong parameter size");
                    if (list == 0) updatePoint(X, d.data);
                    else updateDirection(X, d.data);
                }
                const auto [first, last] = block_->trackProjections(point.trackIndex, 5102);
                for (uint64_t k = first; k < last; ++k) {
                    const ImageBlock* im = imageBlockOf(b, block_->projections[k].imageIndex, __LINE__);
                    if (!im || !samePointComponent(b, *im, point)) continue;
                    double c = 0.0;
                    evaluateTiePoint(b, k, X, list == 1, &c, VectorRef(), MatrixRef());
                    // The threads' partial sums are combined by the reduction in no fixed order,
                    // so the last digits of the cost can vary between runs.
                    sum += c;
                }
            } catch (...) {
#pragma omp critical(sfm_block_cost_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        total += sum;
    }
    return total;
}

}  // namespace SFM
