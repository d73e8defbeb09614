// Merging of the records that stand for one chunk object: antennas of one sensor key, sensors of one chunk
// sensor (weighted by the images that use them) and groups of components.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"

#include "geom/rotation.h"

#include <map>

namespace SFM {

namespace {

// Expects the element-wise mean, already divided by the weight. Such a mean is in general no
// longer a rotation, so it goes through nearestRotation and is then rebuilt from its rotation
// vector.
matrix3x3<double> averagedRotation(const matrix3x3<double>& sum) {
    const vector3<double> v = rotationMatrixToVector(nearestRotation(sum));
    matrix3x3<double> R;
    rotationVectorToMatrix(v, R);
    return R;
}

}  // namespace

// Averages the antennas that share a sensorKey, each weighted by the number of cameras that refer
// to it. With x = 1 used by three cameras and x = 5 used by one, the merged x is (3 + 5) / 4 = 2.
void Block::mergeAntennas() {
    std::vector<uint64_t> weight(antennas.size(), 0);
    for (const Camera& c : cameras)
        if (c.antennaIndex < antennas.size()) ++weight[c.antennaIndex];
    std::vector<Antenna> merged;
    std::vector<double> sums;
    std::map<int32_t, uint32_t> byKey;
    for (uint64_t i = 0; i < antennas.size(); ++i) {
        const double w = double(weight[i]);
        // Antennas without cameras are dropped, so every sum of weights below is at least 1 and
        // the division is defined.
        if (weight[i] == 0) continue;
        const Antenna& a = antennas[i];
        auto found = byKey.find(a.sensorKey);
        if (found == byKey.end()) {
            // The first record of a key supplies all fields that are not averaged.
            Antenna m = a;
            m.location = a.location * w;
            for (double& v : m.rotation.m) v *= w;
            m.bias = a.bias * w;
            byKey[a.sensorKey] = uint32_t(merged.size());
            merged.push_back(m);
            sums.push_back(w);
        } else {
            Antenna& m = merged[found->second];
            m.location += a.location * w;
            for (int k = 0; k < 9; ++k) m.rotation.m[k] += w * a.rotation.m[k];
            m.bias += a.bias * w;
            sums[found->second] += w;
        }
    }
    for (uint64_t i = 0; i < merged.size(); ++i) {
        Antenna& m = merged[i];
        m.location = m.location / sums[i];
        for (double& v : m.rotation.m) v /= sums[i];
        m.bias = m.bias / sums[i];
        m.rotation = averagedRotation(m.rotation);
    }
    // Must run before antennas is replaced, because the key is read through the old index. The
    // lookup succeeds since an antenna with a camera has a weight and therefore an entry.
    for (Camera& c : cameras)
        if (c.antennaIndex < antennas.size()) c.antennaIndex = byKey.at(antennas[c.antennaIndex].sensorKey);
    antennas = std::move(merged);
}

// Averages the enabled sensors of one idIndex into one record and leaves the block itself
// unchanged. merged and sums grow together, so index k means the same sensor in both.
void Block::mergeSensorRecords(const std::vector<uint64_t>& weights, std::vector<Sensor>& merged) const {
    struct Sums {
        double params[13] = {};
        vector3<double> location, rotation;
        double weight = 0.0;
    };
    static const int kParams[13] = {Calibration::F,  Calibration::Cx, Calibration::Cy, Calibration::B1, Calibration::B2,
                                    Calibration::K1, Calibration::K2, Calibration::K3, Calibration::K4, Calibration::P1,
                                    Calibration::P2, Calibration::P3, Calibration::P4};
    merged.clear();
    std::vector<Sums> sums;
    std::map<int32_t, uint64_t> byId;
    for (uint64_t i = 0; i < sensors.size(); ++i) {
        const Sensor& s = sensors[i];
        if (!s.enabled) continue;
        // An enabled sensor with no weight counts like one with a single image, which keeps the
        // total weight above zero.
        const double w = (i < weights.size() && weights[i] != 0) ? double(weights[i]) : 1.0;
        auto found = byId.find(s.idIndex);
        uint64_t k;
        if (found == byId.end()) {
            k = merged.size();
            byId[s.idIndex] = k;
            merged.push_back(s);
            sums.emplace_back();
        } else {
            k = found->second;
            // A parameter adjusted in one of the records stays adjusted in the merged one.
            merged[k].adjustMask |= s.adjustMask;
        }
        Sums& sum = sums[k];
        for (int p = 0; p < 13; ++p) sum.params[p] += w * s.calibration.param(kParams[p]);
        sum.location += s.offsetLocation * w;
        // Rotations are averaged as rotation vectors, component by component, and turned back into
        // a matrix after the division.
        sum.rotation += rotationMatrixToVector(nearestRotation(s.offsetRotation)) * w;
        sum.weight += w;
    }
    for (uint64_t k = 0; k < merged.size(); ++k) {
        const Sums& sum = sums[k];
        for (int p = 0; p < 13; ++p) merged[k].calibration.setParam(kParams[p], sum.params[p] / sum.weight);
        merged[k].offsetLocation = sum.location / sum.weight;
        rotationVectorToMatrix(sum.rotation / sum.weight, merged[k].offsetRotation);
    }
    // An idIndex found only on disabled sensors keeps its first record as it is. mergeSensors
    // relies on this: it looks up the idIndex of each image's sensor with at().
    for (const Sensor& s : sensors) {
        if (byId.count(s.idIndex)) continue;
        byId[s.idIndex] = merged.size();
        merged.push_back(s);
    }
}

// Weights count only images whose sensor is enabled and whose camera is aligned, but all images
// are moved to the merged sensors.
void Block::mergeSensors() {
    std::vector<uint64_t> weights(sensors.size(), 0);
    for (const Image& im : images)
        if (im.sensorIndex < sensors.size() && sensors[im.sensorIndex].enabled && im.cameraIndex < cameras.size() &&
            cameras[im.cameraIndex].aligned)
            ++weights[im.sensorIndex];
    std::vector<Sensor> merged;
    mergeSensorRecords(weights, merged);
    std::map<int32_t, uint32_t> byId;
    for (uint64_t k = 0; k < merged.size(); ++k) byId.emplace(merged[k].idIndex, uint32_t(k));
    // Uses the old sensor list, so it has to come before the move; an image with an invalid
    // sensorIndex makes at() throw std::out_of_range.
    for (Image& im : images) im.sensorIndex = byId.at(sensors.at(im.sensorIndex).idIndex);
    for (const Sensor& s : sensors) printCalibration(s);
    sensors = std::move(merged);
    // Each image takes the merged calibration but keeps its own value for the parameters in
    // photoMask: a mask of 5 keeps parameters 0 and 2.
    for (Image& im : images) {
        const Sensor& s = sensors[im.sensorIndex];
        Calibration c = s.calibration;
        for (int p = 0; p < Calibration::ParamCount; ++p)
            if (s.photoMask & (1u << p)) c.setParam(p, im.calibration.param(p));
        im.calibration = c;
    }
}

// Folds each group of component indices into its lowest member, then closes the gaps in the list.
// With five components and the group {1, 3}, component 3 goes into 1, the new indices are {0, 1,
// 2, 1, 3}, and cameras follow them.
void Block::foldComponentGroups(const std::vector<std::set<uint32_t>>& groups) {
    std::vector<uint32_t> target(components.size());
    for (uint32_t i = 0; i < target.size(); ++i) target[i] = i;
    for (const std::set<uint32_t>& group : groups) {
        if (group.size() < 2) continue;
        const uint32_t b = *group.begin();
        // The set is sorted, so when its first index is out of range all the others are too.
        if (b >= components.size()) continue;
        ComponentGroup root;
        ComponentGroup own;
        // The root's former content becomes the first nested group, beside those of the other
        // members; its direct member list is then cleared so that nothing is listed twice.
        own.members = components[b].members;
        own.groups = components[b].groups;
        root.groups.push_back(std::move(own));
        for (uint32_t m : group) {
            if (m == b || m >= components.size()) continue;
            ComponentGroup other;
            other.members = components[m].members;
            other.groups = components[m].groups;
            root.groups.push_back(std::move(other));
            target[m] = b;
        }
        components[b].members.clear();
        components[b].groups = std::move(root.groups);
    }
    std::vector<Component> kept;
    std::vector<uint32_t> newIndex(components.size(), kNone);
    for (uint32_t i = 0; i < components.size(); ++i) {
        if (target[i] != i) continue;
        newIndex[i] = uint32_t(kept.size());
        kept.push_back(components[i]);
    }
    // A target is lower than the index folded into it, so going upwards its new index is already
    // known.
    for (uint32_t i = 0; i < components.size(); ++i)
        if (target[i] != i) newIndex[i] = newIndex[target[i]];
    for (Camera& c : cameras)
        if (c.componentIndex != kNone && c.componentIndex < newIndex.size()) c.componentIndex = newIndex[c.componentIndex];
    components = std::move(kept);
}

}  // namespace SFM
