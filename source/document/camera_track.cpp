#include "document/camera_track.h"

#include <mutex>

CameraTrack::CameraTrack(const std::weak_ptr<Chunk>& chunk, key_t key)
    : ChunkObject(object_type::CameraTrack, key, chunk) {}

CameraTrack::~CameraTrack() = default;

KeyList CameraTrack::keyframes() const {
    std::lock_guard<std::mutex> lock(mutex());
    return keyframes_;
}

void CameraTrack::setKeyframes(const KeyList& keys) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        keyframes_ = keys;
    }
    setModified(true, 0x100);
}

KeySet CameraTrack::keyframeKeys() const {
    const KeyList keys = keyframes();
    return KeySet(keys.begin(), keys.end());
}

void CameraTrack::copyFrom(const CameraTrack& other) {
    ChunkObject::copyFrom(other);
    const KeyList keys = other.keyframes();
    std::lock_guard<std::mutex> lock(mutex());
    keyframes_ = keys;
}
