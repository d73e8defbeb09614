// Reference transforms of components: the initial similarity from camera, control point, scale bar, sensor
// offset and orientation references, and the move of one component by a similarity.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"

#include "camera/euler_angles.h"
#include "geom/rotation.h"
#include "geom/spatial_transform.h"

#include <cmath>
#include <set>

namespace SFM {

namespace {

// Fits the similarity that carries a component from its own coordinates into the reference frame,
// and moves a component by a given similarity. The fit first pairs model positions with reference
// positions and solves for all parts at once; if that fails, scale, rotation and translation are
// estimated in turn, translation last because it needs the other two. The result is stored in the
// Component with a flag for each part found. Moving a component also rewrites this stored
// transform, so its place in the reference frame is kept. Per-axis weights are reduced to their
// root mean square: (1, 1, 5) gives 3.
double rms(const vector3<double>& w) { return std::sqrt((w.x * w.x + w.y * w.y + w.z * w.z) / 3.0); }

bool hasDepthImages(const Block& b, uint64_t c) {
    for (const Image& im : b.images) {
        // The activity test comes first because the sensor and camera indexes are used unchecked
        // after it.
        if (!b.imageActive(im) || !b.sensors[im.sensorIndex].hasDepth) continue;
        const Camera& K = b.cameras[im.cameraIndex];
        if (K.componentIndex == c && K.stationIndex < b.stations.size() && b.stations[K.stationIndex].positioned)
            return true;
    }
    return false;
}

}  // namespace

// Newton iteration for the orthogonal polar factor: the matrix is averaged with its inverse
// transpose until it stops changing. A stretch of 2 along an axis goes 2, 1.25, 1.025, 1.0003 and
// so on towards 1. If inversion fails, the last iterate is returned as it stands.
matrix3x3<double> nearestRotation(const matrix3x3<double>& M) {
    matrix3x3<double> R = M;
    for (int iteration = 0; iteration < 50; ++iteration) {
        matrix3x3<double> inverse;
        if (!invertMatrix3x3(R, inverse)) break;
        const matrix3x3<double> It = inverse.transposed();
        matrix3x3<double> next;
        double change = 0.0;
        for (int k = 0; k < 9; ++k) {
            next.m[k] = 0.5 * (R.m[k] + It.m[k]);
            change += std::abs(next.m[k] - R.m[k]);
        }
        R = next;
        if (change < 1e-15) break;
    }
    return R;
}

bool Block::estimateReferenceTransform(uint64_t c) {
    initControlPoints(false);
    vector3<double> translation;
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    double scale = 1.0;
    bool hasT = false, hasR = false, hasS = false;
    std::vector<vector3<double>> source, target;
    std::vector<double> weights;
    for (const Camera& K : cameras) {
        // Source and target must stay index-aligned with the weights, so each accepted camera or
        // control point appends to all three.
        if (!K.aligned || !K.hasLocationReference || K.componentIndex != c) continue;
        source.push_back(stations.at(K.stationIndex).position);
        target.push_back(K.locationReference);
        weights.push_back(rms(K.locationWeights));
    }
    for (const ControlPoint& cp : controlPoints) {
        if (cp.componentIndex != c || !cp.hasPosition) continue;
        vector3<double> position;
        double weight = 0.0;
        uint64_t count = 0;
        if (cp.hasReference) {
            // The given reference counts as one sample, and each usable depth observation below
            // adds another; the target is their plain mean.
            position = cp.referencePosition;
            weight = rms(cp.referenceWeights);
            count = 1;
        } else if (cp.observations.empty()) {
            continue;
        }
        for (const ControlObservation& o : cp.observations) {
            const Image& im = image(o.imageIndex, 1185);
            if (!imageActive(im)) continue;
            const Camera& K = cameras[im.cameraIndex];
            const Sensor& S = sensors[im.sensorIndex];
            // Samples come from depth images whose camera belongs to no component; their station
            // positions are used directly as target coordinates. A depth of zero counts as no
            // measurement.
            if (K.componentIndex != kNone || !S.hasDepth || o.depth == 0.0) continue;
            vector3<double> origin, direction;
            if (!im.calibration.unprojectRay({o.x, o.y}, origin, direction)) continue;
            matrix3x3<double> F;
            for (int k = 0; k < 9; ++k) F.m[k] = o.transform[k];
            const vector3<double> f{o.transform[9], o.transform[10], o.transform[11]};
            const matrix3x3<double> M = S.offsetRotation * F * K.rotation;
            const vector3<double> Z =
                stations[K.stationIndex].position + K.rotation.transposed() * (F.transposed() * S.offsetLocation + f);
            // The ray point at the measured depth is turned back by the transposed image rotation
            // and shifted by the projection centre Z.
            position += Z + M.transposed() * (origin + direction * o.depth);
            weight += o.weight;
            ++count;
        }
        if (count == 0) continue;
        source.push_back(cp.position);
        target.push_back(position / double(count));
        weights.push_back(weight / double(count));
    }
    // Positioned depth images already fix the size of the component, so its scale is held at 1
    // here and in the fallback below.
    const bool depth = hasDepthImages(*this, c);
    matrix4x4<double> T;
    if (geom::findSimilarity3D(T, source.data(), target.data(), source.size(), nullptr, !depth, weights.data())) {
        translation = vector3<double>{T(0, 3), T(1, 3), T(2, 3)} / T(3, 3);
        rotation = normalisedRotation(T);
        scale = depth ? 1.0 : similarityScale(T);
        hasT = hasR = hasS = true;
    }
    if (!hasS) {
        std::vector<vector3<double>> pairs;  // measured, reference, weight
        auto endPosition = [&](uint32_t end, uint32_t kind, vector3<double>& X) {
            if (kind == 0) {
                if (end >= controlPoints.size() || !controlPoints[end].hasPosition) return false;
                X = controlPoints[end].position;
                return true;
            }
            if (end >= stations.size() || !stations[end].positioned) return false;
            X = stations[end].position;
            return true;
        };
        for (const Scalebar& s : scalebars) {
            vector3<double> A, B;
            if (!endPosition(s.end0, s.end0Kind, A) || !endPosition(s.end1, s.end1Kind, B)) continue;
            pairs.push_back({(A - B).norm(), s.distance, s.weight});
        }
        if (pairs.empty())
            for (const Sensor& s : sensors)
                if (s.enabled && s.hasLocationReference)
                    pairs.push_back({s.offsetLocation.norm(), s.locationReference.norm(), rms(s.locationWeights)});
        const double eps = 2.220446049250313e-16;
        double W = 0.0, Q = 0.0;
        for (const auto& p : pairs) {
            if (!(p.x > eps && p.y > eps)) continue;
            W += p.z;
            // Weighted mean of the ratio reference to measured length. Lengths 2 and 4 with
            // references 5 and 8 and weights 1 and 3 give (2.5 + 3 * 2) / 4 = 2.125. Sensor
            // offsets are consulted when no scale bar has two usable ends.
            Q += p.z * p.y / p.x;
        }
        if (W > eps) {
            scale = Q / W;
            hasS = true;
        }
    }
    if (!hasR) {
        vector3<double> sum;
        uint64_t count = 0;
        for (const Camera& K : cameras) {
            if (!K.aligned || !K.hasRotationReference || K.componentIndex != c) continue;
            const matrix3x3<double> B =
                K.antennaIndex < antennas.size() ? antennas[K.antennaIndex].rotation : matrix3x3<double>::identity();
            // Each camera votes for the rotation from model to reference axes: its model rotation,
            // with the antenna rotation undone, is compared with the measured angles. The votes
            // are averaged as rotation vectors, so that the mean converts back to a proper
            // rotation.
            const matrix3x3<double> M = K.rotationFrame.transposed() *
                                        euler2mat(K.rotationAngles, unsigned(K.angleConvention)) * B.transposed() *
                                        K.rotation;
            sum += rotationMatrixToVector(nearestRotation(M));
            ++count;
        }
        if (count) {
            rotationVectorToMatrix(sum / double(count), rotation);
            hasR = true;
        }
    }
    bool translate;
    if (depth) {
        scale = 1.0;
        hasS = true;
        translate = hasR;
    } else {
        translate = hasR && hasS;
    }
    // With rotation and scale fixed, the best translation is the weighted mean of the remaining
    // differences, so even one pair is enough if its weight is not zero.
    if (translate && !hasT && !source.empty()) {
        vector3<double> sum;
        double W = 0.0;
        for (uint64_t i = 0; i < source.size(); ++i) {
            sum += (target[i] - rotation * source[i] * scale) * weights[i];
            W += weights[i];
        }
        if (W != 0.0) {
            translation = sum / W;
            hasT = true;
        }
    }
    // Parts that were not found keep their neutral value (zero, identity or 1) and a false flag. A
    // component with positioned depth images has its scale flag set, so the method returns true
    // for it even without any reference.
    Component& C = components.at(c);
    C.translation = translation;
    C.rotation = rotation;
    C.scale = scale;
    C.hasTranslation = hasT;
    C.hasRotation = hasR;
    C.hasScale = hasS;
    C.locked = 0;
    return hasT || hasR || hasS;
}

void Block::transformComponent(uint64_t c, const matrix4x4<double>& M, bool movePoints) {
    const matrix4x4<double> Mi = invert(M);
    const matrix3x3<double> Q = normalisedRotation(Mi);
    // Several cameras can share a station; the set makes sure its position is moved once and not
    // once per camera.
    std::set<uint32_t> moved;
    for (Camera& K : cameras) {
        if (K.componentIndex != c) continue;
        moved.insert(K.stationIndex);
        // Camera rotations take model axes to camera axes, so a move of the model enters as its
        // inverse on the right.
        if (K.aligned) K.rotation = K.rotation * Q;
    }
    for (uint32_t s : moved)
        if (s < stations.size() && stations[s].positioned) stations[s].position = applySimilarity(M, stations[s].position);
    if (c < components.size()) {
        Component& C = components[c];
        // Composing with the inverse cancels the move: a moved point maps to the same reference
        // position as before. If M doubles the size, a stored scale of 3 becomes 1.5.
        const matrix4x4<double> T = multiply(C.similarity(), Mi);
        if (C.hasTranslation) C.translation = vector3<double>{T(0, 3), T(1, 3), T(2, 3)} / T(3, 3);
        if (C.hasRotation) C.rotation = normalisedRotation(T);
        if (C.hasScale) C.scale = similarityScale(T);
    }
    if (movePoints)
        for (Point& p : points) {
            if (p.componentIndex != c) continue;
            const vector3<double> X = applySimilarity(M, p.position());
            p.x = X.x;
            p.y = X.y;
            p.z = X.z;
        }
}

}  // namespace SFM
