// Parameter blocks of the geometric adjustment and how a solver step moves them.

#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/block_optimizer_internal.h"

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "geom/rotation.h"

#include <omp.h>

#include <bit>
#include <cmath>
#include <stdexcept>

namespace SFM {

// Keeps the adjustable quantities as typed blocks and turns a solver step into new values.
// applyBlockSteps walks the blocks in `order`, lets Segment hand out a block's increments in a
// fixed sequence and then copies sensor calibration into the images; applyStep does this on the
// stored blocks and goes on to move points and directions. The dimension methods,
// calibrationParamCount and blockSize give the matching segment lengths, so a change in what a
// block consumes has to be made in both places.
uint64_t calibrationParamCount(const Calibration& calibration, uint32_t mask) {
    uint64_t n = static_cast<uint64_t>(std::popcount(mask & 0x3FFFFu));
    if (mask & kEbnerMaskBit) n += 12;
    if (mask & kCorrectionMaskBit) n += calibration.corrections.coeffs.size();
    return n;
}

// Restricts a mask to what the sensor type supports. On the frame types a free parameter among
// bits 6 to 17 switches distortion on, and a free Ebner set gets its storage before updates write
// to it. RPC keeps bits 0 to 5, so 0x3FFFF becomes 0x3F; an unlisted type estimates nothing.
uint32_t calibrationMaskForType(Calibration& calibration, uint32_t mask) {
    switch (static_cast<SensorType>(calibration.type)) {
    case SensorType::Frame:
    case SensorType::Fisheye:
    case SensorType::EquidistantFisheye:
    case SensorType::EquisolidFisheye:
        if (mask & 0x3FFC0u) calibration.distortionEnabled = true;
        if ((mask & kEbnerMaskBit) && !calibration.hasEbner()) calibration.ebnerForWrite();
        return mask;
    case SensorType::RPC: return mask & 0x3Fu;
    default: return 0;
    }
}

// h is the half diagonal of the extent relative to the focal length. With f = 1000, b1 = 0 and an
// 800 by 600 extent, hx = 0.4, hy = 0.3 and h = 0.5, giving s[0] = 2, s[6] = 1 / (1000 * 0.125) =
// 0.008 and s[7] = 0.032. f and the extent must not be zero, since f and h are divisors.
std::array<double, 18> calibrationParamScales(const Calibration& c, const std::array<double, 4>& extent) {
    const double f = c.f;
    const double hx = 0.5 * (extent[2] - extent[0]) / (f + c.b1);
    const double hy = 0.5 * (extent[3] - extent[1]) / f;
    const double h = std::sqrt(hx * hx + hy * hy);
    std::array<double, 18> s{};
    s[0] = 1.0 / h;
    s[1] = s[2] = 1.0;
    s[3] = s[4] = 1.0 / h;
    s[5] = 0.0;
    s[6] = 1.0 / (f * std::pow(h, 3));
    s[7] = 1.0 / (f * std::pow(h, 5));
    s[8] = 1.0 / (f * std::pow(h, 7));
    s[9] = 1.0 / (f * std::pow(h, 9));
    s[10] = s[11] = 1.0 / (f * h * h);
    s[12] = s[13] = 1e-10;
    s[14] = s[15] = 1.0 / (f * h * h);
    s[16] = s[17] = 1e-10;
    return s;
}

// D[k] is the derivative of R by a small turn about local axis k applied on the right, the side on
// which increment() multiplies. The Jacobian rows rest on this pairing.
void BlockOptimizer::Rotation::set(const matrix3x3<double>& rotation) {
    R = rotation;
    for (int k = 0; k < 3; ++k) {
        vector3<double> e;
        e[k] = 1.0;
        D[k] = R * crossProductMatrix(e);
    }
}

// R becomes R X(a) Y(b) Z(c), which to first order is R plus a D[0] + b D[1] + c D[2]. Only
// non-zero entries are filled in, so a default matrix has to be zero. Going through set()
// refreshes D together with R.
void BlockOptimizer::Rotation::increment(double a, double b, double c) {
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
                 sc = std::sin(c);
    matrix3x3<double> X, Y, Z;
    X.m[0] = 1;
    X.m[4] = ca;
    X.m[5] = -sa;
    X.m[7] = sa;
    X.m[8] = ca;
    Y.m[0] = cb;
    Y.m[2] = sb;
    Y.m[4] = 1;
    Y.m[6] = -sb;
    Y.m[8] = cb;
    Z.m[0] = cc;
    Z.m[1] = -sc;
    Z.m[3] = sc;
    Z.m[4] = cc;
    Z.m[8] = 1;
    set(R * X * Y * Z);
}

uint64_t BlockOptimizer::ComponentBlock::dimension() const {
    return (rotationFixed ? 0 : 3) + (scaleFixed ? 0 : 1) + (translationFixed ? 0 : 3);
}

uint64_t BlockOptimizer::AntennaBlock::dimension() const {
    return (locationFixed ? 0 : 3) + (rotationFixed ? 0 : 3) + (biasFixed ? 0 : 3);
}

uint64_t BlockOptimizer::SensorBlock::dimension() const {
    return calibrationCount() + (offsetRotationFixed ? 0 : 3) + (offsetLocationFixed ? 0 : 3) + (biasFixed ? 0 : 3);
}

// Bits 3 to 5 select angular components and bits 0 to 2 velocity components: mask 0x39 counts 4
// with both groups free and 3 with the velocity fixed.
uint64_t BlockOptimizer::ImageBlock::shutterCount() const {
    uint64_t n = 0;
    if (!angularFixed) n += static_cast<uint64_t>(std::popcount(shutterMask & 0x38u));
    if (!velocityFixed) n += static_cast<uint64_t>(std::popcount(shutterMask & 0x7u));
    return n;
}

// u and v are unit vectors spanning the tangent plane of the sphere at the station. A station on
// its anchor has no radial direction; both become zero and a step leaves it there.
void BlockOptimizer::StationBlock::updateTangents() {
    const vector3<double> n = sfm_internal::normalised(position - anchor);
    const vector3<double> e = sfm_internal::smallestAxis(n);
    v = sfm_internal::normalised(e.cross(n));
    u = n.cross(v);
}

// The radius is taken from the current position, so the position has to be set before this call.
void BlockOptimizer::StationBlock::setOnSphere(bool flag, const vector3<double>& a) {
    onSphere = flag ? 1 : 0;
    anchor = a;
    radius = (position - anchor).norm();
    if (flag) updateTangents();
}

namespace sfm_internal {

vector3<double> normalised(const vector3<double>& v) {
    const double n = v.norm();
    return n < 1e-20 ? vector3<double>() : v / n;
}

// Crossing a unit n with this axis cannot degenerate: the smallest component is at most 1/sqrt(3),
// so the product has length at least sqrt(2/3), about 0.82.
vector3<double> smallestAxis(const vector3<double>& n) {
    const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    if (ax > ay) return ay > az ? vector3<double>{0, 0, 1} : vector3<double>{0, 1, 0};
    return ax > az ? vector3<double>{0, 0, 1} : vector3<double>{1, 0, 0};
}

// Far points move by more than the increment: at |X| = 1000 the factor is 1 / atan(1) = 1.273, at
// 10000 it is 10 / atan(10) = 6.80. The test for zero avoids 0 / 0.
double pointFactor(const vector3<double>& X) {
    const double x = X.norm() / 1000.0;
    return x == 0.0 ? 1.0 : x / std::atan(x);
}

void directionTangents(const vector3<double>& X, vector3<double>& t1, vector3<double>& t2) {
    const vector3<double> n = normalised(X);
    t1 = normalised(smallestAxis(n).cross(n));
    t2 = normalised(n.cross(t1));
}

void updatePoint(vector3<double>& X, const double* d) {
    if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) return;
    // Taken at the old position, which keeps the move linear in d and lets the Jacobian rows use
    // the same factor.
    const double k = pointFactor(X);
    X += vector3<double>{d[0], d[1], d[2]} * k;
}

void updateDirection(vector3<double>& X, const double* d) {
    vector3<double> t1, t2;
    const vector3<double> n = normalised(X);
    directionTangents(n, t1, t2);
    // d[0] goes with t2 and d[1] with t1, the order in which the Jacobian writes its two direction
    // rows. Normalising again keeps a unit vector after a finite step.
    X = normalised(n + t2 * d[0] + t1 * d[1]);
}

// Consumes the calibration increments of a mask, in bit order.
void updateCalibration(Calibration& c, uint32_t mask, const double*& d) {
    // d advances once per set bit, so the caller must have taken calibrationParamCount() values
    // for the same mask.
    for (int bit = 0; bit < 18; ++bit)
        if (mask & (1u << bit)) c.setParam(bit, c.param(bit) + *d++);
    if (mask & kEbnerMaskBit) {
        EbnerCorrection& e = c.ebnerForWrite();
        for (int k = 1; k <= 12; ++k) e.c[k] += *d++;
    }
    if (mask & kCorrectionMaskBit)
        for (double& v : c.corrections.coeffs) v += *d++;
}

}  // namespace sfm_internal

namespace {

using namespace sfm_internal;

// Walks one block's step segment and refuses a segment of the wrong length.
struct Segment {
    const double* d = nullptr;
    const double* end = nullptr;
    explicit Segment(const VectorRef& v) : d(v.data), end(v.data + v.size) {}
    const double* take(uint64_t n) {
        if (static_cast<uint64_t>(end - d) < n) throw std::runtime_error("Wrong parameter size");
        const double* p = d;
        d += n;
        return p;
    }
    void finish() const {
        if (d != end) throw std::runtime_error("Wrong parameter size");
    }
};

void addVector(vector3<double>& v, const double* d) { v += vector3<double>{d[0], d[1], d[2]}; }

}  // namespace

// Works on the blocks passed in, which may be a trial copy. A segment of the wrong length throws,
// with the blocks earlier in `order` already moved.
void BlockOptimizer::applyBlockSteps(Blocks& b, const BlockVector& step) const {
    for (uint64_t i = 0; i < order.size(); ++i) {
        const VectorRef seg = step.block(i);
        Segment s(seg);
        const auto [kind, index] = order[i];
        switch (kind) {
        case ComponentKind: {
            ComponentBlock& c = b.components.at(index);
            if (!c.rotationFixed) {
                const double* d = s.take(3);
                c.rotation.increment(d[0], d[1], d[2]);
            }
            if (!c.scaleFixed) c.scale += *s.take(1);
            if (!c.translationFixed) addVector(c.translation, s.take(3));
            break;
        }
        case AntennaKind: {
            AntennaBlock& a = b.antennas.at(index);
            if (!a.locationFixed) addVector(a.location, s.take(3));
            if (!a.rotationFixed) {
                const double* d = s.take(3);
                a.boresight.increment(d[0], d[1], d[2]);
            }
            if (!a.biasFixed) addVector(a.bias, s.take(3));
            break;
        }
        case SensorKind: {
            SensorBlock& sb = b.sensors.at(index);
            const double* d = s.take(sb.calibrationCount());
            updateCalibration(sb.calibration, sb.mask, d);
            if (!sb.offsetRotationFixed) {
                const double* r = s.take(3);
                sb.offsetRotation.increment(r[0], r[1], r[2]);
            }
            if (!sb.offsetLocationFixed) addVector(sb.offsetLocation, s.take(3));
            if (!sb.biasFixed) addVector(sb.bias, s.take(3));
            break;
        }
        case StationKind: {
            StationBlock& st = b.stations.at(index);
            if (st.fixed) break;
            if (st.onSphere) {
                const double* d = s.take(2);
                // The tangential move leaves the sphere, so the position is pulled back to the
                // radius. With the anchor at the origin and the station at (10, 0, 0), u is (0, 1,
                // 0); d = (1, 0) leads to (10, 1, 0), of length 10.05, and then to (9.95, 0.995,
                // 0). The tangents belong to the old position and are renewed.
                st.position += st.u * d[0] + st.v * d[1];
                const vector3<double> r = st.position - st.anchor;
                const double len = r.norm();
                st.position = len < 1e-20 ? st.anchor : st.anchor + r * (st.radius / len);
                st.updateTangents();
            } else {
                addVector(st.position, s.take(3));
            }
            break;
        }
        case CameraKind: {
            CameraBlock& c = b.cameras.at(index);
            if (!c.rotationFixed) {
                const double* d = s.take(3);
                c.rotation.increment(d[0], d[1], d[2]);
            }
            break;
        }
        case ImageKind: {
            ImageBlock& im = b.images.at(index);
            if (im.mask != 0) {
                const double* d = s.take(calibrationParamCount(im.calibration, im.mask));
                updateCalibration(im.calibration, im.mask, d);
            }
            // Components outside shutterMask take no increment and stay zero here, so the sums
            // below leave them unchanged.
            vector3<double> dw, dv;
            if (!im.angularFixed)
                for (int k = 0; k < 3; ++k)
                    if (im.shutterMask & (8u << k)) dw[k] = *s.take(1);
            if (!im.velocityFixed)
                for (int k = 0; k < 3; ++k)
                    if (im.shutterMask & (1u << k)) dv[k] = *s.take(1);
            if (im.shutterMask != 0) {
                im.shutterAngularVelocity += dw;
                im.shutterVelocity += dv;
                // The base matrix is derived from the angular velocity and has to follow it.
                rotationVectorToMatrix(im.shutterAngularVelocity, im.shutterRotationBase);
            }
            break;
        }
        case ControlPointKind: {
            ControlPointBlock& cp = b.controlPoints.at(index);
            if (cp.fixed) break;
            if (cp.atInfinity) updateDirection(cp.position, s.take(2));
            else updatePoint(cp.position, s.take(3));
            break;
        }
        default: break;
        }
        s.finish();
    }
    // The image calibrations follow their sensor's estimated parameters and keep their own per-image ones.
    for (ImageBlock& im : b.images) {
        if (im.sensor < 0) continue;
        const SensorBlock& sb = b.sensors.at(static_cast<size_t>(im.sensor));
        // Runs after the loop so that the sensors hold their new values whatever the block order.
        // A parameter present in both masks ends up with the sensor's value.
        copyCalibrationParams(im.calibration, sb.calibration, sb.mask);
        im.mask = calibrationMaskForType(im.calibration, im.mask);
    }
}

namespace sfm_internal {

void copyCalibrationParams(Calibration& to, const Calibration& from, uint32_t mask) {
    for (int bit = 0; bit < 18; ++bit)
        if (mask & (1u << bit)) to.setParam(bit, from.param(bit));
    if (mask & kEbnerMaskBit) to.ebnerForWrite() = from.ebner();
    if (mask & kCorrectionMaskBit) to.corrections = from.corrections;
}

}  // namespace sfm_internal

void BlockOptimizer::applyStep(const BlockVector& step) {
    if (step.empty()) return;
    applyBlockSteps(blocks, step);
    const uint64_t P = order.size();
    std::vector<Point>& points = block_->points;
    for (int list = 0; list < 2; ++list) {
        const std::vector<uint32_t>& indices = list == 0 ? pointList : directionList;
        const uint64_t base = P + (list == 0 ? 0 : pointList.size());
        const int64_t n = static_cast<int64_t>(indices.size());
        ParallelExceptionHolder holder;
#pragma omp parallel for schedule(static) if (n > 4096)
        for (int64_t i = 0; i < n; ++i) {
            // An exception must not leave an OpenMP region. It is captured, the iterations that
            // see the failure do nothing, and it is thrown again after the loop.
            if (holder.failed()) continue;
            try {
                const VectorRef d = step.block(base + static_cast<uint64_t>(i));
                Point& p = points.at(indices[i]);
                vector3<double> X = p.position();
                if (list == 0) {
                    if (d.size != 3) throw std::runtime_error("Wrong parameter size");
                    updatePoint(X, d.data);
                } else {
                    if (d.size != 2) throw std::runtime_error("Wrong parameter size");
                    updateDirection(X, d.data);
                }
                p.x = X.x;
                p.y = X.y;
                p.z = X.z;
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
        holder.rethrowIfFailed();
    }
}

uint64_t BlockOptimizer::blockSize(uint64_t b) const {
    if (b < order.size()) {
        const auto [kind, index] = order[b];
        switch (kind) {
        case ComponentKind: return blocks.components[index].dimension();
        case AntennaKind: return blocks.antennas[index].dimension();
        case SensorKind: return blocks.sensors[index].dimension();
        case StationKind: return blocks.stations[index].dimension();
        case CameraKind: return blocks.cameras[index].dimension();
        case ImageKind: return blocks.images[index].dimension();
        case ControlPointKind: return blocks.controlPoints[index].dimension();
        default: return 0;
        }
    }
    // Points follow the blocks of `order`, and directions follow the points. With 10 ordered
    // blocks, 5 points and 2 directions, block 14 has size 3, block 15 size 2, and block 17 lies
    // past the end and has size 0.
    const uint64_t p = b - order.size();
    if (p < pointList.size()) return 3;
    if (p - pointList.size() < directionList.size()) return 2;
    return 0;
}

const Point& BlockOptimizer::pointOf(uint64_t p) const {
    const uint32_t index = p < pointList.size() ? pointList[p] : directionList.at(p - pointList.size());
    if (index >= block_->points.size())
        throwAssertionError<memory_failure>("Out of range point id", __LINE__, index, block_->points.size());
    return block_->points[index];
}

bool BlockOptimizer::isPointDisabled(uint64_t p) const {
    if (p >= pointBlockCount()) return false;
    return !pointOf(p).valid();
}

// Clears the flag but leaves the point in its list, so block numbers and step segments do not
// shift. Returns true for a point that was disabled before, and false just for a number out of
// range.
bool BlockOptimizer::disablePoint(uint64_t p) {
    if (p >= pointBlockCount()) return false;
    const_cast<Point&>(pointOf(p)).flags &= ~Point::kValid;
    return true;
}

}  // namespace SFM
