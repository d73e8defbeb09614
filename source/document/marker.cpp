#include "document/marker.h"

#include <mutex>

#include "document/frame.h"
#include "document/marker_base.h"

Marker::Marker(const std::shared_ptr<Frame>& frame, const std::shared_ptr<MarkerBase>& base)
    : FrameObject(object_type::Marker, frame, base) {}

Marker::~Marker() = default;

std::shared_ptr<MarkerBase> Marker::markerBase() const {
    return std::static_pointer_cast<MarkerBase>(base());
}

std::map<Marker::ProjectionKey, Marker::Projection> Marker::projections() const {
    std::lock_guard<std::mutex> lock(mutex());
    return projections_;
}

KeySet Marker::projectionCameraKeys() const {
    KeySet keys;
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& entry : projections_)
        if (entry.first.type == object_type::Camera) keys.insert(entry.first.key);
    return keys;
}

Marker::Projection Marker::projection(const ProjectionKey& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = projections_.find(key);
    return found == projections_.end() ? Projection() : found->second;
}

void Marker::setProjection(const ProjectionKey& key, const Projection& projection) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        projections_[key] = projection;
    }
    setModified(true, 4096);
}

void Marker::removeProjection(const ProjectionKey& key) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        projections_.erase(key);
    }
    setModified(true, 4096);
}

void Marker::removeCameraProjections(const KeySet& cameraKeys) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (Object::key_t key : cameraKeys)
            removed = projections_.erase(ObjectKey{object_type::Camera, key}) != 0 || removed;
    }
    if (removed) setModified(true, 4096);
}

std::array<double, 9> Marker::positionCovariance() const {
    std::lock_guard<std::mutex> lock(mutex());
    return covariance_;
}

void Marker::setPositionCovariance(const std::array<double, 9>& covariance) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        covariance_ = covariance;
    }
    setModified(true, 8192);
}
