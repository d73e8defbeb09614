#include "document/camera_base.h"

#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/sensor.h"

CameraBase::CameraBase(const std::weak_ptr<Chunk>& chunk, key_t key)
    : ChunkObject(object_type::CameraBase, key, chunk) {}

CameraBase::~CameraBase() = default;

bool CameraBase::matchesFilter(int mask) const {
    namespace f = camera_filter;
    if ((mask & f::Enabled) && !enabled()) return false;
    if ((mask & f::Aligned) && !isAligned(false)) return false;
    if ((mask & f::Selected) && !selected()) return false;
    const bool master = masterKey() == key();
    if ((mask & f::Master) && !master) return false;
    if ((mask & f::Slave) && master) return false;
    const int t = type();
    if ((mask & f::Regular) && ((mask & f::Keyframe) || t != Regular)) return false;
    if ((mask & f::Keyframe) && t != Keyframe) return false;
    if ((mask & f::NoLaserScan) && hasLaserScan()) return false;
    if ((mask & f::LaserScan) && !hasLaserScan()) return false;
    return true;
}

bool CameraBase::isAligned(bool anyComponent) const {
    std::shared_ptr<Component> own;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!hasTransform_) return false;
        own = component_;
    }
    if (anyComponent) return true;
    const std::shared_ptr<Chunk> owner = chunk();
    return owner && own && own->key() == owner->activeComponentKey();
}

int CameraBase::type() const {
    std::lock_guard<std::mutex> lock(mutex());
    return type_;
}

void CameraBase::setType(int type) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (type_ == type) return;
        type_ = type;
    }
    setModified(true, camera_flags::Type);
}

matrix4x4<double> CameraBase::transform() const {
    std::lock_guard<std::mutex> lock(mutex());
    return hasTransform_ ? transform_ : matrix4x4<double>::identity();
}

bool CameraBase::hasTransform() const {
    std::lock_guard<std::mutex> lock(mutex());
    return hasTransform_;
}

void CameraBase::setTransform(const matrix4x4<double>& matrix) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        transform_ = matrix;
        hasTransform_ = true;
    }
    markModified();
}

vector3<double> CameraBase::center() const {
    const matrix4x4<double> m = transform();
    const double w = m(3, 3);
    return vector3<double>(m(0, 3) / w, m(1, 3) / w, m(2, 3) / w);
}

void CameraBase::resetAlignment() {
    setComponent(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!hasTransform_) return;
        hasTransform_ = false;
        transform_ = matrix4x4<double>::identity();
    }
    markModified();
}

std::shared_ptr<Sensor> CameraBase::sensor() const {
    std::lock_guard<std::mutex> lock(mutex());
    return sensor_;
}

void CameraBase::setSensor(const std::shared_ptr<Sensor>& sensor) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        sensor_ = sensor;
    }
    setModified(true, camera_flags::Sensor);
}

bool CameraBase::hasSensor() const {
    return sensor() != nullptr;
}

std::shared_ptr<CameraGroup> CameraBase::group() const {
    std::lock_guard<std::mutex> lock(mutex());
    return group_;
}

void CameraBase::setGroup(const std::shared_ptr<CameraGroup>& group) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        group_ = group;
    }
    setModified(true, camera_flags::Group);
}

std::shared_ptr<Component> CameraBase::component() const {
    std::lock_guard<std::mutex> lock(mutex());
    return component_;
}

void CameraBase::setComponent(const std::shared_ptr<Component>& component) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (component_ == component) return;
        component_ = component;
    }
    setModified(true, camera_flags::Component);
}

std::shared_ptr<AssetBase> CameraBase::laserScan() const {
    std::lock_guard<std::mutex> lock(mutex());
    return laserScan_;
}

void CameraBase::setLaserScan(const std::shared_ptr<AssetBase>& scan) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        laserScan_ = scan;
    }
    markModified();
}

bool CameraBase::hasLaserScan() const {
    return laserScan() != nullptr;
}

bool CameraBase::hasDepthSensor() const {
    const std::shared_ptr<Sensor> own = sensor();
    return own && own->hasDepth();
}

std::shared_ptr<CameraBase> CameraBase::master() const {
    std::lock_guard<std::mutex> lock(mutex());
    return master_.lock();
}

Object::key_t CameraBase::masterKey() const {
    const std::shared_ptr<CameraBase> own = master();
    return own ? own->key() : key();
}

KeySet CameraBase::slaveKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    return slaveKeys_;
}

bool CameraBase::isMaster() const {
    return masterKey() == key();
}

void CameraBase::setMaster(const std::shared_ptr<CameraBase>& master) {
    const std::shared_ptr<CameraBase> target = master.get() == this ? nullptr : master;
    if (target && target->master()) throw std::runtime_error("Can't set slave camera as master");
    if (target && !slaveKeys().empty()) throw std::runtime_error("Can't set master camera as slave");
    const std::shared_ptr<CameraBase> old = this->master();
    if (old) {
        std::lock_guard<std::mutex> lock(mutex());
        old->slaveKeys_.erase(key());
    }
    {
        std::lock_guard<std::mutex> lock(mutex());
        master_ = target;
        if (target) target->slaveKeys_.insert(key());
    }
    setModified(true, camera_flags::Master);
}

int CameraBase::planeIndex() const {
    const std::shared_ptr<Sensor> own = sensor();
    if (!own) throw null_sensor();
    return own->layerIndex();
}

std::vector<std::shared_ptr<CameraBase>> CameraBase::planes() const {
    std::vector<std::shared_ptr<CameraBase>> result;
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return result;
    const std::shared_ptr<CameraBase> head = master() ? master() : owner->camera(key());
    if (!head) return result;
    result.push_back(head);
    for (const auto& camera : owner->camerasByKeys(head->slaveKeys())) result.push_back(camera);
    return result;
}

bool CameraBase::seesBox(const oriented_bbox3<double>&) const {
    return hasTransform();
}

CameraBase::Reference CameraBase::reference() const {
    std::lock_guard<std::mutex> lock(mutex());
    return reference_;
}

void CameraBase::setReference(const Reference& reference) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        reference_ = reference;
    }
    markModified();
}

void CameraBase::setEnabled(bool enabled) {
    ChunkObject::setEnabled(enabled);
}

void CameraBase::setSelected(bool selected) {
    ChunkObject::setSelected(selected);
}

void CameraBase::copyFrom(const CameraBase& other) {
    ChunkObject::copyFrom(other);
    std::lock_guard<std::mutex> lock(mutex());
    // Both objects share one type mutex, so the other's fields are read under the same lock.
    type_ = other.type_;
    transform_ = other.transform_;
    hasTransform_ = other.hasTransform_;
    reference_ = other.reference_;
}

KeySet completeCameraRigs(const KeySet& keys, const Chunk& chunk) {
    KeySet result = keys;
    for (const auto& camera : chunk.camerasByKeys(keys)) {
        const std::shared_ptr<CameraBase> head = camera->master() ? camera->master() : camera;
        result.insert(head->key());
        for (Object::key_t slave : head->slaveKeys()) result.insert(slave);
    }
    return result;
}
