/*
 * Keeps an indexed scene for structure from motion and the steps that prepare it for adjustment.
 * Records refer to each other by position, so an image leads to its camera and sensor, and the
 * camera to its station and component. addProjections lays tracks out as consecutive runs in one
 * projection array, and the point tests reach those runs through trackProjections. The fixed flags
 * and masks decide through isFreeProjection which points still depend on something adjustable, so
 * point flags must be refreshed after those change. Positions are in block coordinates, which a
 * component's similarity maps to reference coordinates.
 */
#include "algorithm/sfm/block.h"

#include "camera/euler_angles.h"
#include "camera/rolling_shutter.h"
#include "core/exceptions.h"
#include "core/text_utils.h"
#include "geom/dense_solvers.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

namespace SFM {

namespace {

// Counts element storage only, in units of 2^20 bytes: 131072 doubles in use print as 1 MB. Heap
// memory owned by the elements themselves is not included. The gap between the two figures is
// reserved capacity.
template <class T>
void printMemoryLine(std::ostream& out, const char* name, const std::vector<T>& array) {
    const double used = static_cast<double>(array.size() * sizeof(T)) * std::ldexp(1.0, -20);
    const double allocated = static_cast<double>(array.capacity() * sizeof(T)) * std::ldexp(1.0, -20);
    out << name << ": " << used << " MB (" << allocated << " MB allocated)\n";
}

template <class... Values>
[[noreturn]] void throwIndex(const std::string& id, int line, const Values&... values) {
    std::ostringstream message;
    message << "Assertion \"" << id;
    ((message << ' ' << values), ...);
    message << "\" failed at line " << (line < 0 ? 0 : line);
    throw memory_failure(message.str(), id);
}

}  // namespace

// The overloads differ in the width of the id and in the number of values, which is why callers
// cast the id explicitly. None of them returns, so code after a failed check may rely on the index
// being in range.
void indexOutOfRange(int64_t id, int32_t value, uint64_t a, uint64_t b, int line) {
    throwIndex(std::to_string(id), line, value, a, b);
}
void indexOutOfRange(int64_t id, int32_t value, uint64_t a, uint64_t b, uint64_t c, int line) {
    throwIndex(std::to_string(id), line, value, a, b, c);
}
void indexOutOfRange(int32_t id, int32_t value, uint64_t a, uint64_t b, int line) {
    throwIndex(std::to_string(id), line, value, a, b);
}
void indexOutOfRange(int32_t id, uint32_t index, uint64_t size, int line) {
    throwIndex(std::to_string(id), line, static_cast<uint64_t>(index), size);
}

// Orders by track first, so that a sorted batch holds each track as one run, and by image within
// it. Other fields are ignored: two projections of one track in one image compare equal, and
// std::sort may leave them in either order.
int compareProjections(const Projection& a, const Projection& b) {
    if (a.trackIndex != b.trackIndex) return a.trackIndex < b.trackIndex ? -1 : 1;
    if (a.imageIndex != b.imageIndex) return a.imageIndex < b.imageIndex ? -1 : 1;
    return 0;
}

// Builds the map x -> s * R * x + t from block to reference coordinates, with the neutral value
// for each part that is not set. With s = 2, R = identity and t = (1, 0, 0), the point (3, 0, 0)
// goes to (7, 0, 0). placeFromReference applies the inverse of this map.
matrix4x4<double> Component::similarity() const {
    const matrix3x3<double> R = hasRotation ? rotation : matrix3x3<double>::identity();
    const double s = hasScale ? scale : 1.0;
    const vector3<double> t = hasTranslation ? translation : vector3<double>();
    matrix4x4<double> M = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) M.m[4 * r + c] = s * R(r, c);
        M.m[4 * r + 3] = t[r];
    }
    return M;
}

void Block::printStatistics() const {
    std::ostringstream out;
    out << "block: " << sensors.size() << " sensors, " << cameras.size() << " cameras, " << points.size()
        << " points, " << projections.size() << " projections\n";
    printMemoryLine(out, "block_sensors", sensors);
    printMemoryLine(out, "block_cameras", cameras);
    printMemoryLine(out, "block_points", points);
    printMemoryLine(out, "block_tracks", tracks);
    printMemoryLine(out, "block_obs", projections);
    printMemoryLine(out, "block_ofs", trackOffsets);
    printMemoryLine(out, "block_fre", freeProjections);
    std::cout << out.str() << std::flush;
}

// The values in brackets are, for cameras: total, aligned, fixed; stations: total, positioned,
// fixed; sensors: total, enabled, offset location fixed, offset rotation fixed; points: total,
// valid, frozen.
void Block::printEntities() const {
    auto count = [](const auto& records, auto predicate) {
        uint64_t n = 0;
        for (const auto& r : records)
            if (predicate(r)) ++n;
        return n;
    };
    std::string line = "entities: ";
    std::string cameraPart = "cm: (%1, %2, %3)";
    cameraPart = formatArgs(cameraPart, std::to_string(cameras.size()));
    cameraPart = formatArgs(cameraPart, std::to_string(count(cameras, [](const Camera& c) { return c.aligned != 0; })));
    cameraPart = formatArgs(cameraPart, std::to_string(count(cameras, [](const Camera& c) { return c.fixed != 0; })));
    std::string stationPart = ", st: (%1, %2, %3)";
    stationPart = formatArgs(stationPart, std::to_string(stations.size()));
    stationPart = formatArgs(stationPart, std::to_string(count(stations, [](const Station& s) { return s.positioned != 0; })));
    stationPart = formatArgs(stationPart, std::to_string(count(stations, [](const Station& s) { return s.fixed != 0; })));
    std::string sensorPart = ", sn: (%1, %2, %3, %4)";
    sensorPart = formatArgs(sensorPart, std::to_string(sensors.size()));
    sensorPart = formatArgs(sensorPart, std::to_string(count(sensors, [](const Sensor& s) { return s.enabled != 0; })));
    sensorPart = formatArgs(sensorPart, std::to_string(count(sensors, [](const Sensor& s) { return s.offsetLocationFixed != 0; })));
    sensorPart = formatArgs(sensorPart, std::to_string(count(sensors, [](const Sensor& s) { return s.offsetRotationFixed != 0; })));
    std::string pointPart = ", pt: (%1, %2, %3)";
    pointPart = formatArgs(pointPart, std::to_string(points.size()));
    pointPart = formatArgs(pointPart, std::to_string(count(points, [](const Point& p) { return (p.flags & Point::kValid) != 0; })));
    pointPart = formatArgs(pointPart, std::to_string(count(points, [](const Point& p) { return (p.flags & Point::kFrozen) != 0; })));
    std::cout << line + cameraPart + stationPart + sensorPart + pointPart + "\n" << std::flush;
}

// Lengths in block units are divided by the factor while the component scale is multiplied by it,
// so a station keeps its reference position: with factor 2, position 6 at scale 1 becomes position
// 3 at scale 2. A zero, negative or NaN factor changes nothing.
void Block::scale(double factor) {
    if (!(factor > 0.0)) return;
    for (Sensor& s : sensors)
        if (s.enabled) s.offsetLocation = s.offsetLocation / factor;
    for (Station& s : stations)
        if (s.positioned) s.position = s.position / factor;
    for (Component& c : components)
        if (c.hasScale) c.scale *= factor;
}

uint64_t Block::countCommon(const Block& other) const {
    uint64_t count = 0;
    // Both lists are in ascending key order; a list that is not would be undercounted, so it is refused.
    for (size_t i = 1; i < controlPoints.size(); ++i)
        if (controlPoints[i].key < controlPoints[i - 1].key) throwAssertionError("Control points not sorted", __LINE__);
    for (size_t i = 1; i < other.controlPoints.size(); ++i)
        if (other.controlPoints[i].key < other.controlPoints[i - 1].key)
            throwAssertionError("Control points not sorted", __LINE__);
    // One forward pass over both lists. The cursor stays on a match, so keys 1, 4, 7 against 4, 7,
    // 9 give 2. A key repeated in this block is compared with the same record again, while of a
    // key repeated in the other block only the first record is looked at.
    size_t cursor = 0;
    for (const ControlPoint& cp : controlPoints) {
        if (!cp.hasPosition || cp.atInfinity) continue;
        while (cursor < other.controlPoints.size() && other.controlPoints[cursor].key < cp.key) ++cursor;
        if (cursor < other.controlPoints.size() && other.controlPoints[cursor].key == cp.key &&
            other.controlPoints[cursor].hasPosition && !other.controlPoints[cursor].atInfinity)
            ++count;
    }
    // A point's trackIndex is a position local to its block. Only the id stored in tracks can be
    // compared between two blocks, so both the order check and the walk below go through this
    // lookup.
    auto trackId = [](const Block& b, const Point& p) {
        if (p.trackIndex >= b.tracks.size()) indexOutOfRange(int32_t(1164421063), p.trackIndex, b.tracks.size(), __LINE__);
        return b.tracks[p.trackIndex];
    };
    for (const Block* b : {this, &other})
        for (size_t i = 1; i < b->points.size(); ++i)
            if (trackId(*b, b->points[i]) < trackId(*b, b->points[i - 1]))
                throwAssertionError("Points not sorted by track id", __LINE__);
    cursor = 0;
    for (const Point& p : points) {
        if (!p.valid() || p.atInfinity) continue;
        const uint32_t id = trackId(*this, p);
        while (cursor < other.points.size() && trackId(other, other.points[cursor]) < id) ++cursor;
        if (cursor < other.points.size() && trackId(other, other.points[cursor]) == id &&
            other.points[cursor].valid() && !other.points[cursor].atInfinity)
            ++count;
    }
    return count;
}

// Appends a batch of projections whose trackIndex holds a track id. Runs of two or more become new
// tracks, and single ones go to freeProjections. On an empty block, ids 5, 5, 9 give tracks {5},
// trackOffsets {0, 2} and one free projection. An id already in tracks gets a further entry and is
// not merged. The caller's batch is left sorted.
void Block::addProjections(std::vector<Projection>& batch, const std::vector<ProjectionFrame>& frames) {
    if (batch.empty()) return;
    // Grouping below only compares neighbours, so without this sort one track would be split into
    // several runs.
    std::sort(batch.begin(), batch.end(),
              [](const Projection& a, const Projection& b) { return compareProjections(a, b) < 0; });
    size_t newTracks = 0, inTracks = 0, singles = 0, newFrames = 0;
    for (size_t i = 0; i < batch.size();) {
        size_t j = i;
        while (j < batch.size() && batch[j].trackIndex == batch[i].trackIndex) ++j;
        if (j - i >= 2) {
            ++newTracks;
            inTracks += j - i;
        } else {
            ++singles;
        }
        i = j;
    }
    for (const Projection& p : batch)
        if (p.frameIndex < frames.size()) ++newFrames;
    // Drops the closing offset of the previous call, leaving one start per existing track.
    // Otherwise the new starts would be shifted by one against tracks.
    trackOffsets.resize(tracks.size());
    tracks.reserve(tracks.size() + newTracks);
    trackOffsets.reserve(trackOffsets.size() + newTracks + 1);
    projections.reserve(projections.size() + inTracks);
    freeProjections.reserve(freeProjections.size() + singles);
    projectionFrames.reserve(projectionFrames.size() + newFrames);
    // Copies the projection's frame into the block and redirects its index there, since the batch
    // index only has meaning within the frames argument. An index beyond that argument is left as
    // it is.
    auto withFrame = [&](Projection p) {
        if (p.frameIndex < frames.size()) {
            projectionFrames.push_back(frames[p.frameIndex]);
            p.frameIndex = projectionFrames.size() - 1;
        }
        return p;
    };
    for (size_t i = 0; i < batch.size();) {
        size_t j = i;
        while (j < batch.size() && batch[j].trackIndex == batch[i].trackIndex) ++j;
        if (j - i >= 2) {
            trackOffsets.push_back(projections.size());
            const uint32_t track = static_cast<uint32_t>(tracks.size());
            tracks.push_back(batch[i].trackIndex);
            for (size_t k = i; k < j; ++k) {
                Projection p = withFrame(batch[k]);
                // From here on trackIndex is the position in tracks and no longer the id. Free
                // projections have no such entry and keep the id.
                p.trackIndex = track;
                projections.push_back(p);
            }
        } else {
            freeProjections.push_back(withFrame(batch[i]));
        }
        i = j;
    }
    // The closing offset gives the last track an end, which trackProjections reads as the entry
    // after its start.
    trackOffsets.push_back(projections.size());
}

// Fixes everything that isFreeProjection looks at for each image with an aligned camera and an
// enabled sensor, so projections in these images stop being free. Point flags are not touched
// here; markFrozenPoints has to run afterwards to reflect the change.
void Block::fixAlignedCameras() {
    // Every index and station is checked before anything changes, so that a failure leaves the block as it was.
    for (size_t i = 0; i < images.size(); ++i) {
        const Image& im = images[i];
        if (im.cameraIndex >= cameras.size()) indexOutOfRange(int32_t(681502443), 4838, im.cameraIndex, cameras.size(), __LINE__);
        if (im.sensorIndex >= sensors.size()) indexOutOfRange(int32_t(681502444), 4838, im.sensorIndex, sensors.size(), __LINE__);
        const Camera& c = cameras[im.cameraIndex];
        if (!c.aligned || !sensors[im.sensorIndex].enabled) continue;
        if (c.stationIndex >= stations.size()) indexOutOfRange(int32_t(681502445), 4838, c.stationIndex, stations.size(), __LINE__);
        if (!stations[c.stationIndex].positioned) throwAssertionError(4839, 4839);
    }
    for (Image& im : images) {
        Camera& c = cameras[im.cameraIndex];
        Sensor& s = sensors[im.sensorIndex];
        if (!c.aligned || !s.enabled) continue;
        c.fixed = 1;
        stations[c.stationIndex].fixed = 1;
        s.offsetRotationFixed = 1;
        s.offsetLocationFixed = 1;
        s.fixedMask = kStandardCalibrationMask;
        im.angularVelocityFixed = 1;
        im.velocityFixed = 1;
        im.paramMask = kStandardCalibrationMask;
    }
}

const Image& Block::image(uint64_t index, int32_t site) const {
    if (index >= images.size()) indexOutOfRange(int64_t(2219384713), site, index, images.size(), 265);
    return images[index];
}

// The range checks come first, so an image with an invalid camera or sensor index counts as
// inactive and does not throw.
bool Block::imageActive(const Image& im) const {
    return im.cameraIndex < cameras.size() && im.sensorIndex < sensors.size() && cameras[im.cameraIndex].aligned &&
           sensors[im.sensorIndex].enabled;
}

// Returns the half-open range of a track in projections: with offsets {0, 2, 5}, track 1 gives 2
// to 5 and track 2 throws.
std::pair<uint64_t, uint64_t> Block::trackProjections(uint32_t t, int32_t site) const {
    // The index is widened before adding 1, because the largest 32-bit value would wrap to 0 and
    // pass the check.
    if (!(uint64_t(t) + 1 < trackOffsets.size())) indexOutOfRange(int64_t(2981619368), site, t, trackOffsets.size(), 252);
    const uint64_t first = trackOffsets[t], last = trackOffsets[uint64_t(t) + 1];
    if (last < first) indexOutOfRange(int64_t(3632191222), site, first, last, projections.size(), 257);
    if (last > projections.size()) indexOutOfRange(int32_t(1379071541), site, last, projections.size(), 258);
    return {first, last};
}

// True when the projection ties the point to something adjustable. It is false when camera and
// point belong to different components, or when the camera, both calibration masks, the offset
// rotation and the offset location are all fixed. Releasing just the offset location, for example,
// makes it true again.
bool Block::isFreeProjection(const Point& point, const Projection& projection) const {
    const Image& im = image(projection.imageIndex, 4856);
    const Camera& camera = cameras.at(im.cameraIndex);
    const Sensor& sensor = sensors.at(im.sensorIndex);
    if (camera.componentIndex != point.componentIndex) return false;
    if (!camera.fixed) return true;
    if (sensor.fixedMask == kStandardCalibrationMask && im.paramMask == kStandardCalibrationMask &&
        sensor.offsetRotationFixed)
        return !sensor.offsetLocationFixed;
    return true;
}

// Stops at the first free projection. A point whose track has an empty range has none, so
// markFrozenPoints freezes it.
bool Block::hasFreeProjection(const Point& point) const {
    const auto [first, last] = trackProjections(point.trackIndex, 4868);
    for (uint64_t k = first; k < last; ++k)
        if (isFreeProjection(point, projections[k])) return true;
    return false;
}

void Block::markFrozenPoints() {
    for (Point& p : points) {
        if (hasFreeProjection(p)) p.flags &= ~Point::kFrozen;
        else p.flags |= Point::kFrozen;
    }
}

// Keeps selected points and those with a free projection, in their existing order, so the ordering
// by track id that countCommon requires survives. The selection is indexed by position in tracks,
// and a track past its end counts as not selected. The list is replaced only at the end, so a bad
// track index throws with the points unchanged.
void Block::prunePoints(const std::vector<uint8_t>& selection) {
    std::vector<Point> kept;
    kept.reserve(points.size());
    for (const Point& p : points) {
        const bool selected = p.trackIndex < selection.size() && selection[p.trackIndex] != 0;
        if (selected || hasFreeProjection(p)) kept.push_back(p);
    }
    points = std::move(kept);
}

// Clears the valid flag of points with fewer than minimum projections in aligned cameras and
// returns how many it cleared. The points stay in the list, so their positions hold. Projections
// are counted, not distinct cameras: two in one image count as two. With a minimum of 2, a track
// of three projections and one aligned camera is dropped.
uint64_t Block::removeUnstablePoints(uint64_t minimum) {
    uint64_t removed = 0;
    for (Point& p : points) {
        if (!p.valid()) continue;
        const auto [first, last] = trackProjections(p.trackIndex, 4255);
        uint64_t count = 0;
        for (uint64_t k = first; k < last; ++k) {
            const Image& im = image(projections[k].imageIndex, 4259);
            if (im.cameraIndex < cameras.size() && cameras[im.cameraIndex].aligned) ++count;
        }
        if (count < minimum) {
            p.flags &= ~Point::kValid;
            ++removed;
        }
    }
    return removed;
}

void Block::placeFromReference(Camera& camera, const Antenna* antenna, Station& station, Component& component) const {
    // Turns antenna axes, or camera axes without an antenna, into reference axes.
    const matrix3x3<double> Rr =
        camera.rotationFrame.transposed() * euler2mat(camera.rotationAngles, static_cast<unsigned>(camera.angleConvention));
    // If any part of the similarity is missing, all three are set from this camera. The first
    // camera placed therefore defines the component, and later ones are placed relative to it.
    // This must happen before the lines below, which use the component.
    if (!component.hasTranslation || !component.hasRotation || !component.hasScale) {
        component.rotation = Rr;
        component.translation = camera.locationReference;
        component.scale = 1.0;
        component.hasTranslation = component.hasRotation = component.hasScale = 1;
    }
    const matrix3x3<double> B = antenna ? antenna->rotation : matrix3x3<double>::identity();
    const vector3<double> a = antenna ? antenna->location : vector3<double>();
    camera.rotation = B * Rr.transposed() * component.rotation;
    // Inverts the similarity for the reference location. That location belongs to the antenna, so
    // its offset is first turned from camera into block axes, using the rotation just computed,
    // and subtracted before the division by the scale. With scale 2, translation (1, 0, 0), no
    // rotation and no antenna, reference (7, 0, 0) gives (3, 0, 0).
    station.position =
        (component.rotation.transposed() * (camera.locationReference - component.translation) - camera.rotation.transposed() * a) /
        component.scale;
}

// Returns false with nothing changed unless the camera has both references and they are marked as
// fixed. On success the camera and station become fixed, but the sensor's offsets and calibration
// keep their state, so its projections can still be free.
bool Block::placeCameraFromReference(Camera& camera, Sensor& sensor, Station& station, const Antenna* antenna,
                                     Component& component) const {
    if (!camera.hasLocationReference || !camera.hasRotationReference || !camera.fixedReference) return false;
    sensor.enabled = 1;
    placeFromReference(camera, antenna, station, component);
    camera.aligned = camera.fixed = 1;
    station.positioned = station.fixed = 1;
    component.locked = 1;
    return true;
}

bool Block::placeImageFromReference(uint64_t index) {
    const Image& im = image(index, 4901);
    Camera& camera = cameras.at(im.cameraIndex);
    if (camera.componentIndex == kNone) return false;
    // An antenna index out of range means no antenna: identity rotation and zero offset.
    const Antenna* antenna = camera.antennaIndex < antennas.size() ? &antennas[camera.antennaIndex] : nullptr;
    return placeCameraFromReference(camera, sensors.at(im.sensorIndex), stations.at(camera.stationIndex), antenna,
                                    components.at(camera.componentIndex));
}

// Re-places only cameras that are already aligned, on an enabled sensor and a positioned station.
// Image order matters when a component lacks its similarity, since the first camera placed there
// sets it. Images that cannot be placed are passed over.
void Block::placeCamerasFromReference() {
    for (uint64_t i = 0; i < images.size(); ++i) {
        const Image& im = images[i];
        if (!imageActive(im)) continue;
        const Camera& c = cameras[im.cameraIndex];
        if (c.stationIndex < stations.size() && stations[c.stationIndex].positioned) placeImageFromReference(i);
    }
}

// Carries X from block coordinates through the station, camera, optional projection frame, sensor
// offset and rolling shutter to the calibration, which compares it with the measurement. X is a
// direction when atInfinity is set, so every translation is left out. The residual array needs
// room for three values and is untouched when false is returned.
bool Block::projectionResidual(const vector3<double>& X, const Projection& P, bool atInfinity, const Image& im,
                               const Camera& camera, const Sensor& sensor, const Station& station,
                               double* residual) const {
    vector3<double> q;
    if (P.frameIndex < projectionFrames.size()) {
        // Entries 6 to 8 are an offset subtracted after the camera rotation, and entries 9 to 17
        // are the matrix applied to the result.
        const auto& v = projectionFrames[P.frameIndex].values;
        matrix3x3<double> G;
        for (int k = 0; k < 9; ++k) G.m[k] = v[9 + k];
        const vector3<double> f{v[6], v[7], v[8]};
        q = atInfinity ? G * (camera.rotation * X) : G * (camera.rotation * (X - station.position) - f) - sensor.offsetLocation;
    } else {
        q = atInfinity ? camera.rotation * X : camera.rotation * (X - station.position) - sensor.offsetLocation;
    }
    vector3<double> v = sensor.offsetRotation * q;
    // With both velocities exactly zero the shutter step is skipped. Otherwise the correction
    // depends on the measured image row, so two projections of one point in different rows are
    // corrected differently.
    if (!(im.shutterVelocity == vector3<double>() && im.shutterAngularVelocity == vector3<double>())) {
        const RollingShutter rs(im.shutterAngularVelocity, im.shutterVelocity);
        const double s = RollingShutter::rowParameter(im.calibration.height, P.y);
        v = atInfinity ? rs.rotationAt(s) * v : rs.applyAt(vector4<double>(v, 1.0), s);
    }
    vector3<double> err;
    if (!im.calibration.residual(v, {P.x, P.y, P.depth}, err)) return false;
    residual[0] = err.x;
    residual[1] = err.y;
    // A projection without a depth measurement (0) has no depth residual, also on a depth sensor.
    residual[2] = sensor.hasDepth && P.depth != 0.0f ? err.z : 0.0;
    return true;
}

// Zero velocities make projectionResidual skip the shutter step, so motion left from an earlier
// alignment does not carry over. Active images keep their values.
void Block::resetUnalignedImages() {
    for (Image& im : images) {
        if (imageActive(im)) continue;
        im.shutterVelocity = {};
        im.shutterAngularVelocity = {};
        im.shutterRotationBase = matrix3x3<double>::identity();
    }
}

// Finds the point with the least sum of squared distances to the rays, taken as whole lines, so it
// may lie behind an origin. Lines from (0, 0, 0) along x and from (1, 1, 0) along y give A =
// diag(1, 1, 2), b = (1, 0, 0) and the point (1, 0, 0).
vector3<double> intersectRays(const std::vector<geom::Ray>& rays) {
    matrix3x3<double> A;
    vector3<double> b, mean;
    for (const geom::Ray& ray : rays) {
        const double len = ray.direction.norm();
        // A ray with almost no direction gets n = 0 and so P = identity, which makes it pull
        // towards its origin as a point and avoids dividing by zero.
        const vector3<double> n = len < 1e-20 ? vector3<double>() : ray.direction / len;
        // P removes the component along the ray, leaving only the offset perpendicular to it,
        // which is the distance to be minimised.
        matrix3x3<double> P = matrix3x3<double>::identity();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) P(r, c) -= n[r] * n[c];
        for (int k = 0; k < 9; ++k) A.m[k] += P.m[k];
        b += P * ray.origin;
        mean += ray.origin;
    }
    if (!rays.empty()) mean = mean / static_cast<double>(rays.size());
    double fA = 0.0;
    for (double v : A.m) fA += v * v;
    matrix3x3<double> inv;
    if (invertMatrix3x3(A, inv)) {
        double fI = 0.0;
        for (double v : inv.m) fI += v * v;
        // The product is the squared Frobenius condition number of A, so the limit corresponds to
        // 1e10. The example above gives 6 * 2.25 = 13.5. Nearly parallel rays exceed it, and the
        // mean of the origins is returned instead of an unstable solution.
        if (fA * fI < 1e20) return inv * b;
    }
    return mean;
}

}  // namespace SFM
