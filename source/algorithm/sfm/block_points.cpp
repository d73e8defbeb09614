// Points of the alignment: triangulation of the tracks without a valid point, the point-update step that
// triangulates and filters, the removal of cameras, stations and points that lost their support, the point and
// control point resolutions, and the positions of the control points.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"

#include "core/osyncstream.h"
#include "core/parallel_exception_holder.h"
#include "core/text_utils.h"
#include "geom/rotation.h"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace SFM {

namespace {

// Turns image observations into positions and withdraws those positions when too few observations
// support them. An observation becomes a ray, or a point where the sensor gave a depth, and the
// position comes from a mean of depth points, a mean direction or a ray intersection, depending on
// whether the observations share one centre. The state is shared through the vectors of Block,
// where the removals written here clear a flag and leave indices intact. addPoints triangulates,
// then filters, then places the control points; removeUnsupportedEntities alternates between
// dropping cameras and dropping points until the two settle. Resolutions are computed from the
// current positions, so updateResolutions belongs after changes to them.
bool centred(const Sensor& s) { return s.offsetLocationFixed && s.offsetLocation == vector3<double>(); }

// Thresholds that are zero or negative are left out of the text: pixel 2 and spatial 0.5 give "2
// px, 0.5 vx" inside the brackets, spatial 0.5 alone gives "0.5 vx", and neither gives an empty
// string, so the log line carries no empty brackets.
std::string thresholdText(const ResidualThresholds& t) {
    std::ostringstream text;
    if (t.pixel > 0.0) {
        text << t.pixel << " px";
        if (t.spatial > 0.0) text << ", " << t.spatial << " vx";
    } else if (t.spatial > 0.0) {
        text << t.spatial << " vx";
    }
    if (text.str().empty()) return std::string();
    return formatArgs(" (%1 threshold)", text.str());
}

// The list must not be empty, because the sum is divided by its size; both callers test for that
// first. The sum runs in double although the inputs are float.
vector3<double> meanOf(const std::vector<vector3<float>>& points) {
    vector3<double> X;
    for (const auto& q : points) X += vector3<double>{q.x, q.y, q.z};
    return X / double(points.size());
}

// The normalised sum of the rays' unit directions (a direction shorter than 1e-20 adds nothing); zero when
// they cancel.
vector3<double> meanDirection(const std::vector<geom::Ray>& rays) {
    vector3<double> X;
    for (const geom::Ray& r : rays) {
        const double len = r.direction.norm();
        if (len >= 1e-20) X += r.direction / len;
    }
    const double len = X.norm();
    return len > 0.0 ? X / len : X;
}

}  // namespace

// Builds the pose so that R * (X - P) takes a block position X to sensor axes. It starts from the
// camera rotation and station position and applies the frame, the sensor offset and the shutter
// motion in that order. At each stage P moves by an offset expressed in the axes reached so far,
// so P has to be updated with the old R before R itself changes.
void cameraToBlock(const Block& b, const Projection& pr, const Image& im, matrix3x3<double>& R, vector3<double>& P) {
    const Camera& camera = b.cameras[im.cameraIndex];
    const Sensor& sensor = b.sensors[im.sensorIndex];
    R = camera.rotation;
    P = b.stations[camera.stationIndex].position;
    // A frame index past the end of the list means the projection has no frame of its own, and the
    // stage is skipped. Values 6 to 8 hold the frame's offset and values 9 to 17 its rotation.
    if (pr.frameIndex < b.projectionFrames.size()) {
        const auto& v = b.projectionFrames[pr.frameIndex].values;
        matrix3x3<double> F;
        for (int k = 0; k < 9; ++k) F.m[k] = v[9 + k];
        P = P + R.transposed() * vector3<double>{v[6], v[7], v[8]};
        R = F * R;
    }
    P = P + R.transposed() * sensor.offsetLocation;
    R = sensor.offsetRotation * R;
    if (!(im.shutterVelocity == vector3<double>() && im.shutterAngularVelocity == vector3<double>())) {
        const double h = static_cast<double>(sensor.calibration.height);
        // Maps the image row to a position in the shutter sweep, from -1 at row 0 through 0 at mid
        // height to 1 at the full height; with a height of 1000, row 750 gives 0.5. The pose
        // without shutter motion is therefore the one at the middle row. A height of zero would
        // divide by zero, so y is then used as it stands.
        const double u = h != 0.0 ? 2.0 * pr.y / h - 1.0 : pr.y;
        P = P + R.transposed() * (im.shutterVelocity * u);
        matrix3x3<double> M;
        rotationVectorToMatrix(im.shutterAngularVelocity * u, M);
        R = M * R;
    }
}

// Least squares: for a unit direction d, I - d*dT keeps the part of a vector perpendicular to the
// ray, and summing these matrices gives the normal equations A * X = b for the smallest sum of
// squared distances. A ray along x through the origin and one along y through (0, 0, 2) give A =
// diag(1, 1, 2) and b = (0, 0, 2), so X = (0, 0, 1), halfway between them. X is left untouched
// when A cannot be inverted.
bool closestPointToRays(const std::vector<geom::Ray>& rays, vector3<double>& X) {
    matrix3x3<double> A;
    vector3<double> b;
    for (const geom::Ray& ray : rays) {
        const double len = ray.direction.norm();
        // A direction too short to normalise becomes zero, which makes P the identity: the ray
        // then counts as its origin point and pulls X towards it from all sides.
        const vector3<double> d = len < 1e-20 ? vector3<double>() : ray.direction / len;
        matrix3x3<double> P = matrix3x3<double>::identity();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) P(r, c) -= d[r] * d[c];
        for (int k = 0; k < 9; ++k) A.m[k] += P.m[k];
        b += P * ray.origin;
    }
    matrix3x3<double> inverse;
    if (!invertMatrix3x3(A, inverse)) return false;
    X = inverse * b;
    return true;
}

// Works on each point independently: collect its usable projections, choose a way to compute the
// position, then test that position against the same projections. An iteration writes only to its
// own point, so the threads need no lock. Returns how many points became valid.
uint64_t Block::triangulatePoints(const ResidualThresholds& thresholds) {
    ParallelExceptionHolder holder;
    std::atomic<uint64_t> total{0};
    const int64_t n = static_cast<int64_t>(points.size());
#pragma omp parallel if (n > 256)
    {
        // These buffers belong to the thread and are cleared per point, which saves an allocation
        // for each one.
        std::vector<geom::Ray> rays;
        std::vector<vector3<float>> depthPoints;
        std::vector<uint64_t> usable;
        uint64_t local = 0;
#pragma omp for schedule(dynamic, 100)
        for (int64_t i = 0; i < n; ++i) {
            // An OpenMP loop cannot be left with break, and an exception must not escape the
            // parallel region. After a failure the remaining iterations therefore do nothing, and
            // the captured exception is rethrown once the region has ended.
            if (holder.failed()) continue;
            try {
                Point& point = points[i];
                // Valid points keep their position, and frozen ones are not touched whether valid
                // or not.
                if (point.flags & (Point::kValid | Point::kFrozen)) continue;
                rays.clear();
                depthPoints.clear();
                usable.clear();
                const auto [first, last] = trackProjections(point.trackIndex, 981);
                bool oneStation = true;
                uint32_t station = kNone;
                uint64_t rpc = 0;
                for (uint64_t k = first; k < last; ++k) {
                    const Projection& pr = projections[k];
                    if (!countedProjection(point, pr, 985)) continue;
                    const Image& im = images[pr.imageIndex];
                    const Sensor& s = sensors[im.sensorIndex];
                    const Camera& c = cameras[im.cameraIndex];
                    vector3<double> o, d;
                    if (!im.calibration.unprojectRay({pr.x, pr.y}, o, d)) continue;
                    if (s.calibration.type == static_cast<int32_t>(SensorType::RPC)) ++rpc;
                    // The list is still empty here for the first projection that unprojects, since
                    // the index is appended at the end of the pass. That projection sets the
                    // station the others are compared with.
                    if (usable.empty()) station = c.stationIndex;
                    // Sharing a station is not enough for a common centre: a sensor with an
                    // offset, or with one that is free to change, moves its centre as the camera
                    // turns.
                    if (c.stationIndex != station || !centred(s)) oneStation = false;
                    matrix3x3<double> R;
                    vector3<double> P;
                    cameraToBlock(*this, pr, im, R, P);
                    const matrix3x3<double> Rt = R.transposed();
                    if (s.hasDepth && pr.depth != 0.0f) {
                        const vector3<double> q = P + Rt * (o + d * double(pr.depth));
                        depthPoints.push_back({float(q.x), float(q.y), float(q.z)});
                    } else {
                        rays.push_back({P + Rt * o, Rt * d});
                    }
                    usable.push_back(k);
                }
                vector3<double> X;
                bool infinity = false;
                // Depth takes precedence, and a single depth point is enough for a position. Rays
                // collected beside it do not enter the mean, but their projections are still
                // tested below.
                if (!depthPoints.empty()) {
                    X = meanOf(depthPoints);
                } else if (usable.size() < 2) {
                    continue;
                } else if (oneStation) {
                    // Rays from one centre carry no distance, so only their common direction is
                    // kept and the point is stored at infinity. A zero sum gives no direction and
                    // the point is skipped.
                    X = meanDirection(rays);
                    if (X == vector3<double>()) continue;
                    infinity = true;
                } else if (rpc == usable.size()) {
                    // Reached only when all usable projections come from RPC sensors; a mixture
                    // with other types goes to the least squares solution instead.
                    X = intersectRays(rays);
                } else if (!closestPointToRays(rays, X)) {
                    // Parallel rays determine no point; testing a made-up position would only add noise.
                    continue;
                }
                bool accepted = true;
                // One failing projection rejects the whole point. The outliers are not dropped to
                // retry with the rest; the point stays without a valid flag, and a later call can
                // try it again.
                for (uint64_t k : usable) {
                    const Projection& pr = projections[k];
                    const Image& im = images[pr.imageIndex];
                    const Camera& c = cameras[im.cameraIndex];
                    const Sensor& s = sensors[im.sensorIndex];
                    double r[3];
                    if (!projectionResidual(X, pr, infinity, im, c, s, stations[c.stationIndex], r)) {
                        accepted = false;
                        break;
                    }
                    if (pr.size != 0.0f)
                        for (double& v : r) v /= pr.size;
                    const double t = isSpatialSensor(s) ? thresholds.spatial : thresholds.pixel;
                    double L = s.accuracy;
                    // A positive threshold can tighten the sensor's accuracy but not loosen it.
                    // With an accuracy of 1, a threshold of 0.5 gives a limit of 0.5, while 3 or 0
                    // leaves it at 1.
                    if (t > 0.0 && t <= L) L = t;
                    // Written as a negated <= so that a NaN residual is rejected too; a plain >
                    // would let it through. A residual of (1, 0, 0) with size 2 becomes 0.5 and
                    // contributes 0.25, which passes a limit of 0.5 exactly.
                    if (!(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] <= L * L)) {
                        accepted = false;
                        break;
                    }
                }
                if (!accepted) continue;
                point.x = X.x;
                point.y = X.y;
                point.z = X.z;
                point.flags |= Point::kValid;
                point.atInfinity = infinity ? 1 : 0;
                ++local;
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
        total.fetch_add(local);
    }
    holder.rethrowIfFailed();
    return total.load();
}

// The filters run after triangulation so that new points go through them as well, and the control
// points are placed last whether or not verbose is set. The same thresholds serve the
// triangulation and the far filter.
int64_t Block::addPoints(const Params& params, const ResidualThresholds& thresholds) {
    const uint64_t added = triangulatePoints(thresholds);
    const uint64_t far = removeFarPoints(thresholds);
    const uint64_t inaccurate = removeInaccuratePoints(params.maxInaccuracy);
    const uint64_t invisible = removeInvisiblePoints();
    const uint64_t weak = removeWeakPoints();
    if (params.verbose) {
        std::ostringstream line;
        line << "adding " << added << " points, " << far << " far" << thresholdText(thresholds) << ", " << inaccurate
             << " inaccurate, " << invisible << " invisible, " << weak << " weak";
        std::cout << line.str() << std::endl;
    }
    initControlPoints(params.verbose);
    // Each count is converted before the subtraction because the result can be negative: 10 added
    // and 15 far give -5, which would wrap around in unsigned arithmetic.
    return int64_t(added) - int64_t(far) - int64_t(inaccurate) - int64_t(invisible) - int64_t(weak);
}

// Unlike addPoints it triangulates nothing, skips the weak filter and leaves the control points
// alone. The result is the number removed, not a net change.
uint64_t Block::removePoints(const Params& params, const ResidualThresholds& thresholds) {
    const uint64_t far = removeFarPoints(thresholds);
    const uint64_t inaccurate = removeInaccuratePoints(params.maxInaccuracy);
    const uint64_t invisible = removeInvisiblePoints();
    if (params.verbose) {
        std::ostringstream line;
        line << "removing " << (far + inaccurate + invisible) << " points, " << far << thresholdText(thresholds) << ", "
             << inaccurate << " inaccurate, " << invisible << " invisible";
        std::cout << line.str() << std::endl;
    }
    return far + inaccurate + invisible;
}

// ---- Unsupported entities ----

namespace {

// Accumulates what the observations of one point offer: how many there are, whether they share one
// centre, and whether one of them has a depth.
struct Support {
    uint64_t count = 0;
    bool singleCentre = true;
    bool depth = false;
    uint32_t station = kNone;

    void add(const Block& b, const Image& im, float depthValue) {
        const Camera& c = b.cameras[im.cameraIndex];
        const Sensor& s = b.sensors[im.sensorIndex];
        // The first observation added sets the reference station, so count must be increased only
        // after this test.
        if (count == 0) station = c.stationIndex;
        if (c.stationIndex != station || !centred(s)) singleCentre = false;
        if (s.hasDepth && depthValue != 0.0f) depth = true;
        ++count;
    }
    // One depth is enough on its own. Otherwise two observations are needed, and for a finite
    // point they must not all share one centre: two centred images from the same station support a
    // point at infinity but not a finite one.
    bool holds(bool atInfinity) const { return depth || (count > 1 && (!singleCentre || atInfinity)); }
};

// An observation supports a control point only from an active image whose camera lies in the
// control point's own component.
bool observationCounts(const Block& b, uint32_t imageIndex, uint32_t component) {
    const Image& im = b.image(imageIndex, 1560);
    return b.imageActive(im) && b.cameras[im.cameraIndex].componentIndex == component;
}

// An index outside the list, as for an entity without a component, counts as incomplete. Callers
// divide by the scale and undo the rotation and translation, so all three must be known.
bool completeComponent(const Block& b, uint32_t component) {
    if (component >= b.components.size()) return false;
    const Component& c = b.components[component];
    return c.hasTranslation && c.hasRotation && c.hasScale;
}

}  // namespace

// Applies the Support rule to the valid points and to the positioned control points, and returns
// both removals in one count. Coordinates stay in place; only the flag is cleared.
uint64_t Block::removeUnconstrainedPoints() {
    uint64_t removed = 0;
    for (Point& p : points) {
        if (!p.valid()) continue;
        const auto [first, last] = trackProjections(p.trackIndex, 1549);
        Support support;
        for (uint64_t k = first; k < last; ++k) {
            const Projection& pr = projections[k];
            if (!countedProjection(p, pr, 1553)) continue;
            support.add(*this, images[pr.imageIndex], pr.depth);
        }
        if (first == last || !support.holds(p.atInfinity)) {
            p.flags &= ~Point::kValid;
            ++removed;
        }
    }
    for (ControlPoint& cp : controlPoints) {
        if (!cp.hasPosition) continue;
        // Such a control point can take its position from its reference through the component's
        // transform, so it needs no support from images.
        if (cp.hasReference && completeComponent(*this, cp.componentIndex)) continue;
        Support support;
        for (const ControlObservation& o : cp.observations) {
            if (!observationCounts(*this, o.imageIndex, cp.componentIndex)) continue;
            support.add(*this, images[o.imageIndex], float(o.depth));
        }
        if (!support.holds(cp.atInfinity)) {
            cp.hasPosition = 0;
            ++removed;
        }
    }
    return removed;
}

// Dropping a camera can leave points without support, and dropping points can leave other cameras
// with too few observations, so both steps repeat. The first call settles the points before
// anything is counted. Stations and images are dealt with once the set of aligned cameras is
// final.
void Block::removeUnsupportedEntities(bool verbose) {
    uint64_t removedPoints = removeUnconstrainedPoints();
    std::vector<uint32_t> removedCameras;
    std::vector<int32_t> imageCount(images.size()), cameraCount(cameras.size());
    for (;;) {
        // The counts are rebuilt in each round, because points and cameras removed in the previous
        // one must no longer contribute.
        std::fill(imageCount.begin(), imageCount.end(), 0);
        std::fill(cameraCount.begin(), cameraCount.end(), 0);
        for (const Point& p : points) {
            if (!p.valid()) continue;
            const auto [first, last] = trackProjections(p.trackIndex, 1794);
            for (uint64_t k = first; k < last; ++k) {
                const Projection& pr = projections[k];
                if (!countedProjection(p, pr, 1798)) continue;
                ++imageCount[pr.imageIndex];
                ++cameraCount[images[pr.imageIndex].cameraIndex];
            }
        }
        for (const ControlPoint& cp : controlPoints) {
            if (!cp.hasPosition) continue;
            for (const ControlObservation& o : cp.observations) {
                if (!observationCounts(*this, o.imageIndex, cp.componentIndex)) continue;
                ++imageCount[o.imageIndex];
                ++cameraCount[images[o.imageIndex].cameraIndex];
            }
        }
        bool removed = false;
        for (uint64_t i = 0; i < images.size(); ++i) {
            const Image& im = images[i];
            if (!imageActive(im)) continue;
            const Sensor& s = sensors[im.sensorIndex];
            // An image with a free velocity or angular velocity needs three observations. With
            // both fixed it needs one if photoMask has a bit that paramMask lacks, and none
            // otherwise.
            int32_t required = 3;
            if (im.angularVelocityFixed && im.velocityFixed) required = (s.photoMask & ~im.paramMask) != 0 ? 1 : 0;
            // A single image short of observations costs the whole camera: with images counting 40
            // and 2 and a requirement of 3, the camera is dropped although its total is 42.
            if (imageCount[i] < required) {
                Camera& c = cameras[im.cameraIndex];
                removedCameras.push_back(c.idIndex);
                c.aligned = 0;
                removed = true;
            }
        }
        for (uint64_t i = 0; i < cameras.size(); ++i) {
            Camera& c = cameras[i];
            if (!c.aligned) continue;
            // A count cannot fall below zero, so this test leaves fixed cameras aligned; the
            // others need three observations over all their images.
            if (cameraCount[i] < (c.fixed ? 0 : 3)) {
                removedCameras.push_back(c.idIndex);
                c.aligned = 0;
                removed = true;
            }
        }
        if (!removed) break;
        const uint64_t n = removeUnconstrainedPoints();
        // If no point was lost, the remaining cameras keep the counts they have just passed with,
        // and another round would change nothing. Each further round costs at least one point, so
        // the loop ends.
        if (n == 0) break;
        removedPoints += n;
    }
    std::vector<uint32_t> stationCameras(stations.size(), 0);
    for (const Camera& c : cameras)
        if (c.aligned && c.stationIndex < stations.size()) ++stationCameras[c.stationIndex];
    uint64_t removedStations = 0;
    for (uint64_t i = 0; i < stations.size(); ++i) {
        Station& st = stations[i];
        // A fixed station keeps its position even when no aligned camera stands on it.
        if (st.positioned && !st.fixed && stationCameras[i] == 0) {
            st.positioned = 0;
            ++removedStations;
        }
    }
    // Must follow the loop, which settles the aligned flags, and must precede the early return, so
    // that a quiet run has the same effect as a verbose one.
    resetUnalignedImages();
    if (!verbose) return;
    if (!removedCameras.empty()) {
        std::ostringstream line;
        line << "removed " << removedCameras.size() << " cameras: ";
        for (uint64_t i = 0; i < removedCameras.size(); ++i) line << (i ? ", " : "") << removedCameras[i];
        std::cout << line.str() << std::endl;
    }
    if (removedStations) std::cout << "removed " << removedStations << " stations" << std::endl;
    if (removedPoints) std::cout << "removed " << removedPoints << " points" << std::endl;
}

// ---- Resolution ----

double Block::pointResolution(const Point& point) const {
    if (!point.valid() || point.atInfinity || (point.flags & Point::kFrozen)) return 0.0;
    const auto [first, last] = trackProjections(point.trackIndex, 5195);
    double sum = 0.0;
    uint64_t count = 0;
    for (uint64_t k = first; k < last; ++k) {
        const Projection& pr = projections[k];
        if (!countedProjection(point, pr, 5198)) continue;
        const Image& im = images[pr.imageIndex];
        const Camera& c = cameras[im.cameraIndex];
        const Sensor& s = sensors[im.sensorIndex];
        const vector3<double> Q = stations[c.stationIndex].position + c.rotation.transposed() * s.offsetLocation;
        // The scale depends on where the point lies relative to the sensor, so the point is first
        // brought into sensor axes. Spatial sensors use one constant value instead.
        const vector3<double> p = s.offsetRotation * c.rotation * (point.position() - Q);
        const double f = isSpatialSensor(s) ? s.sphericalResolution : im.calibration.pixelScaleAt(p);
        if (f < 0.0) {
            char text[64];
            std::snprintf(text, sizeof text, "%f", f);
            throw std::runtime_error(std::string("Point resolution expected to be positive, got ") + text);
        }
        sum += f * s.accuracy;
        ++count;
    }
    return count ? sum / double(count) : 0.0;
}

// Entities without a valid position are passed over and keep the resolution they had. A negative
// scale raises an exception that ends the update part way, with earlier entries already replaced.
void Block::updateResolutions() {
    for (Point& p : points)
        if (p.valid()) p.resolution = pointResolution(p);
    for (ControlPoint& cp : controlPoints)
        if (cp.hasPosition) cp.resolution = controlPointResolution(cp);
}

// Same average as for points, taken over the observations in active images. A control point with
// an exact reference reports zero, as does one at infinity or without observations.
double Block::controlPointResolution(const ControlPoint& cp) const {
    if (!cp.hasPosition || cp.atInfinity || cp.exactReference || cp.observations.empty()) return 0.0;
    double sum = 0.0;
    uint64_t count = 0;
    for (const ControlObservation& o : cp.observations) {
        const Image& im = image(o.imageIndex, 1190);
        if (!imageActive(im)) continue;
        const Camera& c = cameras[im.cameraIndex];
        const Sensor& s = sensors[im.sensorIndex];
        const vector3<double> Q = stations[c.stationIndex].position + c.rotation.transposed() * s.offsetLocation;
        const vector3<double> q = s.offsetRotation * c.rotation * (cp.position - Q);
        const double r = isSpatialSensor(s) ? s.sphericalResolution : im.calibration.pixelScaleAt(q);
        if (r < 0.0) {
            char text[64];
            std::snprintf(text, sizeof text, "%f", r);
            throw std::runtime_error(std::string("Control point resolution expected to be positive, got ") + text);
        }
        sum += r * s.accuracy;
        ++count;
    }
    return count ? sum / double(count) : 0.0;
}

// ---- Control point positions ----

void Block::initControlPoints(bool verbose) {
    uint64_t added = 0;
    std::vector<geom::Ray> rays;
    std::vector<vector3<float>> depthPoints;
    for (ControlPoint& cp : controlPoints) {
        if (cp.observations.empty()) {
            // This is not final: the second pass can still place the control point from its
            // reference.
            cp.hasPosition = 0;
            continue;
        }
        rays.clear();
        depthPoints.clear();
        bool oneStation = true;
        uint32_t station = kNone;
        bool first = true;
        uint64_t used = 0, rpc = 0;
        for (const ControlObservation& o : cp.observations) {
            const Image& im = image(o.imageIndex, 1113);
            if (!imageActive(im)) continue;
            const Camera& K = cameras[im.cameraIndex];
            const Sensor& S = sensors[im.sensorIndex];
            if (first) station = K.stationIndex;
            first = false;
            if (K.stationIndex != station || !centred(S)) oneStation = false;
            matrix3x3<double> F;
            // Each observation carries its own transform, with the rotation in entries 0 to 8 and
            // the offset in 9 to 11. It sits between the camera rotation and the sensor offset, as
            // the frame does in cameraToBlock.
            for (int k = 0; k < 9; ++k) F.m[k] = o.transform[k];
            const vector3<double> f{o.transform[9], o.transform[10], o.transform[11]};
            matrix3x3<double> M = S.offsetRotation * F * K.rotation;
            vector3<double> Z =
                stations[K.stationIndex].position + K.rotation.transposed() * (F.transposed() * S.offsetLocation + f);
            double k = 1.0;
            // A camera without a component has its pose outside the component's coordinates, so
            // the pose is taken through the inverse of the component transform. With no rotation,
            // translation (10, 0, 0) and scale 2, a centre at (14, 0, 0) becomes (2, 0, 0), and a
            // depth of 6 becomes 3 through k. If the component is incomplete there is no inverse,
            // and the observation is skipped.
            if (K.componentIndex == kNone) {
                if (!completeComponent(*this, cp.componentIndex)) continue;
                const Component& C = components[cp.componentIndex];
                Z = C.rotation.transposed() * (Z - C.translation) / C.scale;
                M = M * C.rotation;
                k = 1.0 / C.scale;
            }
            vector3<double> origin, direction;
            if (!im.calibration.unprojectRay({o.x, o.y}, origin, direction)) continue;
            ++used;
            if (S.calibration.type == static_cast<int32_t>(SensorType::RPC)) ++rpc;
            const matrix3x3<double> Mt = M.transposed();
            if (S.hasDepth && o.depth != 0.0) {
                const vector3<double> q = Z + Mt * (origin + direction * o.depth) * k;
                depthPoints.push_back({float(q.x), float(q.y), float(q.z)});
            } else {
                rays.push_back({Z + Mt * origin, Mt * direction});
            }
        }
        if (!depthPoints.empty()) {
            cp.position = meanOf(depthPoints);
            cp.atInfinity = 0;
            cp.hasPosition = 1;
            ++added;
        } else if (used < 2) {
            cp.hasPosition = 0;
        } else if (oneStation) {
            cp.position = meanDirection(rays);
            cp.atInfinity = 1;
            cp.hasPosition = 1;
            ++added;
        } else if (rpc == used) {
            // With a reference present nothing is computed here, and the position and its flag
            // stay as they were; the second pass fills in the reference if the control point is
            // not positioned.
            if (!cp.hasReference) {
                cp.position = intersectRays(rays);
                cp.atInfinity = 0;
                cp.hasPosition = 1;
                ++added;
            }
        } else {
            vector3<double> X;
            if (closestPointToRays(rays, X)) {
                cp.position = X;
                cp.atInfinity = 0;
                cp.hasPosition = 1;
                ++added;
            } else {
                cp.hasPosition = 0;
            }
        }
    }
    for (ControlPoint& cp : controlPoints) {
        // The reference replaces a missing position or a mere direction, but a finite position
        // from observations is kept.
        if (!cp.hasReference || (cp.hasPosition && !cp.atInfinity)) continue;
        if (!completeComponent(*this, cp.componentIndex)) continue;
        const Component& C = components[cp.componentIndex];
        // A control point at infinity was already counted in the first pass, so only one without a
        // position adds to the total.
        if (!cp.hasPosition) ++added;
        cp.position = C.rotation.transposed() * (cp.referencePosition - C.translation) / C.scale;
        cp.atInfinity = 0;
        cp.hasPosition = 1;
    }
    ParallelExceptionHolder holder;
    std::atomic<uint64_t> invisible{0};
    const int64_t n = static_cast<int64_t>(controlPoints.size());
#pragma omp parallel for schedule(dynamic, 100) if (n > 256)
    for (int64_t i = 0; i < n; ++i) {
        if (holder.failed()) continue;
        try {
            ControlPoint& cp = controlPoints[i];
            if (!cp.hasPosition || cp.exactReference) continue;
            for (const ControlObservation& o : cp.observations) {
                const Image& im = image(o.imageIndex, 1140);
                if (!observationCounts(*this, o.imageIndex, cp.componentIndex)) continue;
                const Camera& c = cameras[im.cameraIndex];
                const Sensor& s = sensors[im.sensorIndex];
                if (s.calibration.type > 2) continue;
                // At infinity the position is itself a direction, so no sensor centre is
                // subtracted from it.
                const vector3<double> d =
                    cp.atInfinity ? cp.position
                                  : cp.position - (stations[c.stationIndex].position +
                                                   c.rotation.transposed() * s.offsetLocation);
                // A z of zero or less in sensor axes puts the control point beside or behind the
                // sensor. One such observation removes the position, and leaving the inner loop at
                // once keeps it from being counted twice.
                if ((s.offsetRotation * c.rotation * d).z <= 0.0) {
                    cp.hasPosition = 0;
                    invisible.fetch_add(1);
                    break;
                }
            }
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    // The added count is not reduced by the invisible ones: 12 added and 3 invisible means that 3
    // of the positions present after the first two passes were withdrawn.
    if (verbose && !controlPoints.empty())
        std::cout << "adding " << added << " control points, " << invisible.load() << " invisible" << std::endl;
}

}  // namespace SFM
