#pragma once

// A camera animation or flight path of a chunk, held as the keys of its keyframe cameras.

#include "document/chunk_object.h"

class CameraTrack : public ChunkObject {
public:
    CameraTrack(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~CameraTrack() override;

    KeyList keyframes() const;
    // Announces 0x100.
    void setKeyframes(const KeyList& keys);
    KeySet keyframeKeys() const;
    void copyFrom(const CameraTrack& other);

private:
    KeyList keyframes_;
};
