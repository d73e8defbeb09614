/*
 * Guards a chunk-level scale bar's end points, group link and reference values with the object's
 * mutex. Getters return copies, so callers never hold the lock. Group and reference changes are
 * announced after the lock is released.
 */
#include "document/scalebar_base.h"

#include <mutex>

#include "document/camera_base.h"
#include "document/marker_base.h"
#include "document/scalebar_group.h"

ScalebarBase::ScalebarBase(const std::weak_ptr<Chunk>& chunk, key_t key)
    : ChunkObject(object_type::ScalebarBase, key, chunk) {}

ScalebarBase::~ScalebarBase() = default;

void ScalebarBase::setCameras(const std::shared_ptr<CameraBase>& first, const std::shared_ptr<CameraBase>& second) {
    std::lock_guard<std::mutex> lock(mutex());
    camera1_ = first;
    camera2_ = second;
}

void ScalebarBase::setMarkers(const std::shared_ptr<MarkerBase>& first, const std::shared_ptr<MarkerBase>& second) {
    std::lock_guard<std::mutex> lock(mutex());
    marker1_ = first;
    marker2_ = second;
}

std::shared_ptr<CameraBase> ScalebarBase::camera1() const {
    std::lock_guard<std::mutex> lock(mutex());
    return camera1_;
}

std::shared_ptr<CameraBase> ScalebarBase::camera2() const {
    std::lock_guard<std::mutex> lock(mutex());
    return camera2_;
}

std::shared_ptr<MarkerBase> ScalebarBase::marker1() const {
    std::lock_guard<std::mutex> lock(mutex());
    return marker1_;
}

std::shared_ptr<MarkerBase> ScalebarBase::marker2() const {
    std::lock_guard<std::mutex> lock(mutex());
    return marker2_;
}

std::shared_ptr<ScalebarGroup> ScalebarBase::group() const {
    std::lock_guard<std::mutex> lock(mutex());
    // Null when no group was set or the group no longer exists.
    return group_.lock();
}

void ScalebarBase::setGroup(const std::shared_ptr<ScalebarGroup>& group) {
    {
        // The inner scope ends the lock before the announcement: a std::mutex cannot be taken
        // twice by one thread, so a getter called in response would block.
        std::lock_guard<std::mutex> lock(mutex());
        group_ = group;
    }
    markModified();
}

ScalebarBase::Reference ScalebarBase::reference() const {
    std::lock_guard<std::mutex> lock(mutex());
    return reference_;
}

void ScalebarBase::setReference(const Reference& reference) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        reference_ = reference;
    }
    setModified(true, 1);
}

bool ScalebarBase::matchesFilter(int mask) const {
    // Mask 0 accepts every scale bar, mask 1 rejects unselected ones, and other bits are ignored.
    return !((mask & 1) && !selected());
}

void ScalebarBase::copyFrom(const ScalebarBase& other) {
    ChunkObject::copyFrom(other);
    // Read through the other object's own lock before this one is taken, so this step never holds
    // both and opposite copies cannot deadlock here. The group link stays unchanged.
    const Reference r = other.reference();
    std::lock_guard<std::mutex> lock(mutex());
    reference_ = r;
}
