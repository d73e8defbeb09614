/*
 * Keeps a camera group's type under the object's mutex and filters groups by state and type.
 */
#include "document/camera_group.h"

#include <mutex>

CameraGroup::CameraGroup(const std::weak_ptr<Chunk>& chunk, key_t key) : Group(object_type::CameraGroup, key, chunk) {}

CameraGroup::~CameraGroup() = default;

int CameraGroup::type() const {
    std::lock_guard<std::mutex> lock(mutex());
    return type_;
}

void CameraGroup::setType(int type) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        type_ = type;
    }
    // Announced after the lock is released, even when the type is unchanged.
    setModified(true, 0x100);
}

bool CameraGroup::matchesFilter(int mask) const {
    if ((mask & 1) && !enabled()) return false;
    if ((mask & 2) && !selected()) return false;
    const int t = type();
    // Bits 4 and 8 together match nothing: mask 12 rejects folders and stations alike.
    if ((mask & 4) && ((mask & 8) || t != Folder)) return false;
    if ((mask & 8) && t != Station) return false;
    return true;
}

void CameraGroup::copyFrom(const CameraGroup& other) {
    ChunkObject::copyFrom(other);
    // Read before locking, since type() locks too and std::mutex is not recursive.
    const int t = other.type();
    std::lock_guard<std::mutex> lock(mutex());
    type_ = t;
}
