/*
 * Keeps the state of a chunk-level camera and derives its pose, projection model and visibility
 * from it. Plain values sit in values_ under the camera's own valueMutex_, while the links to
 * sensor, group, component, point cloud and master are guarded by mutex(). The pose is composed on
 * demand: poseMatrix() picks its source, transform() appends the sensor's plane transform, and
 * cameraModel() adds calibration, shutter and image bounds for the visibility tests. A rig is a
 * master with the keys of its slaves, and setMaster() keeps both sides in step. The free functions
 * at the end expand key sets to rigs and build the view frustum that overlaps() tests.
 */
#include "document/camera_base.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>

#include "core/exceptions.h"
#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/placement.h"
#include "document/sensor.h"
#include "geom/dense_solvers.h"

namespace {

// The cofactor inverse; a singular matrix inverts to zero.
matrix4x4<double> inverseOrZero(const matrix4x4<double>& m) {
    matrix4x4<double> out;
    if (!invertMatrix4x4(m.m, out.m)) return matrix4x4<double>();
    return out;
}

// Takes the block row by row; normalizePose() needs only the sign, which is negative for a
// mirrored block.
double determinant3x3(const double a[9]) {
    return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
           a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// The rigid part of a 4x4: the projective scale divided out, the nearest rotation of the 3x3 block, the
// translation column, the bottom row (0, 0, 0, 1). A matrix that is not finite is kept as it is, so that
// the check of aligned poses still finds it.
matrix4x4<double> normalizePose(const matrix4x4<double>& input) {
    matrix4x4<double> m = input;
    if (m(3, 3) != 0) {
        // Copied first because the loop below also overwrites m(3, 3); dividing by the live
        // element would leave everything after it unscaled.
        const double w = m(3, 3);
        for (double& v : m.m) v /= w;
    }
    for (double v : m.m)
        if (!std::isfinite(v)) return m;

    double a[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[3 * r + c] = m(r, c);
    // Only a negative determinant is refused. A block of determinant zero goes on to the
    // decomposition, which still finds a rotation for it.
    if (determinant3x3(a) < 0) throw std::invalid_argument("Mirrored camera transform");

    double block[9], w[3], uT[9], vT[9], work[6];
    // The decomposition works on a copy, so that a is intact for the fallback when it fails.
    std::copy(a, a + 9, block);
    matrix4x4<double> result = matrix4x4<double>::identity();
    if (decomposeDense(block, 3, 3, 3, w, uT, 3, vT, 3, work)) {
        double R[9];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                // Multiplies the two orthogonal factors and leaves out the singular values in w,
                // which is what removes scale and shear: a block of 2 * R comes out as R.
                for (int k = 0; k < 3; ++k) s += uT[3 * k + r] * vT[3 * k + c];
                R[3 * r + c] = s;
            }
        // A rank-deficient block has no orientation of its own: take the proper rotation.
        if (determinant3x3(R) < 0)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) R[3 * r + c] -= 2 * uT[6 + r] * vT[6 + c];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) result(r, c) = R[3 * r + c];
    } else {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) result(r, c) = a[3 * r + c];
    }
    for (int r = 0; r < 3; ++r) result(r, 3) = m(r, 3);
    return result;
}

// Steps through the cycle 1, 8, 3, 6 and back to 1. A code outside these four is treated like 1,
// so it becomes 8, and turning right afterwards gives 1 rather than the code it started from.
int turnedLeft(int code) {
    switch (code) {
    case 3: return 6;
    case 6: return 1;
    case 8: return 3;
    default: return 8;
    }
}

// The same cycle backwards, 1, 6, 3, 8 and back to 1, so for these four codes a right turn undoes
// a left turn.
int turnedRight(int code) {
    switch (code) {
    case 3: return 8;
    case 8: return 1;
    case 6: return 3;
    default: return 6;
    }
}

}  // namespace

// Compares exactly, without a tolerance, and includes values whose flag is off: two references
// without a location still differ when their leftover coordinates do.
bool CameraBase::Reference::operator==(const Reference& o) const {
    return location == o.location && locationAccuracy == o.locationAccuracy &&
           locationEnabled == o.locationEnabled && hasLocation == o.hasLocation &&
           hasLocationAccuracy == o.hasLocationAccuracy && rotation == o.rotation &&
           rotationAccuracy == o.rotationAccuracy && rotationEnabled == o.rotationEnabled &&
           hasRotation == o.hasRotation && hasRotationAccuracy == o.hasRotationAccuracy;
}

CameraBase::CameraBase(const std::weak_ptr<Chunk>& chunk, key_t key)
    : ChunkObject(object_type::CameraBase, key, chunk) {}

CameraBase::~CameraBase() = default;

// Returns the whole record as of one moment, which separate getter calls could not guarantee while
// another thread writes. The calibration inside is still the shared, constant object.
CameraBase::Values CameraBase::values() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_;
}

void CameraBase::copyFrom(const CameraBase& other) {
    if (&other == this) return;
    ChunkObject::copyFrom(other);
    // The snapshot is taken before this camera's own lock, so two value locks are never held
    // together here and two cameras copying from each other cannot deadlock. The links to sensor,
    // group, component, point cloud and master are not part of this record.
    Values copied = other.values();
    // The copy gets a calibration of its own, never one shared with the source.
    if (copied.calibration) copied.calibration = std::make_shared<const Calibration>(*copied.calibration);
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_ = std::move(copied);
}

// ---- Simple fields.

int CameraBase::type() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.type;
}

void CameraBase::setType(int type) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        // An unchanged value returns before the announcement, so setting the same type again does
        // not mark the camera as modified.
        if (values_.type == type) return;
        values_.type = type;
    }
    // Comes after the lock's scope has closed. The mutex is not recursive, so anything that reacts
    // to the change by reading this camera's values would otherwise block on it. The other setters
    // keep the same order.
    setModified(true, camera_flags::Type);
}

int CameraBase::orientation() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.orientation;
}

void CameraBase::setOrientation(int orientation) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (values_.orientation == orientation) return;
        values_.orientation = orientation;
    }
    setModified(true, camera_flags::Orientation);
}

void CameraBase::changeOrientation(int (*next)(int)) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        // Reading, turning and writing happen under one lock, so that two turns made at the same
        // time both count.
        const int turned = next(values_.orientation);
        if (turned == values_.orientation) return;
        values_.orientation = turned;
    }
    setModified(true, camera_flags::Orientation);
}

void CameraBase::rotateLeft() {
    changeOrientation(turnedLeft);
}

void CameraBase::rotateRight() {
    changeOrientation(turnedRight);
}

int CameraBase::effectiveOrientation() const {
    // A slave is shown the way its master is turned; its own stored code has no effect here.
    if (isMaster()) return orientation();
    const std::shared_ptr<CameraBase> head = master();
    if (!head) throw null_camera();
    return head->orientation();
}

CameraBase::Reference CameraBase::reference() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.reference;
}

void CameraBase::setReference(const Reference& reference) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.reference = reference;
    }
    // Announced even when the new reference equals the old one; no comparison is made.
    setModified(true, camera_flags::Reference);
}

matrix3x3<double> CameraBase::locationCovariance() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.locationCovariance;
}

matrix3x3<double> CameraBase::rotationCovariance() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.rotationCovariance;
}

void CameraBase::setLocationCovariance(const matrix3x3<double>& covariance) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.locationCovariance = covariance;
    }
    // Covariances are announced under the pose flag, as are the transform and the rolling shutter.
    setModified(true, camera_flags::Pose);
}

void CameraBase::setRotationCovariance(const matrix3x3<double>& covariance) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.rotationCovariance = covariance;
    }
    setModified(true, camera_flags::Pose);
}

bool CameraBase::hasOwnTransform() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.hasTransform;
}

matrix4x4<double> CameraBase::ownTransform() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    // The flag decides, not the matrix: resetTransform() clears only the flag, so an old matrix
    // may still be stored and must not show through here.
    return values_.hasTransform ? values_.transform : matrix4x4<double>::identity();
}

void CameraBase::setOwnTransform(const matrix4x4<double>& matrix) {
    // Normalised before the lock and before any write, so a mirrored matrix throws with the camera
    // unchanged.
    const matrix4x4<double> pose = normalizePose(matrix);
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.transform = pose;
        values_.hasTransform = true;
    }
    setModified(true, camera_flags::Pose);
}

bool CameraBase::hasCalibration() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.calibration != nullptr;
}

Calibration CameraBase::ownCalibration() const {
    std::shared_ptr<const Calibration> own;
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        // Only the pointer is taken under the lock. The calibration it points to is constant and
        // gets replaced rather than edited, so it can be copied afterwards without holding up
        // other threads.
        own = values_.calibration;
    }
    return own ? *own : Calibration();
}

void CameraBase::setCalibration(const Calibration& calibration) {
    // Declared before the lock, so after the swap the previous calibration is destroyed once the
    // mutex has been released. The order in resetCalibration() serves the same end.
    auto copy = std::make_shared<const Calibration>(calibration);
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.calibration.swap(copy);
}

void CameraBase::resetCalibration() {
    std::shared_ptr<const Calibration> dropped;
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.calibration.swap(dropped);
}

void CameraBase::setRollingShutter(const RollingShutter& shutter) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.rollingShutter = shutter;
    }
    // Part of the pose: a save after a change of the shutter alone must write it.
    setModified(true, camera_flags::Pose);
}

bool CameraBase::hasRollingShutter() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    // Looks at the stored motion alone. It can be true while rollingShutter() returns zero because
    // the sensor does not compensate.
    return !values_.rollingShutter.isZero();
}

void CameraBase::resetRollingShutter() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.rollingShutter = RollingShutter();
    }
    setModified(true, camera_flags::Pose);
}

RollingShutter CameraBase::rollingShutter() const {
    const std::shared_ptr<Sensor> own = sensor();
    // Stored motion reaches the projection only while the sensor has compensation enabled. It is
    // kept meanwhile, so enabling the sensor setting again brings it back.
    if (!own || !own->rollingShutterEnabled()) return RollingShutter();
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.rollingShutter;
}

// ---- Links.

std::shared_ptr<Sensor> CameraBase::sensor() const {
    std::lock_guard<std::mutex> lock(mutex());
    return sensor_;
}

bool CameraBase::hasSensor() const {
    return sensor() != nullptr;
}

void CameraBase::setSensor(const std::shared_ptr<Sensor>& sensor) {
    // After the swap this holds the former sensor until the function ends. If that was the last
    // reference, the sensor is destroyed outside the mutex, not under it.
    std::shared_ptr<Sensor> old = sensor;
    {
        std::lock_guard<std::mutex> lock(mutex());
        sensor_.swap(old);
    }
    setModified(true, camera_flags::Sensor);
}

std::shared_ptr<CameraGroup> CameraBase::group() const {
    std::lock_guard<std::mutex> lock(mutex());
    return group_;
}

void CameraBase::setGroup(const std::shared_ptr<CameraGroup>& group) {
    std::shared_ptr<CameraGroup> old = group;
    {
        std::lock_guard<std::mutex> lock(mutex());
        group_.swap(old);
    }
    setModified(true, camera_flags::Group);
}

std::shared_ptr<Component> CameraBase::component() const {
    std::lock_guard<std::mutex> lock(mutex());
    return component_;
}

void CameraBase::setComponent(const std::shared_ptr<Component>& component) {
    std::shared_ptr<Component> old = component;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Keeps resetTransform(), which always passes null, from announcing a change for cameras
        // that have no component.
        if (component_ == component) return;
        component_.swap(old);
    }
    setModified(true, camera_flags::Component);
}

std::shared_ptr<AssetBase> CameraBase::pointCloud() const {
    std::lock_guard<std::mutex> lock(mutex());
    return pointCloud_;
}

bool CameraBase::hasPointCloud() const {
    return pointCloud() != nullptr;
}

void CameraBase::setPointCloud(const std::shared_ptr<AssetBase>& scan) {
    // Destroyed after the lock, which is declared later, so the former link is released with the
    // mutex already free. No change is announced.
    std::shared_ptr<AssetBase> old = scan;
    std::lock_guard<std::mutex> lock(mutex());
    pointCloud_.swap(old);
}

// ---- Values of the sensor.

int CameraBase::sensorType() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own ? own->type() : 1;
}

std::uint64_t CameraBase::sensorWidth() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own ? own->width() : 0;
}

std::uint64_t CameraBase::sensorHeight() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own ? own->height() : 0;
}

bool CameraBase::hasDepth() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own && own->hasDepth();
}

bool CameraBase::hasIntensity() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own && own->hasIntensity();
}

int CameraBase::primaryLayerIndex() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own ? own->primaryChannelPlane().first : 0;
}

int CameraBase::layerIndex() const {
    const std::shared_ptr<Sensor> own = sensor();
    // Throws where primaryLayerIndex() falls back to 0, so code that compares the two needs a
    // camera with a sensor.
    if (!own) throw null_sensor();
    return own->layerIndex();
}

int CameraBase::planeIndex() const {
    const std::shared_ptr<Sensor> own = sensor();
    if (!own) throw null_sensor();
    return own->planeIndex();
}

std::set<int> CameraBase::rigLayerIndices() const {
    const std::shared_ptr<Sensor> own = sensor();
    if (!own) throw null_sensor();
    return own->layerIndices();
}

bbox2<double> CameraBase::imageBounds() const {
    const std::shared_ptr<Sensor> own = sensor();
    if (!own) {
        // An inverted box, its lower corner above its upper one, stands for no image area: no
        // point can lie between its bounds.
        const double big = std::numeric_limits<double>::max();
        return bbox2<double>(big, big, -big, -big);
    }
    return own->imageExtent();
}

std::size_t CameraBase::chunkFrameCount() const {
    const std::shared_ptr<Chunk> owner = chunk();
    return owner ? owner->frameCount() : 0;
}

// ---- Rig.

std::shared_ptr<CameraBase> CameraBase::master() const {
    std::lock_guard<std::mutex> lock(mutex());
    if (master_) return master_;
    // A camera without a master is its own master, so callers can treat both cases alike. The cast
    // is needed because a const method gets only a pointer to const from itself.
    return std::const_pointer_cast<CameraBase>(sharedAs<CameraBase>());
}

Object::key_t CameraBase::masterKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return master_ ? master_->key() : key();
}

bool CameraBase::isMaster() const {
    return masterKey() == key();
}

bool CameraBase::isSlave() const {
    return !isMaster();
}

void CameraBase::setMaster(const std::shared_ptr<CameraBase>& camera) {
    // Naming the camera itself means leaving the rig, stored as null, so a camera never holds a
    // reference to itself and cannot keep itself alive.
    const std::shared_ptr<CameraBase> target = camera.get() == this ? nullptr : camera;
    std::shared_ptr<CameraBase> old;
    {
        // One mutex guards every camera's rig fields, so the other cameras' sets change under it too.
        std::lock_guard<std::mutex> lock(mutex());
        if (target == master_) return;
        if (target) {
            // These two checks keep a rig one level deep. With cameras 2 and 3 under master 1,
            // making 3 the master of 2 is refused because 3 has a master, and putting 1 under
            // another camera is refused because it has slaves. Both run before the first change,
            // so a throw leaves every rig as it was.
            if (target->master_) throw std::runtime_error("Can't set slave camera as master");
            if (!slaveKeys_.empty()) throw std::runtime_error("Can't set master camera as slave");
        }
        // The old master forgets this key and the new one learns it in the same locked step as the
        // link itself, since rigKeys() relies on the two sides agreeing.
        if (master_) master_->slaveKeys_.erase(key());
        if (target) target->slaveKeys_.insert(key());
        // Keeps the former master alive until the lock is gone, in case this link was the last
        // reference to it.
        old = master_;
        master_ = target;
    }
    setModified(true, camera_flags::Master);
}

KeySet CameraBase::slaveKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    return slaveKeys_;
}

std::vector<std::shared_ptr<CameraBase>> CameraBase::slaves() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    return owner->camerasByKeys(slaveKeys());
}

KeySet CameraBase::rigKeys() const {
    // Starts from the master, so each member of a rig gets the same set. For master 1 with slaves
    // 2 and 3 that is 1, 2, 3, whichever camera is asked.
    const std::shared_ptr<CameraBase> head = master();
    KeySet keys = head->slaveKeys();
    keys.insert(head->key());
    return keys;
}

KeySet CameraBase::rigKeysWithLayer(int layer) const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    KeySet keys;
    for (const auto& camera : owner->camerasByKeys(rigKeys()))
        if (camera->layerIndex() == layer) keys.insert(camera->key());
    return keys;
}

std::vector<std::shared_ptr<CameraBase>> CameraBase::planes() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    std::map<key_t, std::shared_ptr<CameraBase>> bySensor;
    for (const auto& camera : owner->camerasByKeys(rigKeys())) {
        const std::shared_ptr<Sensor> own = camera->sensor();
        if (!own) throw null_sensor();
        // If two cameras of the rig use the same sensor, the one visited later replaces the
        // earlier.
        bySensor[own->key()] = camera;
    }
    const std::shared_ptr<Sensor> own = sensor();
    if (!own) throw null_sensor();
    std::vector<std::shared_ptr<CameraBase>> result;
    // The result follows the sensor's plane order, not the order of camera keys. A plane for which
    // the rig has no camera is skipped, so positions in the result need not equal plane indices.
    for (const auto& plane : own->planes()) {
        const auto found = bySensor.find(plane->key());
        if (found != bySensor.end()) result.push_back(found->second);
    }
    return result;
}

std::vector<std::shared_ptr<CameraBase>> CameraBase::planesWithLayer(int layer) const {
    std::vector<std::shared_ptr<CameraBase>> result;
    for (const auto& camera : planes())
        if (camera->layerIndex() == layer) result.push_back(camera);
    return result;
}

std::vector<std::shared_ptr<CameraBase>> CameraBase::primaryLayerPlanes() const {
    return planesWithLayer(primaryLayerIndex());
}

void CameraBase::setEnabled(bool enabled) {
    // Fetched first because slaves() throws without a chunk, and then nothing has been changed
    // yet.
    const std::vector<std::shared_ptr<CameraBase>> rig = slaves();
    ChunkObject::setEnabled(enabled);
    // The call goes down one level and ends there, because a slave has no slaves. Called on a
    // slave, it changes that slave alone and not its master.
    for (const auto& slave : rig) slave->setEnabled(enabled);
}

void CameraBase::setSelected(bool selected) {
    const std::vector<std::shared_ptr<CameraBase>> rig = slaves();
    ChunkObject::setSelected(selected);
    for (const auto& slave : rig) slave->setSelected(selected);
}

bool CameraBase::matchesFilter(int mask) const {
    namespace f = camera_filter;
    if (mask & f::Regular) {
        // Asking for regular cameras and keyframes together matches nothing. The bits of the mask
        // all have to hold, and a mask of 0 accepts every camera.
        if ((mask & f::Keyframe) || type() != Regular) return false;
    } else if ((mask & f::Keyframe) && type() != Keyframe) {
        return false;
    }
    if ((mask & f::Enabled) && !enabled()) return false;
    if ((mask & f::Selected) && !selected()) return false;
    if ((mask & f::Master) && !isMaster()) return false;
    if ((mask & f::Slave) && !isSlave()) return false;
    if ((mask & f::Aligned) && !isAligned(false)) return false;
    // This bit needs a sensor: layerIndex() throws without one.
    if ((mask & f::PrimaryLayer) && primaryLayerIndex() != layerIndex()) return false;
    if ((mask & f::NoLaserScan) && hasPointCloud()) return false;
    if ((mask & f::LaserScan) && !hasPointCloud()) return false;
    return true;
}

// ---- Pose, calibration and visibility.

matrix4x4<double> CameraBase::poseMatrix() const {
    // A linked scan takes precedence over the rig: the stored matrix is then relative to the scan
    // and follows it when it moves. Without a scan, a master uses its own pose and a slave its
    // master's.
    if (const std::shared_ptr<AssetBase> scan = pointCloud()) {
        matrix4x4<double> own;
        {
            std::lock_guard<std::mutex> lock(valueMutex_);
            own = values_.transform;
        }
        return multiply(scan->toChunk(), own);
    }
    if (isMaster()) return ownTransform();
    const std::shared_ptr<CameraBase> head = master();
    if (!head) throw null_camera();
    return head->ownTransform();
}

matrix4x4<double> CameraBase::transform() const {
    const matrix4x4<double> pose = poseMatrix();
    const std::shared_ptr<Sensor> own = sensor();
    // The plane transform goes on the right because it acts in camera space, before the pose takes
    // the result to the chunk.
    return own ? multiply(pose, own->planeTransform()) : pose;
}

void CameraBase::setTransform(const matrix4x4<double>& matrix) {
    matrix4x4<double> own = matrix;
    // Undoes transform() from the outside in. With T = scan * own * plane, own is the inverse of
    // scan times T times the inverse of plane, so each inverse has to stay on its side of the
    // product.
    if (const std::shared_ptr<Sensor> s = sensor()) own = multiply(own, inverseOrZero(s->planeTransform()));
    if (const std::shared_ptr<AssetBase> scan = pointCloud()) own = multiply(inverseOrZero(scan->toChunk()), own);
    setOwnTransform(own);
}

vector3<double> CameraBase::center() const {
    const matrix4x4<double> t = transform();
    return vector3<double>(t(0, 3), t(1, 3), t(2, 3)) / t(3, 3);
}

std::array<double, 12> CameraBase::worldToCamera() const {
    const matrix4x4<double> t = transform();
    double Rn[9];
    for (int j = 0; j < 3; ++j) {
        const double n = std::sqrt(t(0, j) * t(0, j) + t(1, j) * t(1, j) + t(2, j) * t(2, j));
        // Writes column j of the pose into row j, which transposes the rotation and so inverts it.
        // Dividing by the column length removes a scale, such as one brought in by the scan's
        // transform; a zero column is left alone to avoid dividing by zero.
        for (int i = 0; i < 3; ++i) Rn[3 * j + i] = n == 0 ? t(i, j) : t(i, j) / n;
    }
    const double c[3] = {t(0, 3) / t(3, 3), t(1, 3) / t(3, 3), t(2, 3) / t(3, 3)};
    std::array<double, 12> out{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) out[4 * r + k] = Rn[3 * r + k];
        // The translation is minus the rotated centre. An unrotated camera at (1, 2, 3) gets the
        // last column -1, -2, -3, so its centre maps to the origin.
        out[4 * r + 3] = -(Rn[3 * r] * c[0] + Rn[3 * r + 1] * c[1] + Rn[3 * r + 2] * c[2]);
    }
    return out;
}

bool CameraBase::hasTransform() const {
    if (const std::shared_ptr<AssetBase> scan = pointCloud())
        if (!scan->hasCompatibleReference(true)) return false;
    if (isMaster()) return hasOwnTransform();
    const std::shared_ptr<CameraBase> head = master();
    if (!head) throw null_camera();
    return head->hasOwnTransform();
}

bool CameraBase::isAligned(bool acceptAnyComponent) const {
    if (!hasTransform()) return false;
    const std::shared_ptr<Sensor> own = sensor();
    // The rig's pose is not enough for a camera whose sensor has no plane offset.
    if (own && !own->hasPlaneOffset()) return false;
    if (acceptAnyComponent) return true;
    const std::shared_ptr<Component> part = component();
    // A camera outside any component counts as aligned; otherwise its component must be the active
    // one, unless the caller accepts any.
    return !part || part->isActive();
}

void CameraBase::resetTransform() {
    // Happens even when there is no transform to drop, and before the value lock, because the
    // component link has its own mutex.
    setComponent(nullptr);
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!values_.hasTransform) return;
        values_.hasTransform = false;
        // The shutter motion and the covariances were estimated with the pose and mean nothing
        // without it, so they go too.
        values_.rollingShutter = RollingShutter();
        values_.rotationCovariance = matrix3x3<double>();
        values_.locationCovariance = matrix3x3<double>();
    }
    setModified(true, camera_flags::Pose);
}

void CameraBase::transformBy(const matrix4x4<double>& matrix) {
    if (isAligned(false)) setOwnTransform(multiply(matrix, transform()));
    // The estimated motion is scaled with the camera whether or not the sensor compensates it now, so that
    // switching compensation back on finds it in the chunk's units.
    std::lock_guard<std::mutex> lock(valueMutex_);
    const RollingShutter stored = values_.rollingShutter;
    if (stored.isZero()) return;
    double q = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) q += matrix(r, c) * matrix(r, c);
    // The uniform scale of the matrix: a rotation times 2 has squares summing to 12, and the root
    // of 12 / 3 is 2. A pure rotation gives 1 and leaves the motion as it is.
    const double s = q > 0 ? std::sqrt(q / 3) : 0.0;
    // Only the translation carries a length, so the rotation part is not scaled.
    values_.rollingShutter = RollingShutter(stored.rotation, stored.translation * s);
}

void CameraBase::validateTransform() {
    if (!isAligned(false)) return;
    const matrix4x4<double> t = transform();
    // Catches the matrices that normalizePose() passes through unchanged because they are not
    // finite. No lock is held here, as resetTransform() takes its own.
    for (double v : t.m)
        if (!std::isfinite(v)) {
            resetTransform();
            std::cout << "error detected in transform matrix, camera " << label() << std::endl;
            return;
        }
}

Calibration CameraBase::calibration() const {
    const std::shared_ptr<Sensor> own = sensor();
    if (!own) return Calibration();
    // For this type the camera's own calibration is the whole model, and nothing is taken from the
    // sensor.
    if (own->type() == static_cast<int>(SensorType::RPC)) return ownCalibration();
    Calibration c = own->calibration();
    // Parameters that vary per photo, less those held fixed. With photo bits 0110 and fixed bits
    // 0100 the mask is 0010, so one parameter comes from the camera and the rest from the sensor.
    const int mask = own->photoParams() & ~own->fixedParams();
    if (mask != 0) c.copyParams(ownCalibration(), mask);
    return c;
}

CameraTransform CameraBase::cameraModel() const {
    // Built anew on each call, and so on each isInImage() or isVisible() call below. To test many
    // points, take the model once and ask it directly.
    return CameraTransform(transform(), calibration(), rollingShutter(), imageBounds());
}

bool CameraBase::isInImage(const vector3<double>& point) const {
    return cameraModel().isInImage(point);
}

bool CameraBase::isInImage(const vector4<double>& point) const {
    return cameraModel().isInImage(point);
}

bool CameraBase::isVisible(const std::vector<vector3<double>>& points) const {
    return cameraModel().isVisible(points);
}

bool CameraBase::isVisible(const std::vector<vector4<double>>& points) const {
    return cameraModel().isVisible(points);
}

bool CameraBase::isVisible(const oriented_bbox3<double>& box) const {
    return cameraModel().isVisible(box);
}

bool CameraBase::overlaps(const CameraBase& other) const {
    const Calibration ca = calibration();
    const Calibration cb = other.calibration();
    auto framed = [](int t) { return t == 0 || t == 1 || t == 2 || t == 3 || t == 8 || t == 9 || t == 10; };
    // With a type outside the list no frustum is built, and the pair is reported as overlapping,
    // so such a pair is never ruled out by this test.
    if (!framed(ca.type) || !framed(cb.type)) return true;
    const double fa = parseRational(meta().value("far_plane", "0"));
    const double fb = parseRational(other.meta().value("far_plane", "0"));
    // Both directions must hold: each camera has to see the other's frustum, cut at the far
    // distance of the camera it belongs to. A missing far_plane entry reads as 0, a frustum
    // without end.
    if (!isVisible(frustumPoints(cb, other.imageBounds(), other.transform(), fb))) return false;
    return other.isVisible(frustumPoints(ca, imageBounds(), transform(), fa));
}

KeySet masterKeysOf(const KeySet& keys, const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) throw null_chunk();
    KeySet result;
    // Slaves of one rig collapse to a single key: with 2 and 3 under master 1, the keys 2 and 3
    // give just 1.
    for (const auto& camera : chunk->camerasByKeys(keys)) result.insert(camera->masterKey());
    return result;
}

KeySet rigKeysOf(const KeySet& keys, const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) throw null_chunk();
    KeySet result;
    for (const auto& camera : chunk->camerasByKeys(keys)) {
        const KeySet rig = camera->rigKeys();
        // Rigs are merged as sets, so naming several cameras of one rig adds its members once.
        result.insert(rig.begin(), rig.end());
    }
    return result;
}

std::vector<std::shared_ptr<CameraBase>> rigCamerasOf(const KeySet& keys, const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) throw null_chunk();
    return chunk->camerasByKeys(rigKeysOf(keys, chunk));
}

std::vector<vector4<double>> frustumPoints(const Calibration& calibration, const bbox2<double>& image,
                                           const matrix4x4<double>& pose, double farDistance) {
    const double xm = (image.x0 + image.x1) / 2, ym = (image.y0 + image.y1) / 2;
    // Distortion bends the image's edges, so an edge's midpoint can lie further out than its
    // corners once undistorted. The box is therefore taken over four corners and four midpoints.
    const vector2<double> rim[8] = {{image.x0, image.y0}, {image.x0, image.y1}, {image.x1, image.y0},
                                    {image.x1, image.y1}, {image.x0, ym},       {image.x1, ym},
                                    {xm, image.y0},       {xm, image.y1}};
    double minX = std::numeric_limits<double>::max(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const vector2<double>& p : rim) {
        const vector2<double> q = calibration.undistortPixel(p);
        minX = std::min(minX, q.x);
        minY = std::min(minY, q.y);
        maxX = std::max(maxX, q.x);
        maxY = std::max(maxY, q.y);
    }
    matrix3x3<double> Kinv;
    if (!invertMatrix3x3(calibration.toIntrinsicMatrix(), Kinv)) Kinv = matrix3x3<double>();
    // The far distance goes into the homogeneous coordinate. At distance 50, w is 0.02, so the ray
    // (0.1, 0.2, 1) stands for the point (5, 10, 50). Distance 0 gives w = 0, a pure direction
    // reaching to infinity.
    const double w = farDistance == 0 ? 0.0 : 1.0 / farDistance;
    auto toWorld = [&](const vector4<double>& p) {
        vector4<double> out;
        // The result stays homogeneous, with no division by its last coordinate, because that is 0
        // for a direction under a rigid pose.
        for (int r = 0; r < 4; ++r) out[r] = pose(r, 0) * p.x + pose(r, 1) * p.y + pose(r, 2) * p.z + pose(r, 3) * p.w;
        return out;
    };
    std::vector<vector4<double>> points;
    points.reserve(5);
    const vector2<double> corners[4] = {{minX, minY}, {minX, maxY}, {maxX, minY}, {maxX, maxY}};
    for (const vector2<double>& c : corners) {
        const vector3<double> ray = Kinv * vector3<double>(c.x, c.y, 1.0);
        points.push_back(toWorld(vector4<double>(ray, w)));
    }
    // The fifth point is the camera centre, the apex of the frustum, after the four corners.
    points.push_back(toWorld(vector4<double>(0, 0, 0, 1)));
    return points;
}
