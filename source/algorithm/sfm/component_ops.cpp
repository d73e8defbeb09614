/*
 * Combines, splits and registers reconstructed blocks. A merge first appends one block's records
 * to another, shifting indices and changing coordinates, and then rewrites id indices so that an
 * id known to both blocks has one entry. Joining and splitting components share a sequence:
 * measure residual thresholds on the untouched block, change the component layout, rebuild track
 * points, then add points with those thresholds. Alignment collects matching positions from two
 * blocks, control points ahead of tie points, and fits a similarity to them robustly. The overlap
 * counts at the end go from shared observations to image pairs and from there to camera pairs.
 */
#include "algorithm/sfm/component_ops.h"

#include "algorithm/sfm/chunk_common.h"
#include "algorithm/sfm/chunk_loader.h"
#include "geom/spatial_transform.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace SFM {

using namespace chunk_detail;

namespace {

// The inverse by cofactors; the determinant's reciprocal applies only when it is not 0.
matrix4x4<double> inverseOf(const matrix4x4<double>& m) {
    matrix4x4<double> r;
    if (!invertMatrix4x4(m.data(), r.data())) return matrix4x4<double>();
    return r;
}

// Takes the scale of a similarity from its upper 3x3 part. For s times a rotation the squared
// entries sum to 3s², so a third of that sum is s²: with s = 2 the sum is 12, v is 4 and the
// result 2.
double scaleOf(const matrix4x4<double>& m) {
    double trace = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) trace += m(i, j) * m(i, j);
    const double v = trace / 3.0;
    // The test also sends a NaN to 0, so the result is never NaN.
    return v > 0 ? std::sqrt(v) : 0.0;
}

// Transforms a point in homogeneous form and divides by the fourth component. For a similarity
// with last row 0 0 0 1 that component is 1; a matrix that makes it 0 gives no finite point.
vector3<double> apply(const matrix4x4<double>& T, const vector3<double>& X) {
    double r[4];
    for (int i = 0; i < 4; ++i) r[i] = T(i, 0) * X.x + T(i, 1) * X.y + T(i, 2) * X.z + T(i, 3);
    return {r[0] / r[3], r[1] / r[3], r[2] / r[3]};
}

// Translates member numbers from positions in source to the numbers that map holds for the same
// ids, through the whole tree of groups. Members beyond source, or whose id is not in map, are
// dropped, and two members with equal ids become one because the result is a set.
void remapMembers(ComponentGroup& node, const std::vector<ObjectId>& source, const std::map<IdPair, uint32_t>& map) {
    std::set<uint32_t> mapped;
    for (uint32_t v : node.members) {
        if (v >= source.size()) continue;
        auto found = map.find(pairOf(source[v]));
        if (found != map.end()) mapped.insert(found->second);
    }
    node.members = std::move(mapped);
    for (ComponentGroup& child : node.groups) remapMembers(child, source, map);
}

// Returns the position of id in ids, appending it if it is new. The map and the list grow
// together, so a map value is always a valid position: with 5 ids present, a new one gets 5 and
// the next new one 6.
uint32_t reconcile(std::vector<ObjectId>& ids, std::map<IdPair, uint32_t>& map, const ObjectId& id) {
    auto found = map.find(pairOf(id));
    if (found != map.end()) return found->second;
    const uint32_t index = uint32_t(ids.size());
    map.emplace(pairOf(id), index);
    ids.push_back(id);
    return index;
}

// Selects the calibration types whose focal length calibrationsAgree puts to the test; other types
// count as agreeing.
bool frameType(int type) { return type == 1 || type == 2 || type == 3 || type == 10; }

}  // namespace

// Appended records are recognised by position alone: everything from the old list size onward came
// from other. Id indices and component members are left as they were and still refer to other's id
// lists, which mergeBlock relies on when it translates them.
void appendBlock(Block& block, const Block& other, const matrix4x4<double>& T) {
    // The sizes must be read before the insertions, since they serve both as the start of each
    // appended range and as the offset added to indices into that list.
    const uint32_t nComponents = uint32_t(block.components.size()), nImages = uint32_t(block.images.size()),
                   nCameras = uint32_t(block.cameras.size()), nSensors = uint32_t(block.sensors.size()),
                   nStations = uint32_t(block.stations.size()), nAntennas = uint32_t(block.antennas.size());
    block.components.insert(block.components.end(), other.components.begin(), other.components.end());
    block.images.insert(block.images.end(), other.images.begin(), other.images.end());
    block.sensors.insert(block.sensors.end(), other.sensors.begin(), other.sensors.end());
    block.cameras.insert(block.cameras.end(), other.cameras.begin(), other.cameras.end());
    block.stations.insert(block.stations.end(), other.stations.begin(), other.stations.end());
    block.antennas.insert(block.antennas.end(), other.antennas.begin(), other.antennas.end());
    const matrix4x4<double> Tinv = inverseOf(T);
    const matrix3x3<double> Rinv = rotationPart(Tinv);
    const double s = scaleOf(T);
    bool depth = false;
    for (size_t i = nSensors; i < block.sensors.size(); ++i) {
        Sensor& sensor = block.sensors[i];
        if (!sensor.enabled) continue;
        // Offsets are lengths, so the scale of T applies to them but not its rotation or
        // translation.
        sensor.offsetLocation = sensor.offsetLocation * s;
        depth = depth || sensor.hasDepth;
    }
    for (size_t i = nStations; i < block.stations.size(); ++i)
        if (block.stations[i].positioned) block.stations[i].position = apply(T, block.stations[i].position);
    for (size_t i = nCameras; i < block.cameras.size(); ++i) {
        Camera& camera = block.cameras[i];
        camera.stationIndex += nStations;
        // kNone marks a missing reference and must stay as it is; adding an offset would turn it
        // into something that looks like an index.
        if (camera.antennaIndex != kNone) camera.antennaIndex += nAntennas;
        if (camera.componentIndex != kNone) camera.componentIndex += nComponents;
        // The rotation now receives directions in the new coordinates, so the inverse rotation of
        // T comes first to lead them back to the old ones.
        if (camera.aligned) camera.rotation = camera.rotation * Rinv;
    }
    for (size_t i = nImages; i < block.images.size(); ++i) {
        block.images[i].cameraIndex += nCameras;
        block.images[i].sensorIndex += nSensors;
    }
    for (size_t i = nComponents; i < block.components.size(); ++i) {
        SFM::Component& c = block.components[i];
        // Builds the component's own transform as one matrix, with identity, scale 1 or zero
        // translation standing in for parts it does not have.
        matrix4x4<double> M = matrix4x4<double>::identity();
        const matrix3x3<double> R = c.hasRotation ? c.rotation : matrix3x3<double>::identity();
        const double k = c.hasScale ? c.scale : 1.0;
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q) M(r, q) = R(r, q) * k;
        if (c.hasTranslation) {
            M(0, 3) = c.translation.x;
            M(1, 3) = c.translation.y;
            M(2, 3) = c.translation.z;
        }
        // As with the cameras, new coordinates go back through Tinv before the component's
        // transform applies. If T scales by 2 and the component's scale is 1, the new scale is
        // 0.5.
        const matrix4x4<double> Mp = multiply(M, Tinv);
        // Only parts that were present are written back, so the three flags keep their meaning.
        if (c.hasTranslation) c.translation = translationPart(Mp);
        if (c.hasRotation) c.rotation = rotationPart(Mp);
        if (c.hasScale) c.scale = scaleOf(Mp);
    }
    if (depth && s != 0) block.scale(s);
}

void mergeBlock(Block& block, const Block& other, const matrix4x4<double>& transform) {
    // The tables describe the block's ids before the merge. They can be built ahead of appendBlock
    // because that call leaves the id lists alone; reconcile extends them from here on.
    auto sensorMap = idTable(block.sensorIds), cameraMap = idTable(block.cameraIds), imageMap = idTable(block.imageIds);
    const size_t nSensors = block.sensors.size(), nCameras = block.cameras.size(), nImages = block.images.size(),
                 nComponents = block.components.size();
    appendBlock(block, other, transform);
    // Until this loop reaches it, an appended sensor's idIndex is a position in other.sensorIds,
    // hence the check against that list and not the block's. Cameras and images below follow the
    // same pattern.
    for (size_t i = nSensors; i < block.sensors.size(); ++i) {
        Sensor& s = block.sensors[i];
        if (s.idIndex < 0 || size_t(s.idIndex) >= other.sensorIds.size())
            indexOutOfRange(int32_t(6), uint32_t(s.idIndex), other.sensorIds.size(), __LINE__);
        s.idIndex = int32_t(reconcile(block.sensorIds, sensorMap, other.sensorIds[s.idIndex]));
    }
    for (size_t i = nCameras; i < block.cameras.size(); ++i) {
        Camera& c = block.cameras[i];
        if (c.idIndex >= other.cameraIds.size()) indexOutOfRange(int32_t(7), c.idIndex, other.cameraIds.size(), __LINE__);
        c.idIndex = reconcile(block.cameraIds, cameraMap, other.cameraIds[c.idIndex]);
    }
    for (size_t i = nImages; i < block.images.size(); ++i) {
        Image& im = block.images[i];
        if (im.idIndex >= other.imageIds.size()) indexOutOfRange(int32_t(8), im.idIndex, other.imageIds.size(), __LINE__);
        im.idIndex = reconcile(block.imageIds, imageMap, other.imageIds[im.idIndex]);
    }
    // Component members are positions in the camera id list, so this must follow the camera loop:
    // only then does cameraMap hold the ids of all appended cameras. Earlier, members with ids new
    // to the block would be dropped.
    for (size_t i = nComponents; i < block.components.size(); ++i) {
        // Members and groups are wrapped in a temporary node so that one recursive call handles
        // the top level and all nested groups.
        ComponentGroup tree{block.components[i].members, block.components[i].groups};
        remapMembers(tree, other.cameraIds, cameraMap);
        block.components[i].members = std::move(tree.members);
        block.components[i].groups = std::move(tree.groups);
    }
}

void mergeComponents(Block& block) {
    if (block.components.size() < 2) return;
    SFM::Component& first = block.components.front();
    // A locked first component keeps its own transform. Otherwise the first locked one after it
    // supplies the transform, the flags for its parts and the lock together; with none locked,
    // nothing changes.
    if (!first.locked) {
        for (size_t i = 1; i < block.components.size(); ++i) {
            const SFM::Component& c = block.components[i];
            if (!c.locked) continue;
            first.translation = c.translation;
            first.rotation = c.rotation;
            first.scale = c.scale;
            first.hasTranslation = c.hasTranslation;
            first.hasRotation = c.hasRotation;
            first.hasScale = c.hasScale;
            first.locked = c.locked;
            break;
        }
    }
    std::vector<ComponentGroup> groups;
    // Each former component, the first included, becomes a child group with its members and
    // subgroups. Three components end as one with three groups and no direct members. The list is
    // built before the resize, which destroys the sources.
    for (const SFM::Component& c : block.components) groups.push_back(ComponentGroup{c.members, c.groups});
    block.components.resize(1);
    block.components.front().members.clear();
    block.components.front().groups = std::move(groups);
    for (Camera& camera : block.cameras)
        if (camera.componentIndex != kNone) camera.componentIndex = 0;
}

void resetComponents(Block& block) {
    std::set<uint32_t> members;
    for (Camera& camera : block.cameras) {
        camera.aligned = 0;
        camera.componentIndex = 0;
        // Members are recorded by id index, not by position in the camera list, so cameras sharing
        // an id yield one member.
        members.insert(camera.idIndex);
    }
    for (Station& station : block.stations) station.positioned = 0;
    block.components.clear();
    SFM::Component neutral;
    neutral.key = -1;
    neutral.members = std::move(members);
    block.components.push_back(std::move(neutral));
}

void uniqueComponentKeys(Block& block) {
    std::set<int32_t> seen;
    // An insertion that fails means an earlier component has the key. Keys 4, 7, 4 become 4, 7,
    // -1, and repeated -1 keys stay as they are.
    for (SFM::Component& c : block.components)
        if (!seen.insert(c.key).second) c.key = -1;
}

// Numbers ids in order of first appearance, all of a before b. The numbers are positions in
// neither block's id list; they only tell which of the returned copies share an id.
std::vector<Sensor> concatSensors(const Block& a, const Block& b) {
    std::map<IdPair, uint32_t> map;
    std::vector<Sensor> result;
    for (const Block* owner : {&a, &b})
        for (const Sensor& s : owner->sensors) {
            if (s.idIndex < 0 || size_t(s.idIndex) >= owner->sensorIds.size())
                indexOutOfRange(int32_t(9), uint32_t(s.idIndex), owner->sensorIds.size(), __LINE__);
            Sensor copy = s;
            const IdPair id = pairOf(owner->sensorIds[s.idIndex]);
            // The candidate number is the map's size before insertion. An id seen before keeps its
            // number and uses up none, so ids A, B, A, C get 0, 1, 0, 2.
            auto found = map.emplace(id, uint32_t(map.size())).first;
            copy.idIndex = int32_t(found->second);
            result.push_back(std::move(copy));
        }
    return result;
}

namespace {

// The point step's thresholds from the residual level before the change, with the variance line.
ResidualThresholds thresholdsBeforeChange(const Block& block, const Params& params) {
    const auto [pixel, spatial] = block.pointVariance();
    ResidualThresholds thresholds;
    thresholds.pixel = pixel * params.pixelSigmaFactor;
    thresholds.spatial = spatial * params.spatialSigmaFactor;
    // Written as a negated comparison so that a NaN becomes 0 too, along with tiny and negative
    // values.
    if (!(thresholds.pixel > 1e-8)) thresholds.pixel = 0;
    if (!(thresholds.spatial > 1e-8)) thresholds.spatial = 0;
    if (params.verbose) {
        std::cout << "point variance: ";
        printPxVx(std::cout, ResidualThresholds{pixel, spatial});
        std::cout << ", threshold: ";
        printPxVx(std::cout, thresholds);
        std::cout << std::endl;
    }
    return thresholds;
}

}  // namespace

// Moves the components of each group into the group's common frame and then folds each group.
// Thresholds come first because moving the components alters the block they are measured on.
void joinComponentGroups(Block& block, const Params& params, const std::vector<ComponentGroupTransforms>& groups) {
    const ResidualThresholds thresholds = thresholdsBeforeChange(block, params);
    std::vector<std::set<uint32_t>> sets;
    for (const ComponentGroupTransforms& group : groups) {
        std::set<uint32_t> members;
        for (const auto& [component, M] : group) {
            if (component >= block.components.size())
                indexOutOfRange(int32_t(12), component, block.components.size(), __LINE__);
            // All transforms are applied before any folding, so that the component numbers in
            // every group are read against the same, unchanged list.
            block.transformComponent(component, M, false);
            members.insert(component);
        }
        sets.push_back(std::move(members));
    }
    block.foldComponentGroups(sets);
    createTrackPoints(block);
    block.addPoints(params, thresholds);
}

// Moves the chosen cameras out of their components into new ones, one for each old component
// affected. With two components, choosing cameras 2 and 5 of component 0 and camera 7 of component
// 1 creates component 2 for the first two and component 3 for the last.
void splitComponents(Block& block, const Params& params, const std::set<int32_t>& cameras) {
    const ResidualThresholds thresholds = thresholdsBeforeChange(block, params);
    std::map<uint32_t, std::vector<uint32_t>> groups;
    for (uint32_t i = 0; i < block.cameras.size(); ++i) {
        if (!cameras.count(int32_t(i))) continue;
        // A camera outside every component has no transform to take along; it stays where it is.
        if (block.cameras[i].componentIndex == kNone) continue;
        groups[block.cameras[i].componentIndex].push_back(i);
    }
    std::cout << "creating " << groups.size() << " components" << std::endl;
    for (const auto& [old, members] : groups) {
        // A copy by value, since the later push_back may reallocate the list. It keeps the old
        // transform, so the cameras do not move; the key is reset because the original keeps it.
        SFM::Component copy = block.components[old];
        copy.key = -1;
        const uint32_t index = uint32_t(block.components.size());
        for (uint32_t camera : members) block.cameras[camera].componentIndex = index;
        block.components.push_back(std::move(copy));
    }
    // Up to here only the cameras' componentIndex reflects the split, while each copy still
    // carries the member list of its origin. The member lists have to be settled before points are
    // rebuilt.
    normalizeComponentMembers(block);
    createTrackPoints(block);
    block.addPoints(params, thresholds);
}

uint64_t countCommon(const Block& block, const Block& other) { return block.countCommon(other); }

// Simulates the sharing of calibrations that a merge would bring and asks whether each block,
// judged by itself, could live with the result. Neither block is changed.
bool calibrationsAgree(const Block& block, const Block& other) {
    auto counts = [](const Block& b) {
        std::vector<uint64_t> n(b.sensors.size(), 0);
        for (const Image& im : b.images)
            if (im.cameraIndex < b.cameras.size() && im.sensorIndex < b.sensors.size() &&
                b.cameras[im.cameraIndex].aligned && b.sensors[im.sensorIndex].enabled)
                ++n[im.sensorIndex];
        return n;
    };
    std::vector<uint64_t> n = counts(block);
    // The counts are joined in the same order in which concatSensors joins the sensors, so n[i]
    // belongs to sensors[i], and a position below firstOfOther means the sensor came from block.
    const size_t firstOfOther = n.size();
    const std::vector<uint64_t> m = counts(other);
    n.insert(n.end(), m.begin(), m.end());
    const std::vector<Sensor> sensors = concatSensors(block, other);
    if (sensors.empty()) return true;
    // The merged focal length of each id: the weighted mean over its enabled records (a count of 0 counts
    // as 1), else the first record's.
    std::map<int32_t, std::pair<double, double>> sums;
    std::map<int32_t, double> fallback;
    for (size_t i = 0; i < sensors.size(); ++i) {
        fallback.emplace(sensors[i].idIndex, sensors[i].calibration.f);
        if (!sensors[i].enabled) continue;
        // A sensor without aligned images still takes part in the mean with weight 1, though it
        // has no vote below.
        const double w = n[i] ? double(n[i]) : 1.0;
        auto& s = sums[sensors[i].idIndex];
        s.first += w * sensors[i].calibration.f;
        s.second += w;
    }
    uint64_t total[2] = {0, 0}, agreeing[2] = {0, 0};
    for (size_t i = 0; i < sensors.size(); ++i) {
        const Sensor& s = sensors[i];
        if (!n[i] || !s.enabled) continue;
        auto found = sums.find(s.idIndex);
        const double merged = found != sums.end() ? found->second.first / found->second.second : fallback[s.idIndex];
        const double f = s.calibration.f;
        // Focal lengths 1000 with 10 images and 4000 with 30 merge to 130000 / 40 = 3250. The
        // first sensor accepts 500 to 2000 and disagrees; the second accepts 2000 to 8000 and
        // agrees.
        const bool agrees = !frameType(s.calibration.type) || (s.photoMask & 1) || (0.5 * f <= merged && merged <= 2 * f);
        const int owner = i < firstOfOther ? 0 : 1;
        total[owner] += n[i];
        if (agrees) agreeing[owner] += n[i];
    }
    // Votes are counted in images, and exactly half is enough. A block with no votes passes, as 0
    // >= 0. The blocks are tested separately so that a large one cannot outvote a small one.
    return 2 * agreeing[0] >= total[0] && 2 * agreeing[1] >= total[1];
}

// Gathers position pairs, a from other and b from block, so the fitted transform leads from other
// to block. Both walks advance one cursor through other's list and thus need both lists in
// ascending order, by key for control points and by track for tie points; an entry out of order
// would be passed over.
uint64_t alignGroup(const Block& block, const Block& other, matrix4x4<double>& transform, const Params& params,
                    bool estimateScale) {
    std::vector<vector3<double>> a, b;
    std::vector<double> thresholds;
    size_t cursor = 0;
    for (const ControlPoint& cp : block.controlPoints) {
        if (!cp.hasPosition || cp.atInfinity) continue;
        while (cursor < other.controlPoints.size() && other.controlPoints[cursor].key < cp.key) ++cursor;
        if (cursor >= other.controlPoints.size() || other.controlPoints[cursor].key != cp.key) continue;
        const ControlPoint& o = other.controlPoints[cursor];
        if (!o.hasPosition || o.atInfinity) continue;
        a.push_back(o.position);
        b.push_back(cp.position);
        // The tolerance of a pair is taken from block's side, because distances are measured after
        // the transform, in block's coordinates.
        thresholds.push_back(cp.resolution);
    }
    // Marks where control pairs end in the joint lists. alignGroupPoints treats the pairs before
    // this mark differently, so control points must be collected first.
    const uint64_t controlPairs = a.size();
    auto trackOf = [](const Block& owner, const Point& p) {
        if (p.trackIndex >= owner.tracks.size()) indexOutOfRange(int32_t(10), p.trackIndex, owner.tracks.size(), __LINE__);
        return owner.tracks[p.trackIndex];
    };
    cursor = 0;
    for (const Point& p : block.points) {
        if (!p.valid() || p.atInfinity) continue;
        const uint32_t track = trackOf(block, p);
        while (cursor < other.points.size() && trackOf(other, other.points[cursor]) < track) ++cursor;
        if (cursor >= other.points.size() || trackOf(other, other.points[cursor]) != track) continue;
        const Point& o = other.points[cursor];
        if (!o.valid() || o.atInfinity || !allFinite(o.position())) continue;
        a.push_back(o.position());
        b.push_back(p.position());
        thresholds.push_back(p.resolution);
    }
    auto depthInFirst = [](const Block& owner) {
        for (const Image& im : owner.images) {
            if (im.sensorIndex >= owner.sensors.size() || im.cameraIndex >= owner.cameras.size()) continue;
            const Sensor& s = owner.sensors[im.sensorIndex];
            const Camera& c = owner.cameras[im.cameraIndex];
            if (s.enabled && s.hasDepth && c.aligned && c.componentIndex == 0 && c.stationIndex < owner.stations.size() &&
                owner.stations[c.stationIndex].positioned)
                return true;
        }
        return false;
    };
    // Depth data in the first component of both blocks fixes their size, so the scale is not
    // estimated. Two locked first components have the same effect below.
    if (depthInFirst(block) && depthInFirst(other)) estimateScale = false;
    if (!block.components.empty() && !other.components.empty() && block.components[0].locked &&
        other.components[0].locked)
        estimateScale = false;
    return alignGroupPoints(transform, a, b, thresholds, controlPairs, estimateScale, params);
}

// Starts from a RANSAC fit and refines it by repeated least squares on the inliers. With more than
// two control pairs those are all kept and steer the result, while tie pairs have to stay within
// their tolerance. A return of 0 means failure, and transform may have been overwritten by then.
uint64_t alignGroupPoints(matrix4x4<double>& transform, const std::vector<vector3<double>>& a,
                          const std::vector<vector3<double>>& b, const std::vector<double>& thresholds,
                          uint64_t controlPairs, bool estimateScale, const Params& params) {
    const uint64_t n = std::min(a.size(), b.size());
    // Three point pairs are the least that determine a similarity.
    if (n < 3) {
        std::cout << "Not enough points to align" << std::endl;
        return 0;
    }
    if (thresholds.size() < n) throw std::invalid_argument("alignGroupPoints: a threshold per pair is needed");
    std::cout << "Aligning groups by " << n << " points" << std::endl;
    const uint64_t S = std::min<uint64_t>(controlPairs, n);
    std::vector<uint8_t> mask(n, 0);
    if (geom::findSimilarity3DRansacTolerances(transform, a.data(), b.data(), n, mask.data(), thresholds.data(),
                                               params.ransacConfidence, estimateScale, 1000) == 0)
        std::fill(mask.begin(), mask.end(), 0);
    // Reads transform by reference, so each call measures against the latest fit.
    auto squaredDistance = [&](uint64_t i) {
        const vector3<double> d = apply(transform, a[i]) - b[i];
        return d.x * d.x + d.y * d.y + d.z * d.z;
    };
    // RANSAC rejected at least one control pair although there are enough to fit alone. The
    // transform is refitted to the control pairs only, all of them become inliers, and tie pairs
    // are chosen afresh by their distance under that fit.
    if (S > 2 && std::any_of(mask.begin(), mask.begin() + S, [](uint8_t m) { return m == 0; })) {
        if (!geom::findSimilarity3D(transform, a.data(), b.data(), S, nullptr, estimateScale, nullptr)) return 0;
        for (uint64_t i = 0; i < n; ++i)
            mask[i] = i < S ? 1 : (squaredDistance(i) <= thresholds[i] * thresholds[i] ? 1 : 0);
    }
    // Every round fits to the current inliers, reports their root mean square error and then drops
    // tie pairs that are too far off. Pairs are never taken back in, so the set can only shrink.
    for (int round = 0; round < 5; ++round) {
        if (!geom::findSimilarity3D(transform, a.data(), b.data(), n, mask.data(), estimateScale, nullptr)) return 0;
        uint64_t k = 0;
        double sum = 0;
        for (uint64_t i = 0; i < n; ++i)
            if (mask[i]) {
                ++k;
                sum += squaredDistance(i);
            }
        if (k == 0) return 0;
        std::cout << "iteration " << round << ": " << k << " points, " << std::sqrt(sum / double(k)) << " error"
                  << std::endl;
        // Starts at S, so control pairs are not dropped however large their error.
        for (uint64_t i = S; i < n; ++i)
            if (mask[i] && squaredDistance(i) > thresholds[i] * thresholds[i]) mask[i] = 0;
    }
    const uint64_t count = uint64_t(std::count(mask.begin(), mask.end(), uint8_t(1)));
    // With three or more control pairs all of them are inliers at this point, and that suffices.
    // With fewer, the result rests on tie points and must reach minInliers, or 3 if that is
    // larger.
    if (S <= 2 && count < std::max<uint64_t>(3, params.minInliers)) return 0;
    return count;
}

void imagePairOverlaps(const Block& block, OverlapMap& result) {
    // Sparse counters: only pairs that share an observation get an entry.
    std::unordered_map<uint64_t, int64_t> counters;
    std::vector<uint32_t> list;
    auto count = [&]() {
        for (size_t i = 0; i < list.size(); ++i)
            for (size_t j = 0; j < list.size(); ++j) {
                // The loops visit both orders of each pair and this keeps the ascending one. The
                // list {4, 2, 7} counts (2,4), (4,7) and (2,7); an image listed twice forms no
                // pair with itself.
                if (list[i] >= list[j]) continue;
                // The smaller image index fills the upper 32 bits and the larger the lower 32; the
                // loop at the end unpacks them the same way.
                counters[(uint64_t(list[i]) << 32) | list[j]] += 1;
            }
    };
    for (const Point& point : block.points) {
        if (!point.valid()) continue;
        list.clear();
        const auto range = block.trackProjections(point.trackIndex, 1662);
        for (uint64_t k = range.first; k < range.second; ++k) {
            const Projection& p = block.projections[k];
            if (block.countedProjection(point, p, 1668)) list.push_back(p.imageIndex);
        }
        count();
    }
    for (const ControlPoint& cp : block.controlPoints) {
        if (!cp.hasPosition) continue;
        list.clear();
        for (const ControlObservation& o : cp.observations) {
            const Image& im = block.image(o.imageIndex, 1668);
            // An observation counts only if its camera is aligned in the control point's own
            // component and its sensor is enabled.
            if (im.cameraIndex < block.cameras.size() && block.cameras[im.cameraIndex].aligned &&
                block.cameras[im.cameraIndex].componentIndex == cp.componentIndex && im.sensorIndex < block.sensors.size() &&
                block.sensors[im.sensorIndex].enabled)
                list.push_back(o.imageIndex);
        }
        count();
    }
    for (const auto& [key, n] : counters) {
        const uint32_t a = uint32_t(key >> 32), b = uint32_t(key & 0xFFFFFFFFu);
        const bool depth = block.sensors[block.images[a].sensorIndex].hasDepth || block.sensors[block.images[b].sensorIndex].hasDepth;
        // The count is assigned, not added, so an entry already in result for this pair is
        // replaced.
        if (n >= (depth ? 3 : 5)) result[{a, b}] = n;
    }
}

void cameraPairOverlaps(const Block& block, OverlapMap& result) {
    OverlapMap images;
    // The minimum count has already been applied to each image pair. Without depth, two cameras
    // linked by image pairs with 4 and 6 common points get 6, not 10.
    imagePairOverlaps(block, images);
    for (const auto& [pair, n] : images) {
        const uint32_t ca = block.images[pair.first].cameraIndex, cb = block.images[pair.second].cameraIndex;
        // Image order need not follow camera order, hence min and max. Images of the same camera
        // are left out.
        if (ca != cb) result[{std::min(ca, cb), std::max(ca, cb)}] += n;
    }
}

}  // namespace SFM
