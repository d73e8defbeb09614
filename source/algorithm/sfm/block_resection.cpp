// Resection: the entities still to be placed (cameras without pose, sensors without offset), their control point
// and tie point correspondences, the pose estimators, and the step that ranks the estimates by support and adds
// the well-supported ones to the block.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"

#include "camera/euler_angles.h"
#include "camera/pose_estimation.h"
#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "geom/spatial_transform.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

namespace SFM {

namespace {

// Extends a partly placed block by one round of estimates. Block::resect lists what is missing as
// entities, gives them control point and then tie point correspondences, estimates them in
// parallel against the unchanged block, sorts them by support and lets addResected write the
// accepted ones. The order of the two collecting steps matters: control points must fill the front
// of an entity's lists, because trustedCount is later passed as K and means the first K entries. A
// support of 0 stands for failure all the way through. Since the estimates predate the writes,
// addResected has to skip results that an earlier placement in the same round made stale.
constexpr double kRansacConfidence = 0.99;

// True if the image centre coincides with the station. The comparison is exact, so even a tiny
// offset counts as off centre.
bool centred(const Sensor& s) { return s.offsetLocationFixed && s.offsetLocation == vector3<double>(); }

// The value may be used only if ok comes back true, so the summing loops test ok before they
// compare a sum.
double squaredError(const Calibration& c, const vector3<double>& P, const vector2<double>& px, bool& ok) {
    vector2<double> e;
    ok = c.error(P, px, e);
    return e.x * e.x + e.y * e.y;
}

// A CameraPose is a 3x4 matrix stored by rows: columns 0 to 2 hold the rotation, and indices 3, 7
// and 11 the translation.
matrix3x3<double> poseRotation(const CameraPose& pose) {
    matrix3x3<double> R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = pose[4 * r + c];
    return R;
}

vector3<double> poseTranslation(const CameraPose& pose) { return {pose[3], pose[7], pose[11]}; }

// Takes a point from the frame of the correspondences into the camera frame. The translation is
// therefore not the camera centre, which estimatePose derives separately.
vector3<double> poseApply(const CameraPose& pose, const vector3<double>& X) {
    return poseRotation(pose) * X + poseTranslation(pose);
}

std::vector<vector2<double>> pixelsOf(const std::vector<Projection>& observations) {
    std::vector<vector2<double>> pixels(observations.size());
    for (uint64_t i = 0; i < observations.size(); ++i) pixels[i] = {observations[i].x, observations[i].y};
    return pixels;
}

bool componentComplete(const Component& c) { return c.hasTranslation && c.hasRotation && c.hasScale; }

}  // namespace

// Derives the support a round demands from its best support c. Small counts need three quarters,
// with a floor of 2: 10 gives 7 and 2 gives 2. From 100 on it is half plus 25, so 99 gives 74 and
// 100 gives 75 without a jump. The cap of 1000 is reached at 1950.
uint64_t minimumSupport(uint64_t c) {
    if (c <= 99) return std::max<uint64_t>(2, 3 * c / 4);
    return std::min<uint64_t>(1000, c / 2 + 25);
}

// Finds the rotation that carries directions onto the rays of the pixels. The first K entries are
// trusted: with two or more, they alone supply the candidates, otherwise a robust search runs over
// everything. The rotation is written only on success, the calibration in any case.
uint64_t estimateRotation(const Sensor& sensor, const std::vector<vector3<double>>& directions,
                          const std::vector<vector2<double>>& pixels, uint64_t K, matrix3x3<double>& rotation,
                          Calibration& calibration) {
    calibration = sensor.calibration;
    const int32_t type = sensor.calibration.type;
    // The flag is limited to sensors that are not enabled yet, since the calibration of an enabled
    // one is already shared by placed images. A set bit 1 in fixedMask rules it out, as does a b1
    // or b2 that is both fixed and non-zero.
    const bool estimateF = !sensor.enabled && (type == 1 || type == 2 || type == 3 || type == 10) &&
                           !(sensor.fixedMask & 1u) && !((sensor.fixedMask & 8u) && sensor.calibration.b1 != 0.0) &&
                           !((sensor.fixedMask & 16u) && sensor.calibration.b2 != 0.0);
    const uint64_t n = std::min(directions.size(), pixels.size());
    if (n < 2) return 0;
    std::vector<uint8_t> mask(n, 0);
    matrix3x3<double> R;
    const double threshold = sensor.pixelThreshold;
    if (K >= 2) {
        K = std::min(K, n);
        std::vector<vector3<double>> rays(K);
        // Trusted entries are not skipped: if one cannot be unprojected, the whole estimate fails.
        for (uint64_t i = 0; i < K; ++i)
            if (!sensor.calibration.unproject(pixels[i], rays[i])) return 0;
        double best = std::numeric_limits<double>::infinity();
        bool found = false;
        // Two directions determine a rotation, so each pair of trusted entries gives one
        // candidate, and the one with the lowest summed error over all K wins. Four trusted
        // entries give 6 candidates.
        for (uint64_t j = 0; j < K; ++j)
            for (uint64_t l = j + 1; l < K; ++l) {
                const matrix3x3<double> C = rotationFromTwoPairs(directions[j], directions[l], rays[j], rays[l]);
                double sum = 0.0;
                bool ok = true;
                for (uint64_t i = 0; i < K && ok; ++i) sum += squaredError(calibration, C * directions[i], pixels[i], ok);
                // A candidate that cannot project one of the trusted entries has an incomplete
                // sum, which would look deceptively small.
                if (!ok) continue;
                if (sum < best) {
                    best = sum;
                    R = C;
                    found = true;
                }
            }
        if (!found) return 0;
        for (uint64_t i = 0; i < K; ++i) mask[i] = 1;
    } else {
        const uint64_t inliers = estimateRotationRansac(R, calibration, directions, pixels, &mask, estimateF, threshold,
                                                        kRansacConfidence);
        if (inliers <= 1) return 0;
    }
    // Refining changes which entries fit, and the new set changes the refinement, so the two
    // alternate. The loop ends once the update returns 0, or after five rounds.
    for (int round = 0; round < 5; ++round) {
        refineRotation(R, calibration, directions, pixels, &mask, 10, 5e-4);
        if (updateRotationInlierMask(R, calibration, directions, pixels, mask, K, threshold) == 0) break;
    }
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        vector2<double> px;
        if (calibration.project(R * directions[i], px)) ++count;
    }
    // Two directions fit some rotation almost by themselves, so without trusted entries a third
    // must confirm the result. With trusted entries two are enough.
    if ((K < 2 && count <= 2) || (K >= 2 && count <= 1)) return 0;
    rotation = R;
    return count;
}

// Solves rotation and centre from points and pixels, along the same lines as estimateRotation.
// Here more than three trusted entries are needed for the exhaustive search. The outputs may be
// written even when 0 is returned, so they count only with a non-zero support.
uint64_t estimatePose(const Sensor& sensor, const std::vector<vector3<double>>& points,
                      const std::vector<vector2<double>>& pixels, uint64_t K, matrix3x3<double>& rotation,
                      vector3<double>& centre) {
    const uint64_t n = std::min(points.size(), pixels.size());
    // Three points leave up to four possible poses, so a fourth is needed to choose between them.
    if (n <= 3) return 0;
    const Calibration& calibration = sensor.calibration;
    const double threshold = sensor.pixelThreshold;
    std::vector<uint8_t> mask(n, 0);
    CameraPose pose{};
    if (K > 3) {
        K = std::min(K, n);
        std::vector<vector3<double>> rays(K);
        for (uint64_t i = 0; i < K; ++i)
            if (!calibration.unproject(pixels[i], rays[i])) return 0;
        double best = std::numeric_limits<double>::infinity();
        bool found = false;
        CameraPose candidates[4];
        // Tries each triple of trusted entries and judges its solutions on all K of them. K = 5
        // gives 10 triples with at most 4 candidates each; the number of triples grows with the
        // cube of K.
        for (uint64_t a = 0; a < K; ++a)
            for (uint64_t b = a + 1; b < K; ++b)
                for (uint64_t c = b + 1; c < K; ++c) {
                    const vector3<double> X[3] = {points[a], points[b], points[c]};
                    const vector3<double> r[3] = {rays[a], rays[b], rays[c]};
                    const int m = solveP3P(candidates, X, r);
                    for (int s = 0; s < m; ++s) {
                        double sum = 0.0;
                        bool ok = true;
                        for (uint64_t i = 0; i < K && ok; ++i)
                            sum += squaredError(calibration, poseApply(candidates[s], points[i]), pixels[i], ok);
                        if (ok && sum < best) {
                            best = sum;
                            pose = candidates[s];
                            found = true;
                        }
                    }
                }
        if (!found) return 0;
        for (uint64_t i = 0; i < K; ++i) mask[i] = 1;
    } else {
        const uint64_t inliers =
            estimatePoseAdaptive(pose, calibration, points, pixels, &mask, threshold, kRansacConfidence);
        if (inliers <= 2) return 0;
    }
    for (int round = 0; round < 5; ++round) {
        refinePose(pose, calibration, points, pixels, &mask, 10, 5e-4);
        if (updatePoseInlierMask(pose, calibration, points, pixels, mask, K, threshold) == 0) break;
    }
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        vector2<double> px;
        if (calibration.project(poseApply(pose, points[i]), px)) ++count;
    }
    if (count == 0) return 0;
    rotation = poseRotation(pose);
    // Solves R * C + t = 0 for the centre C, the form in which stations and offsets are stored.
    centre = -(rotation.transposed() * poseTranslation(pose));
    // Asks for one point more than the bare minimum when few or none are trusted: 5 are needed for
    // K up to 3, and 4 above that.
    if ((K <= 3 && count <= 4) || (K > 3 && count <= 3)) return 0;
    return count;
}

// Without depth this is plain estimatePose. With depth, each observation becomes a 3D point, and
// the pose comes from a similarity between measured points and block points, which can also yield
// the scale.
uint64_t resectCamera(const Block& block, const Sensor& sensor, const std::vector<vector3<double>>& points,
                      const std::vector<Projection>& observations, uint64_t K, const Params& params,
                      matrix3x3<double>& rotation, vector3<double>& centre, double& scale, bool estimateScale) {
    scale = 1.0;
    if (!sensor.hasDepth) return estimatePose(sensor, points, pixelsOf(observations), K, rotation, centre);
    std::vector<vector3<double>> source, target;
    std::vector<double> tolerances;
    uint64_t T = 0;
    for (uint64_t j = 0; j < observations.size() && j < points.size(); ++j) {
        const Projection& o = observations[j];
        // A depth of zero means that none was measured, so the observation has no 3D point.
        if (o.depth == 0.0f) continue;
        const Image& im = block.image(o.imageIndex, 2093);
        const Sensor& s = block.sensors.at(im.sensorIndex);
        const double footprint = s.calibration.pixelScale(o.depth);
        vector3<double> p;
        if (!s.calibration.unprojectAtDepth({o.x, o.y}, o.depth, p)) continue;
        // Moves the point from the sensor frame into the camera frame. Images of several sensors
        // on one rig can then support a single estimate, and the result is the pose of the camera
        // itself.
        if (s.offsetRotationFixed && s.offsetLocationFixed && s.hasDepth)
            p = s.offsetRotation.transposed() * p + s.offsetLocation;
        // Control point observations carry the largest possible frameIndex, so they skip this
        // correction.
        if (o.frameIndex < block.projectionFrames.size()) {
            const auto& v = block.projectionFrames[o.frameIndex].values;
            matrix3x3<double> F;
            for (int k = 0; k < 9; ++k) F.m[k] = v[9 + k];
            p = F.transposed() * p + vector3<double>{v[6], v[7], v[8]};
        }
        source.push_back({double(float(p.x)), double(float(p.y)), double(float(p.z))});
        target.push_back(points[j]);
        // The tolerance follows the size of a pixel at the measured depth. A footprint of 0.002, a
        // size of 1 and a threshold of 5 allow 0.01. A size of zero is treated as 1.
        tolerances.push_back(footprint * (o.size != 0.0f ? o.size : 1.0) * s.pixelThreshold);
        // The loop runs in order, so the trusted observations that have a depth end up as the
        // first T entries of source. T can be smaller than K.
        if (j < K) ++T;
    }
    const uint64_t m = source.size();
    if (K <= 3 && m <= 2) return 0;
    std::vector<uint8_t> mask(m, 0);
    matrix4x4<double> S = matrix4x4<double>::identity();
    // Two points cannot fix a similarity. If at least 4 trusted observations exist but two or
    // fewer of them have depth, their pixels are used instead; with fewer trusted ones, a robust
    // search covers all the points.
    if (T <= 2) {
        if (K >= 4) return estimatePose(sensor, points, pixelsOf(observations), K, rotation, centre);
        const double confidence = params.ransacConfidence > 0.0 ? params.ransacConfidence : kRansacConfidence;
        const uint64_t inliers = geom::findSimilarity3DRansacTolerances(
            S, source.data(), target.data(), m, mask.data(), tolerances.data(), confidence, estimateScale, 1000);
        if (inliers <= 2) return 0;
    } else {
        for (uint64_t i = 0; i < T; ++i) mask[i] = 1;
    }
    for (int round = 0; round < 5; ++round) {
        if (!geom::findSimilarity3D(S, source.data(), target.data(), m, mask.data(), estimateScale, nullptr)) return 0;
        // Starting at T keeps the trusted points in the fit however large their error is. Other
        // points can only be removed, and once out they do not return in later rounds.
        for (uint64_t i = T; i < m; ++i) {
            if (!mask[i]) continue;
            const vector3<double> d = applySimilarity(S, source[i]) - target[i];
            if (d.squaredNorm() > tolerances[i] * tolerances[i]) mask[i] = 0;
        }
    }
    uint64_t count = 0;
    for (uint8_t v : mask) count += v;
    // S leads from the camera to the block, so the image of the camera's origin is its centre, and
    // the rotation has to be transposed to lead from block to camera.
    centre = vector3<double>{S(0, 3), S(1, 3), S(2, 3)} / S(3, 3);
    rotation = normalisedRotation(S).transposed();
    // The scale is block length per measured length. A value of 2 means that the block is twice as
    // large as the depths say, and addResected later shrinks the component by 1 / 2.
    if (estimateScale) scale = similarityScale(S);
    return count;
}

// ---- Entities ----

void buildResectionEntities(const Block& b, std::vector<ResectionEntity>& entities, std::vector<int32_t>& imageMap,
                            const Params& params, const std::vector<int32_t>& attempts) {
    entities.clear();
    // An entry of -1 marks an image that feeds no entity; the collecting functions skip its
    // observations.
    imageMap.assign(b.images.size(), -1);
    std::vector<int32_t> sensorEntity(b.sensors.size(), -1), cameraEntity(b.cameras.size(), -1);
    for (uint64_t j = 0; j < b.images.size(); ++j) {
        const Image& im = b.images[j];
        if (im.cameraIndex >= b.cameras.size() || im.sensorIndex >= b.sensors.size()) continue;
        const Camera& K = b.cameras[im.cameraIndex];
        const Sensor& S = b.sensors[im.sensorIndex];
        if (K.aligned) {
            // The camera stands, so only its sensor can be missing. An enabled sensor or one with
            // a fixed rotation leaves nothing to estimate.
            if (S.enabled || S.offsetRotationFixed) continue;
            // All images of a sensor share one entity, because the offset is the same in each of
            // them and their observations add up. The image index is -1, so code that looks up the
            // entity's image must test kind first.
            if (sensorEntity[im.sensorIndex] < 0) {
                ResectionEntity e;
                e.kind = 1;
                e.imageIndex = -1;
                e.sensorIndex = im.sensorIndex;
                e.positionKnown = S.offsetLocationFixed;
                sensorEntity[im.sensorIndex] = int32_t(entities.size());
                entities.push_back(std::move(e));
            }
            imageMap[j] = sensorEntity[im.sensorIndex];
            continue;
        }
        const int32_t n = im.cameraIndex < attempts.size() ? attempts[im.cameraIndex] : 0;
        // A camera that has been placed maxPlacements times and is still without a pose is given
        // up. This keeps rounds from adding the same camera again without end.
        if (n >= params.maxPlacements) continue;
        // With both the camera and the sensor offset unknown, an image pose could not be split
        // between them. The sensor has to be settled first.
        if (!S.enabled && !S.offsetRotationFixed) continue;
        const bool rigDepth = S.offsetRotationFixed && S.offsetLocationFixed && S.hasDepth;
        // Depth observations can be moved into the camera frame by the fixed offsets, so images of
        // one such rig share an entity. In other cases each image gets its own, and addResected
        // uses at most one of them per camera.
        if (rigDepth && cameraEntity[im.cameraIndex] >= 0) {
            imageMap[j] = cameraEntity[im.cameraIndex];
            continue;
        }
        ResectionEntity e;
        e.kind = 0;
        e.imageIndex = int64_t(j);
        e.sensorIndex = im.sensorIndex;
        e.positionKnown = K.stationIndex < b.stations.size() && b.stations[K.stationIndex].positioned;
        e.fromReference = K.fixedReference;
        if (rigDepth) cameraEntity[im.cameraIndex] = int32_t(entities.size());
        imageMap[j] = int32_t(entities.size());
        entities.push_back(std::move(e));
    }
}

namespace {

// Appends the correspondence of value V (a point, or a direction from the reference station) seen in image i.
void appendCorrespondence(const Block& b, ResectionEntity& e, const vector3<double>& V, bool direction,
                          uint32_t referenceStation, const Projection& projection, uint32_t imageIndex) {
    const Image& im = b.images[imageIndex];
    const Camera& K = b.cameras[im.cameraIndex];
    const Sensor& S = b.sensors[im.sensorIndex];
    const Station& T = b.stations.at(K.stationIndex);
    vector3<double> W;
    // The viewpoint is known, so the value is reduced to a vector from the station and only a
    // rotation is left to find.
    if (T.positioned && centred(S)) {
        if (!direction) {
            W = V - T.position;
        } else {
            // A direction holds only for the place it was observed from, so other stations cannot
            // use it.
            if (K.stationIndex != referenceStation) return;
            // A direction has no length with which a measured depth could be compared.
            if (S.hasDepth && projection.depth != 0.0f) return;
            W = V;
        }
        // An aligned camera means that a sensor is being estimated. In the camera's own frame, the
        // rotation found is the sensor's offset rotation.
        if (K.aligned) W = K.rotation * W;
    } else {
        // Without a known viewpoint the estimate needs real points; a bare direction says nothing
        // about position.
        if (direction) return;
        if (!K.aligned) W = V;
        else if (centred(S)) W = K.rotation * V;
        else W = K.rotation * (V - T.position);
    }
    e.points.push_back(W);
    e.observations.push_back(projection);
}

}  // namespace

void addControlPointObservations(const Block& b, std::vector<ResectionEntity>& entities,
                                 const std::vector<int32_t>& imageMap) {
    // The value to match is chosen in three ways: a finite position as it stands, a position at
    // infinity as a direction, or, without a position, the viewing ray of the only usable
    // observation.
    for (const ControlPoint& P : b.controlPoints) {
        vector3<double> V;
        bool direction = false;
        uint32_t referenceStation = kNone;
        if (P.hasPosition && !P.atInfinity) {
            V = P.position;
        } else if (P.hasPosition) {
            if (P.observations.empty()) continue;
            V = P.position;
            direction = true;
            // A direction needs a station to which it belongs; the first aligned camera that
            // observes the point supplies it.
            for (const ControlObservation& o : P.observations) {
                const Image& im = b.image(o.imageIndex, 1530);
                if (im.cameraIndex < b.cameras.size() && b.cameras[im.cameraIndex].aligned) {
                    referenceStation = b.cameras[im.cameraIndex].stationIndex;
                    break;
                }
            }
            if (referenceStation == kNone) continue;
        } else {
            uint64_t successes = 0;
            for (const ControlObservation& o : P.observations) {
                const Image& im = b.image(o.imageIndex, 1540);
                if (!b.imageActive(im)) continue;
                vector3<double> q;
                if (!im.calibration.unprojectAtDepth({o.x, o.y}, o.depth, q)) continue;
                const double len = q.norm();
                // An unprojection without depth may give the zero vector, which says nothing of a direction.
                if (!(len > 0.0)) continue;
                ++successes;
                const Camera& K = b.cameras[im.cameraIndex];
                const Sensor& S = b.sensors[im.sensorIndex];
                // Takes the unit ray from the image through the sensor and the camera back into
                // the block's frame.
                V = (S.offsetRotation * K.rotation).transposed() * (q / len);
                referenceStation = K.stationIndex;
            }
            // With no usable observation there is no ray. With several, V would hold just the last
            // of them, so the point is left out.
            if (successes != 1) continue;
            direction = true;
        }
        for (const ControlObservation& o : P.observations) {
            // The result is not used. The call is there for the index check in b.image, before
            // imageMap is read at that position.
            if (o.imageIndex >= imageMap.size()) b.image(o.imageIndex, 1550);
            const int32_t e = imageMap[o.imageIndex];
            if (e < 0) continue;
            Projection pr;
            pr.imageIndex = o.imageIndex;
            pr.trackIndex = ~uint32_t(0);
            // An index past the end of projectionFrames tells resectCamera that no frame
            // correction applies.
            pr.frameIndex = ~uint64_t(0);
            pr.x = float(o.x);
            pr.y = float(o.y);
            pr.depth = float(o.depth);
            pr.size = 1.0f;
            ResectionEntity& entity = entities[e];
            const uint64_t before = entity.points.size();
            appendCorrespondence(b, entity, V, direction, referenceStation, pr, o.imageIndex);
            // Appending may decline the observation, so the count follows the real growth of the
            // list. Otherwise K would reach into the tie points that come next.
            if (entity.points.size() > before) ++entity.trustedCount;
        }
    }
}

// Must run after addControlPointObservations, as tie points are appended behind the trusted
// entries and are not counted as such. It chooses values in the same three ways.
void addTiePointObservations(const Block& b, std::vector<ResectionEntity>& entities,
                             const std::vector<int32_t>& imageMap) {
    for (const Point& point : b.points) {
        // Components have frames of their own, so a point is matched only to cameras of its own
        // component.
        const uint32_t k = point.componentIndex;
        const auto [first, last] = b.trackProjections(point.trackIndex, 3833);
        if (first == last) continue;
        vector3<double> V;
        bool direction = false;
        uint32_t referenceStation = kNone;
        if (point.valid() && !point.atInfinity) {
            V = point.position();
        } else if (point.valid()) {
            V = point.position();
            direction = true;
            // If no aligned camera qualifies, referenceStation stays kNone. No station index
            // matches it, so appendCorrespondence then drops the direction.
            for (uint64_t j = first; j < last; ++j) {
                const Image& im = b.image(b.projections[j].imageIndex, 3838);
                const Camera& K = b.cameras.at(im.cameraIndex);
                if (K.aligned && centred(b.sensors.at(im.sensorIndex)) && K.componentIndex == k) {
                    referenceStation = K.stationIndex;
                    break;
                }
            }
        } else {
            uint64_t successes = 0;
            for (uint64_t j = first; j < last; ++j) {
                const Projection& pr = b.projections[j];
                const Image& im = b.image(pr.imageIndex, 3842);
                if (!b.imageActive(im)) continue;
                const Camera& K = b.cameras[im.cameraIndex];
                const Sensor& S = b.sensors[im.sensorIndex];
                // An off-centre sensor would see the ray from a place other than the station, so
                // it cannot supply a direction that belongs to the station.
                if (K.componentIndex != k || !centred(S)) continue;
                const matrix3x3<double> Ri = S.offsetRotation * K.rotation;
                const Station& T = b.stations.at(K.stationIndex);
                if (im.calibration.type == static_cast<int32_t>(SensorType::RPC)) {
                    vector3<double> o, d;
                    if (!im.calibration.unprojectRay({pr.x, pr.y}, o, d)) continue;
                    V = T.position + K.rotation.transposed() * S.offsetLocation + Ri.transposed() * o;
                    direction = false;
                } else {
                    vector3<double> d;
                    if (!im.calibration.unproject({pr.x, pr.y}, d)) continue;
                    const double len = d.norm();
                    d = len < 1e-20 ? vector3<double>() : d / len;
                    V = Ri.transposed() * d;
                    direction = true;
                }
                referenceStation = K.stationIndex;
                ++successes;
            }
            // As with control points, exactly one observation must have supplied the value.
            if (successes != 1) continue;
        }
        for (uint64_t j = first; j < last; ++j) {
            const Projection& pr = b.projections[j];
            const Image& im = b.image(pr.imageIndex, 3904);
            const int32_t e = imageMap[pr.imageIndex];
            if (e < 0) continue;
            if (b.cameras.at(im.cameraIndex).componentIndex != k) continue;
            appendCorrespondence(b, entities[e], V, direction, referenceStation, pr, pr.imageIndex);
        }
    }
}

namespace {

// Valid only for camera entities, since a sensor entity has no image to look up. A camera outside
// the components counts as determined, because there is no transform to solve for.
bool componentUndetermined(const Block& b, const ResectionEntity& e) {
    const Camera& K = b.cameras[b.images[e.imageIndex].cameraIndex];
    if (K.componentIndex >= b.components.size()) return false;
    return !componentComplete(b.components[K.componentIndex]);
}

uint64_t countAlignedDepthImages(const Block& b, uint32_t component) {
    uint64_t n = 0;
    for (const Image& im : b.images) {
        if (!b.imageActive(im) || !b.sensors[im.sensorIndex].hasDepth) continue;
        const Camera& K = b.cameras[im.cameraIndex];
        if (K.componentIndex != component || K.stationIndex >= b.stations.size()) continue;
        if (b.stations[K.stationIndex].positioned) ++n;
    }
    return n;
}

// True for a depth sensor whose component has no placed depth image yet. Such a camera is the
// first to bring real lengths, so its scale is estimated and passed on to the component.
bool componentNeedsDepthAnchor(const Block& b, const ResectionEntity& e) {
    if (!b.sensors[e.sensorIndex].hasDepth) return false;
    const Camera& K = b.cameras[b.images[e.imageIndex].cameraIndex];
    return countAlignedDepthImages(b, K.componentIndex) == 0;
}

// Solves the rotation from the pixels alone. For a sensor with depth, the support is then counted
// again from the measured depths, so observations without depth no longer add to it.
uint64_t resectFromKnownPosition(const Sensor& sensor, const std::vector<vector3<double>>& points,
                                 const std::vector<Projection>& observations, uint64_t K, matrix3x3<double>& rotation,
                                 Calibration& calibration, double& scale, bool estimateScale) {
    const std::vector<vector2<double>> pixels = pixelsOf(observations);
    uint64_t support = estimateRotation(sensor, points, pixels, K, rotation, calibration);
    scale = 1.0;
    if (!sensor.hasDepth || support == 0) return support;
    const uint64_t n = std::min(points.size(), observations.size());
    std::vector<uint8_t> mask(n, 0);
    // estimateRotation keeps its mask to itself, so the inliers are determined again from the
    // rotation it returned.
    for (uint64_t i = 0; i < std::min(K, n); ++i) mask[i] = 1;
    updateRotationInlierMask(rotation, calibration, points, pixels, mask, K, sensor.pixelThreshold);
    if (estimateScale) {
        std::vector<double> ratios;
        for (uint64_t i = 0; i < n; ++i) {
            const double d = observations[i].depth;
            if (!mask[i] || d == 0.0) continue;
            vector2<double> px;
            double z;
            if (calibration.projectWithDepth(rotation * points[i], px, z)) ratios.push_back(z / d);
        }
        if (ratios.empty()) return 0;
        // The median keeps a few wrong depths from spoiling the scale. With an even count the
        // upper middle value is taken: of 4 ratios, the third smallest.
        std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
        scale = ratios[ratios.size() / 2];
    }
    support = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double d = observations[i].depth;
        if (!mask[i] || d == 0.0) continue;
        vector2<double> px;
        double z;
        if (!calibration.projectWithDepth(rotation * points[i], px, z)) continue;
        const double size = observations[i].size != 0.0f ? observations[i].size : 1.0;
        if (std::abs(z - d) < size * calibration.pixelScale(d) * sensor.pixelThreshold) ++support;
    }
    return support;
}

// Tests how well a camera fits where its reference puts it, without solving a pose. Copies of the
// camera, sensor, station and component are placed, because the block is const and shared by the
// threads.
uint64_t resectFromReference(const Block& b, uint64_t imageIndex, const std::vector<vector3<double>>& points,
                             const std::vector<Projection>& observations, uint64_t K, Calibration& calibration) {
    const Image& im = b.images[imageIndex];
    calibration = im.calibration;
    Camera camera = b.cameras[im.cameraIndex];
    Sensor sensor = b.sensors[im.sensorIndex];
    Station station = b.stations.at(camera.stationIndex);
    Component component = camera.componentIndex < b.components.size() ? b.components[camera.componentIndex] : Component();
    const Antenna* antenna = camera.antennaIndex < b.antennas.size() ? &b.antennas[camera.antennaIndex] : nullptr;
    if (!b.placeCameraFromReference(camera, sensor, station, antenna, component)) return 0;
    if (points.empty()) return 0;
    const double threshold = sensor.pixelThreshold;
    if (sensor.hasDepth) {
        uint64_t support = 0;
        for (uint64_t i = 0; i < observations.size() && i < points.size(); ++i) {
            const Projection& o = observations[i];
            if (o.depth == 0.0f) continue;
            double r[3];
            const double size = o.size != 0.0f ? o.size : 1.0;
            // Trusted observations with a depth count whatever their residual is; the others must
            // lie within the threshold scaled by their size.
            if (i < K || (b.projectionResidual(points[i], o, false, im, camera, sensor, station, r) &&
                          r[0] * r[0] + r[1] * r[1] + r[2] * r[2] <= size * threshold * size * threshold))
                ++support;
        }
        return support;
    }
    std::vector<vector2<double>> residuals;
    for (uint64_t i = 0; i < observations.size() && i < points.size(); ++i) {
        vector2<double> e;
        if (calibration.error(camera.rotation * (points[i] - station.position),
                              {observations[i].x, observations[i].y}, e))
            residuals.push_back(e);
    }
    if (residuals.empty()) return 0;
    // A shift common to all residuals is taken up by the principal point, and support means
    // closeness to the median. For x residuals 4, 5 and 9, zero y residuals and a threshold of 2,
    // the median is 5 and two observations count.
    const auto [mx, my] = medianResidual(residuals);
    calibration.cx -= mx;
    calibration.cy -= my;
    uint64_t support = 0;
    for (const auto& e : residuals) {
        const double dx = e.x - mx, dy = e.y - my;
        if (threshold * threshold > dx * dx + dy * dy) ++support;
    }
    return support;
}

// Picks the solver for one entity and stores the outcome at index i only, so that threads never
// write to the same slot.
void resectEntity(const Block& b, ResectionResults& results, const std::vector<ResectionEntity>& entities,
                  const Params& params, uint64_t i) {
    const ResectionEntity& e = entities[i];
    results.ranking[i] = {0, i};
    const Sensor& sensor = b.sensors.at(e.sensorIndex);
    uint64_t support = 0;
    bool estimateScale = false;
    if (e.kind == 0) {
        estimateScale = componentNeedsDepthAnchor(b, e);
        if (e.fromReference) {
            // The component has no complete transform to the reference frame yet, so the pose is
            // estimated within the component, and addResected derives the transform from it.
            if (componentUndetermined(b, e)) {
                results.calibrations[i] = b.images[e.imageIndex].calibration;
                support = resectCamera(b, sensor, e.points, e.observations, e.trustedCount, params,
                                       results.rotations[i], results.centres[i], results.scales[i], estimateScale);
            } else {
                // Only support and calibration are needed here. Rotation, centre and scale keep
                // their initial values, because addResected takes the pose from the reference.
                support = resectFromReference(b, uint64_t(e.imageIndex), e.points, e.observations, e.trustedCount,
                                              results.calibrations[i]);
            }
            results.ranking[i].first = support;
            return;
        }
    }
    if (e.positionKnown) {
        support = resectFromKnownPosition(sensor, e.points, e.observations, e.trustedCount, results.rotations[i],
                                          results.calibrations[i], results.scales[i], estimateScale);
    } else {
        results.calibrations[i] = sensor.calibration;
        support = resectCamera(b, sensor, e.points, e.observations, e.trustedCount, params, results.rotations[i],
                               results.centres[i], results.scales[i], estimateScale);
    }
    results.ranking[i].first = support;
}

}  // namespace

void resectEntities(const Block& b, ResectionResults& results, const std::vector<ResectionEntity>& entities,
                    const Params& params) {
    const uint64_t n = entities.size();
    // The vectors get their full size before the loop starts, so the threads fill existing slots
    // and no reallocation can happen under them.
    results.rotations.assign(n, matrix3x3<double>());
    results.centres.assign(n, vector3<double>());
    results.calibrations.assign(n, Calibration());
    results.scales.assign(n, 1.0);
    results.ranking.assign(n, {0, 0});
    // An exception must not leave an OpenMP loop. It is stored, the remaining iterations are
    // skipped, and it is thrown again once the loop has ended.
    ParallelExceptionHolder holder;
#pragma omp parallel for schedule(dynamic, 1) if (n > 1)
    for (int64_t i = 0; i < int64_t(n); ++i) {
        if (holder.failed()) continue;
        try {
            resectEntity(b, results, entities, params, uint64_t(i));
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
}

// Walks through the estimates from best to worst and writes those that still hold. The ranking
// must already be sorted, because the loop stops at the first support below the minimum.
bool addResected(Block& b, const ResectionResults& results, const std::vector<ResectionEntity>& entities,
                 const Params& params, std::vector<int32_t>& attempts, uint64_t minimum, int32_t maxCameras) {
    uint64_t A = 0, E = 0;
    for (const Camera& c : b.cameras) A += c.aligned ? 1 : 0;
    for (const Sensor& s : b.sensors) E += s.enabled ? 1 : 0;
    // Marks the stations positioned in this round. Other estimates for them were made while the
    // station was unknown, so they wait for the next round.
    std::vector<uint8_t> placedNow(b.stations.size(), 0);
    // Scale factors are gathered and applied after the loop: the remaining estimates are still
    // expressed in the old scale.
    std::map<uint32_t, double> scaleTable;
    bool added = false;
    for (const auto& [s, k] : results.ranking) {
        if (s < minimum) break;
        const ResectionEntity& U = entities[k];
        const uint64_t n = U.points.size();
        if (U.kind == 1) {
            Sensor& S = b.sensors[U.sensorIndex];
            // The sensor may have been enabled by a camera placed earlier in this loop.
            if (S.enabled || S.offsetRotationFixed) continue;
            if (params.verbose) {
                std::ostringstream line;
                line << "adding sensor " << S.idIndex << " (" << E + 1 << " of " << b.sensors.size() << ")"
                     << ", " << s << " of " << n << " used";
                std::cout << line.str() << std::endl;
            }
            S.offsetRotation = results.rotations[k];
            S.enabled = 1;
            // With a fixed location only the rotation was solved, possibly with a new calibration,
            // which is kept. Otherwise the calibration is unchanged and the estimated centre is
            // the offset.
            if (S.offsetLocationFixed) S.calibration = results.calibrations[k];
            else S.offsetLocation = results.centres[k];
            for (Image& im : b.images)
                if (im.sensorIndex == U.sensorIndex) im.calibration = S.calibration;
            ++E;
            added = true;
            continue;
        }
        Image& I = b.images[U.imageIndex];
        const uint32_t cameraIndex = I.cameraIndex;
        Camera& M = b.cameras[cameraIndex];
        const uint32_t stationIndex = M.stationIndex;
        Station& T = b.stations.at(stationIndex);
        Sensor& S = b.sensors[I.sensorIndex];
        if (placedNow[stationIndex]) continue;
        if (U.fromReference) {
            const uint32_t c = M.componentIndex;
            if (c == kNone) continue;
            if (!M.fixedReference) throwAssertionError("camera placed from reference without fixed reference", 1810);
            // Another depth camera of this component has been accepted in this round and may
            // change its scale, so this one waits.
            if (S.hasDepth && scaleTable.count(c)) continue;
            if (componentNeedsDepthAnchor(b, U)) scaleTable[c] = 1.0 / results.scales[k];
            if (componentUndetermined(b, U)) {
                if (!M.hasLocationReference || !M.hasRotationReference)
                    throwAssertionError("undetermined component from a camera without references", 1815);
                Component& C = b.components.at(c);
                const double kk = 1.0 / results.scales[k];
                // The transform follows from one camera known in both frames: its resected pose in
                // the component and its reference pose, which includes the antenna's rotation and
                // lever arm.
                const matrix3x3<double> Rr =
                    M.rotationFrame.transposed() * euler2mat(M.rotationAngles, unsigned(M.angleConvention));
                const Antenna* antenna = M.antennaIndex < b.antennas.size() ? &b.antennas[M.antennaIndex] : nullptr;
                const matrix3x3<double> B = antenna ? antenna->rotation : matrix3x3<double>::identity();
                const vector3<double> a = antenna ? antenna->location : vector3<double>();
                const matrix3x3<double>& Re = results.rotations[k];
                // The new camera's resected rotation, not the stored one of an unplaced camera, carries the
                // lever arm into the reference frame.
                const matrix3x3<double> Q = Rr * B.transposed() * Re;
                C.scale = kk;
                C.rotation = Q;
                // Chosen so that the reference position is met exactly. Without antenna or
                // rotation, a centre of (2, 0, 0), kk = 0.5 and a reference at (10, 0, 0) give the
                // translation (9, 0, 0).
                C.translation = M.locationReference - Q * (results.centres[k] * kk + Re.transposed() * a);
                // The flags complete the component before placeImageFromReference is called below,
                // which places the camera by its reference.
                C.hasScale = C.hasRotation = C.hasTranslation = 1;
            }
            if (!b.placeImageFromReference(uint64_t(U.imageIndex))) continue;
            I.calibration = results.calibrations[k];
        } else {
            // A free pose needs 3 supporting points with depth and 4 without. A station that is
            // already positioned needs only the general minimum.
            const uint64_t needed = 3 + (S.hasDepth ? 0 : 1);
            if (!(T.positioned || s >= needed)) continue;
            // Several images of one camera may each have an entity; the best-supported one has
            // already placed it.
            if (M.aligned) continue;
            if (!(S.enabled || (S.offsetRotationFixed && S.offsetLocationFixed))) continue;
            if (S.hasDepth && scaleTable.count(M.componentIndex)) continue;
            if (componentNeedsDepthAnchor(b, U)) scaleTable[M.componentIndex] = 1.0 / results.scales[k];
            const matrix3x3<double>& Re = results.rotations[k];
            const vector3<double>& ce = results.centres[k];
            // resectCamera moved the depth points into the camera frame, so the estimate is used
            // as the camera pose, with no offset to remove.
            if (S.offsetRotationFixed && S.offsetLocationFixed && S.hasDepth) {
                if (!T.positioned) {
                    T.position = ce;
                    T.positioned = 1;
                    placedNow[stationIndex] = 1;
                }
                M.rotation = Re;
            } else {
                if (!T.positioned) {
                    // The estimate describes the image, so the sensor offset is taken off to reach
                    // the station. Without rotations, a centre of (5, 0, 0) and an offset of (1,
                    // 0, 0) put the station at (4, 0, 0).
                    T.position = ce - (Re.transposed() * S.offsetRotation) * S.offsetLocation;
                    T.positioned = 1;
                    placedNow[stationIndex] = 1;
                }
                // The image rotation is the offset rotation times the camera rotation; this solves
                // for the latter.
                M.rotation = S.offsetRotation.transposed() * Re;
            }
            M.aligned = 1;
            S.enabled = 1;
            // Covers the images of all sensors of this camera, since the whole rig has been placed
            // with it.
            for (Image& im : b.images)
                if (im.cameraIndex == cameraIndex && im.sensorIndex < b.sensors.size())
                    im.calibration = b.sensors[im.sensorIndex].calibration;
        }
        if (params.verbose) {
            std::ostringstream line;
            line << "adding camera " << M.idIndex << " (" << A + 1 << " of " << b.cameras.size() << ")"
                 << ", " << s << " of " << n << " used";
            std::cout << line.str() << std::endl;
        }
        ++A;
        // buildResectionEntities compares this count with maxPlacements, so a camera that keeps
        // losing its pose is dropped in the end.
        if (cameraIndex < attempts.size()) ++attempts[cameraIndex];
        added = true;
        if (Block::isSpatialSensor(S)) break;
        // The limit applies to all aligned cameras, including those from earlier rounds. Zero or a
        // negative value means no limit.
        if (maxCameras >= 1 && A >= uint64_t(maxCameras)) break;
    }
    // Now that the round's poses are written, each component with a new depth scale is resized as
    // a whole, new cameras included.
    for (const auto& [component, factor] : scaleTable) {
        matrix4x4<double> D = matrix4x4<double>::identity();
        D(0, 0) = D(1, 1) = D(2, 2) = factor;
        b.transformComponent(component, D, true);
    }
    return added;
}

// Runs one round and returns whether something was added. A caller that repeats it keeps attempts
// and minimum between the calls; the first round sets minimum if it comes in as 0.
bool Block::resect(const Params& params, std::vector<int32_t>& attempts, uint64_t& minimum, int32_t maxCameras) {
    if (images.empty()) return false;
    std::vector<ResectionEntity> entities;
    std::vector<int32_t> imageMap;
    buildResectionEntities(*this, entities, imageMap, params, attempts);
    addControlPointObservations(*this, entities, imageMap);
    addTiePointObservations(*this, entities, imageMap);
    ResectionResults results;
    resectEntities(*this, results, entities, params);
    // Best support first. Ties go to the higher index, so the order does not depend on how the
    // threads finished.
    std::sort(results.ranking.begin(), results.ranking.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
    // A best support of 40 sets the minimum to 30. Later calls reuse that value, even if their own
    // best is lower.
    if (minimum == 0) minimum = minimumSupport(results.ranking.empty() ? 2 : results.ranking.front().first);
    return addResected(*this, results, entities, params, attempts, minimum, maxCameras);
}

// A single round with fresh counters and no camera limit; the minimum comes from this round's own
// best support.
bool Block::resectAll(const Params& params) {
    std::vector<int32_t> attempts(cameras.size(), 0);
    uint64_t minimum = 0;
    return resect(params, attempts, minimum, 0);
}

}  // namespace SFM
