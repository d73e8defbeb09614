/*
 * Keeps a marker's projections and position covariance for one frame and derives from them whether
 * and where the marker has a position. Edits change the data under the object's mutex, release it,
 * then flag the frame as modified and in most cases notify listeners. Position queries work on
 * copies and go through two functions installed from outside: a lookup that is handed the chunk's
 * position cache, and an estimator that does the computation. Direct triangulation from the
 * frame's cameras needs neither of them.
 */
#include "document/marker.h"

#include <mutex>
#include <set>
#include <vector>

#include "camera/calibration.h"
#include "core/exceptions.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "geom/triangulation.h"

namespace {

// The mutex guards just the two function objects. Users copy one out and call the copy unlocked.
struct PositionServices {
    std::mutex mutex;
    MarkerPositionEstimator estimator;
    MarkerPositionLookup lookup;
};

// The local static is built on first use, so a setter may run during static initialization of
// another source file.
PositionServices& positionServices() {
    static PositionServices services;
    return services;
}

}  // namespace

void setMarkerPositionEstimator(MarkerPositionEstimator estimator) {
    std::lock_guard<std::mutex> lock(positionServices().mutex);
    positionServices().estimator = std::move(estimator);
}

void setMarkerPositionLookup(MarkerPositionLookup lookup) {
    std::lock_guard<std::mutex> lock(positionServices().mutex);
    positionServices().lookup = std::move(lookup);
}

Marker::Marker(const std::shared_ptr<Frame>& frame, const std::shared_ptr<MarkerBase>& base)
    : FrameObject(object_type::Marker, frame, base) {}

Marker::~Marker() = default;

std::shared_ptr<MarkerBase> Marker::markerBase() const {
    return std::static_pointer_cast<MarkerBase>(base());
}

Marker::ProjectionKey Marker::cameraKey(const Camera& camera) {
    return cameraKey(camera.key());
}

// Call it with mutex() released: the mutex is not recursive, and a listener reading projections
// during the notification would block on it.
void Marker::markAndAnnounce() {
    if (const auto owner = frame()) owner->setModifiedSilently(true);
    notifyChanged(marker_change::Projections);
}

bool Marker::hasProjection(const ProjectionKey& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return projections_.count(key) != 0;
}

// An absent key gives a default Projection; hasProjection tells that apart from a stored one.
Marker::Projection Marker::projection(const ProjectionKey& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = projections_.find(key);
    return found == projections_.end() ? Projection() : found->second;
}

// Inserts or overwrites, and announces even when the new value equals the old one.
void Marker::setProjection(const ProjectionKey& key, const Projection& projection) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        projections_[key] = projection;
    }
    markAndAnnounce();
}

void Marker::removeProjection(const ProjectionKey& key) {
    removeProjections(ObjectKeySet{key});
}

// Keys without a projection are passed over, and when nothing was erased the frame stays
// unmodified and no notification goes out.
void Marker::removeProjections(const ObjectKeySet& keys) {
    std::size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const ProjectionKey& key : keys) removed += projections_.erase(key);
    }
    if (removed != 0) markAndAnnounce();
}

void Marker::removeProjections(const KeySet& cameraKeys) {
    ObjectKeySet keys;
    for (key_t key : cameraKeys) keys.insert(cameraKey(key));
    removeProjections(keys);
}

// Unlike removeProjections, this sends no notification, and it marks the frame modified even if no
// key matched.
void Marker::removeCameraProjections(const KeySet& cameraKeys) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (key_t key : cameraKeys) projections_.erase(cameraKey(key));
    }
    if (const auto owner = frame()) owner->setModifiedSilently(true);
}

std::map<Marker::ProjectionKey, Marker::Projection> Marker::projections() const {
    std::lock_guard<std::mutex> lock(mutex());
    return projections_;
}

// A mask of 0 returns the camera keys as stored, without needing a chunk. Other masks keep just
// the keys that camerasByKey returns, and throw when the chunk is gone.
KeySet Marker::projectionCameraKeys(int mask) const {
    KeySet keys;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& entry : projections_)
            if (entry.first.type == object_type::Camera) keys.insert(entry.first.key);
    }
    if (mask == 0) return keys;
    const auto owner = chunk();
    if (!owner) throw null_chunk();
    const auto cameras = owner->camerasByKey(mask);
    KeySet result;
    for (key_t key : keys)
        if (cameras.count(key)) result.insert(key);
    return result;
}

// Counts independent observations rather than projections. Cameras sharing a station, or a rig
// master with a fixed location, count once together, since they add no new viewpoint. Two cameras
// of one station give 1; two ordinary cameras give 2.
int Marker::observationCount(bool pinnedOnly) const {
    const auto owner = chunk();
    if (!owner) return 0;
    const auto all = projections();
    // Stations, rig positions, other cameras, depth measurements and point clouds.
    KeySet stations, rigs, cameras, depths, clouds;
    for (const auto& [key, projection] : all) {
        if (key.type == object_type::PointCloud) {
            const auto cloud = owner->pointCloudBase(key.key);
            // Clouds skip the valid and pinned tests. An aligned one weighs 2 in the sum, so it
            // alone satisfies hasPosition.
            if (cloud && cloud->isAligned(false)) clouds.insert(key.key);
            continue;
        }
        const auto camera = owner->camera(key.key);
        if (!camera || !camera->isAligned(false)) continue;
        if (!projection.valid || (pinnedOnly && !projection.pinned)) continue;
        const auto group = camera->group();
        const auto sensor = camera->sensor();
        if (group && group->type() == CameraGroup::Station)
            stations.insert(group->key());
        else if (sensor && sensor->fixedLocation())
            rigs.insert(camera->masterKey());
        else
            cameras.insert(key.key);
        // Depth adds to whichever set the camera went into: one camera with a nonzero z gives 2.
        if (sensor && sensor->hasDepth() && projection.z != 0) depths.insert(key.key);
    }
    return static_cast<int>(stations.size() + rigs.size() + cameras.size() + depths.size() + 2 * clouds.size());
}

// An enabled reference location suffices only when the chunk has a transform; otherwise at least
// two observations are needed.
bool Marker::hasPosition(bool pinnedOnly) const {
    if (const auto owner = chunk())
        if (owner->hasTransform())
            if (const auto base = markerBase()) {
                const MarkerBase::Reference reference = base->reference();
                if (reference.hasLocation && reference.enabled) return true;
            }
    return observationCount(pinnedOnly) > 1;
}

// Intersects the viewing rays of the aligned cameras with valid projections, in chunk coordinates.
// Cameras that cannot supply a ray or an invertible pose are skipped, and `out` is written only on
// success.
bool Marker::triangulate(vector3<double>& out) const {
    const auto owner = frame();
    if (!owner) return false;
    const auto all = projections();
    std::vector<double> cameras;
    std::vector<vector3<double>> directions;
    for (const auto& [key, projection] : all) {
        if (key.type != object_type::Camera) continue;
        const auto camera = owner->camera(key.key);
        if (!camera || !projection.valid) continue;
        const auto base = camera->cameraBase();
        if (!base || !base->isAligned(false)) continue;
        const auto sensor = base->sensor();
        if (!sensor) continue;
        vector3<double> ray;
        if (!sensor->calibration().unproject(vector2<double>(projection.x, projection.y), ray)) continue;
        // The 3x4 matrix from chunk into camera coordinates: the upper rows of the inverse pose.
        const matrix4x4<double> pose = base->transform();
        matrix4x4<double> toCamera;
        if (!invertMatrix4x4(pose.data(), toCamera.data())) continue;
        // Both vectors grow together, after the last skip, so camera i owns entries 12i to 12i+11
        // and ray i.
        for (int i = 0; i < 12; ++i) cameras.push_back(toCamera[i]);
        directions.push_back(ray);
    }
    // A single ray leaves the distance along it open.
    if (directions.size() < 2 || cameras.size() != directions.size() * 12) return false;
    double X[4] = {0, 0, 0, 0};
    geom::triangulateLinearNHomogeneous(X, cameras.data(), directions.data(), directions.size());
    // A zero fourth component is a point at infinity with no finite position. Otherwise dividing
    // by it gives the point: (2, 4, 6, 2) becomes (1, 2, 3).
    if (X[3] == 0) return false;
    out = vector3<double>(X[0] / X[3], X[1] / X[3], X[2] / X[3]);
    return true;
}

std::array<double, 4> Marker::position(bool pinnedOnly, bool option) const {
    const auto owner = chunk();
    MarkerPositionLookup lookup;
    {
        std::lock_guard<std::mutex> lock(positionServices().mutex);
        // Copied so that the call below runs unlocked; a lookup that calls computePosition would
        // otherwise deadlock on this same mutex.
        lookup = positionServices().lookup;
    }
    if (!owner || !lookup) return computePosition(pinnedOnly, option);
    return lookup(owner->positionCache(), std::static_pointer_cast<const Marker>(shared_from_this()), pinnedOnly,
                  option);
}

// Bypasses the lookup and asks the estimator directly. Four zeros mean no position, also when no
// estimator is installed. The marker must be owned by a shared_ptr, as shared_from_this requires.
std::array<double, 4> Marker::computePosition(bool pinnedOnly, bool option) const {
    std::array<double, 4> point{0, 0, 0, 0};
    MarkerPositionEstimator estimator;
    {
        std::lock_guard<std::mutex> lock(positionServices().mutex);
        estimator = positionServices().estimator;
    }
    if (!estimator) return point;
    // A failed estimate is no position, whatever the estimator left in the point.
    if (!estimator(std::static_pointer_cast<const Marker>(shared_from_this()), point, pinnedOnly, option))
        point = {0, 0, 0, 0};
    return point;
}

std::array<double, 9> Marker::positionCovariance() const {
    std::lock_guard<std::mutex> lock(mutex());
    return covariance_;
}

// Stored as given and announced under its own change flag, so listeners can tell it from a
// projection edit.
void Marker::setPositionCovariance(const std::array<double, 9>& covariance) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        covariance_ = covariance;
    }
    if (const auto owner = frame()) owner->setModifiedSilently(true);
    notifyChanged(marker_change::Covariance);
}
