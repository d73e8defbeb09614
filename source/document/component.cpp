/*
 * Stores a component's transform, region and partition under the object's mutex and keeps the
 * chunk in step with its active component. The transform and region setters reject non-finite
 * numbers, return early when nothing changes, store the value, and then notify and forward it with
 * the lock released. That early return also ends the mutual calls between component and chunk.
 */
#include "document/component.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "document/chunk.h"

void requireFiniteTransform(const Transform& transform) {
    if (!transform.isFinite()) throw std::runtime_error("Infinite values in transform are not allowed");
}

void requireFiniteRegion(const oriented_bbox3<double>& region) {
    // Covers all 15 numbers: nine of the rotation, three of the centre and three of the size.
    bool finite = true;
    for (int i = 0; i < 9; ++i) finite = finite && std::isfinite(region.rotation[i]);
    for (int i = 0; i < 3; ++i) finite = finite && std::isfinite(region.center[i]) && std::isfinite(region.size[i]);
    if (!finite) throw std::runtime_error("Infinite values in region are not allowed");
}

Component::Component(const std::weak_ptr<Chunk>& chunk, key_t key) : ChunkObject(object_type::Component, key, chunk) {}

Component::~Component() = default;

Transform Component::transform() const {
    std::lock_guard<std::mutex> lock(mutex());
    return transform_;
}

void Component::setTransform(const Transform& transform) {
    // Checked before anything is stored, so a rejected value leaves the old transform in place.
    requireFiniteTransform(transform);
    {
        std::lock_guard<std::mutex> lock(mutex());
        // An equal value raises no modification flag. Without this test the active component and
        // its chunk would keep calling each other.
        if (transform_ == transform) return;
        transform_ = transform;
    }
    setModified(true, component_flags::Transform);
    // The chunk mirrors its active component; it calls back here, which then finds nothing to change.
    if (isActive())
        if (const std::shared_ptr<Chunk> owner = chunk()) owner->setTransform(transform);
}

void Component::resetTransform() {
    // Goes through the setter so that the chunk follows when this component is active.
    setTransform(Transform());
}

oriented_bbox3<double> Component::region() const {
    std::lock_guard<std::mutex> lock(mutex());
    return region_;
}

void Component::setRegion(const oriented_bbox3<double>& region) {
    requireFiniteRegion(region);
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (region_ == region) return;
        region_ = region;
    }
    setModified(true, component_flags::Region);
    if (isActive())
        if (const std::shared_ptr<Chunk> owner = chunk()) owner->setRegion(region);
}

Component::Partition Component::partition() const {
    std::lock_guard<std::mutex> lock(mutex());
    return partition_;
}

void Component::setPartition(const Partition& partition) {
    std::lock_guard<std::mutex> lock(mutex());
    partition_ = partition;
}

bool Component::isActive() const {
    // The chunk is held weakly; once it is gone, no component counts as active.
    const std::shared_ptr<Chunk> owner = chunk();
    return owner && owner->activeComponentKey() == key();
}

bool Component::matchesFilter(int mask) const {
    // The bits combine: mask 3 asks for active and selected together, mask 0 accepts any
    // component.
    if ((mask & 1) && !isActive()) return false;
    if ((mask & 2) && !selected()) return false;
    return true;
}

void Component::copyFrom(const Component& other) {
    ChunkObject::copyFrom(other);
    // The other component is read through its locking getters before this one's mutex is taken, so
    // the two locks are not held together here and copies in opposite directions cannot deadlock.
    const Transform t = other.transform();
    const oriented_bbox3<double> r = other.region();
    const Partition p = other.partition();
    std::lock_guard<std::mutex> lock(mutex());
    transform_ = t;
    region_ = r;
    partition_ = p;
}
